#include "platform/Appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr uint preferDark = 1;

// A setting's value: the older "Read" wraps it in one more variant than "ReadOne" does.
QVariant unwrapped(QVariant value)
{
    for (int depth = 0; depth < 4 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

bool meansDark(const QVariant &value)
{
    const QVariant inner = unwrapped(value);
    const int type = inner.userType();
    return (type == QMetaType::UInt || type == QMetaType::Int) && inner.toUInt() == preferDark;
}

// A portal older than "ReadOne" is asked with "Read".
bool lacksReadOne(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ErrorMessage
        && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

QDBusMessage readCall(const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, method);
    call << appearanceGroup << colorSchemeKey;
    return call;
}

} // namespace

Appearance::Appearance(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected())
        return;
    // The change signal's slot is found by its parameter types' names, which must be known first.
    qRegisterMetaType<QDBusVariant>();
    // Naming the service and path: the bus delivers only what the portal's current owner sends
    // from its object, not a look-alike signal from any other program of the session.
    m_bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString, QString, QDBusVariant)));
    // A portal that goes away takes its setting with it; a new one is asked afresh.
    m_watcher = new QDBusServiceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                ++m_readGeneration;
                if (newOwner.isEmpty())
                    setDark(false);
                else
                    read(false);
            });
    read(true);
}

Appearance::~Appearance() = default;

Appearance &Appearance::session()
{
    static Appearance *instance = new Appearance(QDBusConnection::sessionBus());
    return *instance;
}

void Appearance::read(bool wait)
{
    if (!wait) {
        readLater(QStringLiteral("ReadOne"), m_readGeneration);
        return;
    }
    // A missing portal answers at once; a slow one must not hold the window for long.
    QDBusMessage reply = m_bus.call(readCall(QStringLiteral("ReadOne")), QDBus::Block, 1000);
    if (lacksReadOne(reply))
        reply = m_bus.call(readCall(QStringLiteral("Read")), QDBus::Block, 1000);
    take(reply);
}

void Appearance::readLater(const QString &method, quint64 generation)
{
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(readCall(method), 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, method, generation] {
        watcher->deleteLater();
        if (generation != m_readGeneration)
            return;
        const QDBusMessage reply = watcher->reply();
        if (method == QLatin1String("ReadOne") && lacksReadOne(reply))
            readLater(QStringLiteral("Read"), generation);
        else
            take(reply);
    });
}

void Appearance::take(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        setDark(false);
        return;
    }
    setDark(meansDark(reply.arguments().first()));
}

void Appearance::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group != appearanceGroup || key != colorSchemeKey)
        return;
    setDark(meansDark(value.variant()));
}

void Appearance::setDark(bool isDark)
{
    if (isDark == m_isDark)
        return;
    m_isDark = isDark;
    Q_EMIT isDarkChanged(isDark);
}
