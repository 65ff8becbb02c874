#include "platform/Appearance.h"

#include "platform/Diagnostics.h"
#include "shared/LogText.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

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

// A portal whose backend is starting (at login) may take tens of seconds to answer, and its own
// wait on the backend gives up after 25: an answer that late still sets the colours.
constexpr int answerTimeoutMs = 60000;

QDBusMessage readCall(const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, method);
    call << appearanceGroup << colorSchemeKey;
    return call;
}

} // namespace

Appearance::Appearance(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected()) {
        m_answered = true;
        return;
    }
    // The change signal's slot is found by its parameter types' names, which must be known first.
    qRegisterMetaType<QDBusVariant>();
    // Naming the service and path: the bus delivers only what the portal's current owner sends
    // from its object, not a look-alike signal from any other program of the session.
    m_bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString, QString, QDBusVariant)));
    // A portal that goes away takes its setting with it; a new one is asked afresh.
    m_watcher = new QDBusServiceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &newOwner) {
                // The read under way started the portal (the bus activates it at login) and goes
                // to it: its answer is the new portal's, and asking again would cost round trips.
                if (oldOwner.isEmpty() && !newOwner.isEmpty() && !m_answered)
                    return;
                ++m_readGeneration;
                if (newOwner.isEmpty()) {
                    setDark(false);
                    m_answered = true;
                    Q_EMIT answered();
                } else {
                    m_answered = false;
                    m_toldSinceAsked = false;
                    read(m_readGeneration);
                }
            });
    read(m_readGeneration);
}

Appearance::~Appearance() = default;

Appearance &Appearance::session()
{
    static Appearance *instance = new Appearance(QDBusConnection::sessionBus());
    return *instance;
}

void Appearance::whenAnswered(QDeadlineTimer deadline, QObject *context, std::function<void(bool answered)> then)
{
    // One timer per caller: its deletion drops both ways in, and `done` keeps a second one that is
    // already queued from calling again.
    auto *timer = new QTimer(context);
    timer->setSingleShot(true);
    auto done = std::make_shared<bool>(false);
    const auto finish = [this, timer, done, then = std::move(then)] {
        if (std::exchange(*done, true))
            return;
        timer->stop();
        timer->deleteLater();
        then(m_answered);
    };
    connect(timer, &QTimer::timeout, timer, finish);
    connect(this, &Appearance::answered, timer, finish);
    if (m_answered)
        timer->start(0);
    else if (!deadline.isForever())
        timer->start(std::max<std::chrono::milliseconds>(
            std::chrono::milliseconds(0),
            std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration())));
}

void Appearance::takeArrivedAnswer()
{
    settle();
}

void Appearance::read(quint64 generation)
{
    // Both at once: the portal of Debian 12 and older has no "ReadOne", and a "Read" asked only
    // once its refusal had been taken from the loop would come a turn too late for the first
    // frame. Their answers may come in either order: the value is taken once "ReadOne" has
    // answered and, where that answer is a refusal, once "Read" has answered too (settle()).
    // A read that a new owner of the portal replaces is forgotten: its answers are not the new one's.
    if (m_reading) {
        m_reading->readOne->deleteLater();
        m_reading->read->deleteLater();
    }
    const auto ask = [this](const QString &method) {
        auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(readCall(method), answerTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this] { settle(); });
        return watcher;
    };
    QDBusPendingCallWatcher *readOne = ask(QStringLiteral("ReadOne"));
    m_reading = Reading{readOne, ask(QStringLiteral("Read")), generation};
}

void Appearance::settle()
{
    // Taken already (ahead of its event), or not in yet: the value is "ReadOne"'s answer, or
    // "Read"'s where the portal refused "ReadOne".
    if (!m_reading || !m_reading->readOne->isFinished())
        return;
    const QDBusMessage readOneReply = m_reading->readOne->reply();
    const bool refused = lacksReadOne(readOneReply);
    if (refused && !m_reading->read->isFinished())
        return;
    const Reading reading = *std::exchange(m_reading, std::nullopt);
    const QDBusMessage reply = refused ? reading.read->reply() : readOneReply;
    reading.readOne->deleteLater();
    reading.read->deleteLater();
    if (reading.generation != m_readGeneration)
        return;
    // A change announced while the question was under way is newer than what the answer may tell.
    if (!m_toldSinceAsked)
        take(reply);
    m_answered = true;
    Q_EMIT answered();
}

void Appearance::take(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // Once: the child owns the session bus, and a portal of theirs that comes and goes failing
        // would otherwise write a line each time.
        if (!m_failureLogged) {
            m_failureLogged = true;
            Diagnostics::line(QStringLiteral("[Appearance] The desktop's colour scheme could not be read (")
                              + LogText::peer(reply.errorName()) + QStringLiteral(": ")
                              + LogText::peer(reply.errorMessage()) + QStringLiteral("); the windows are light"));
        }
        setDark(false);
        return;
    }
    setDark(meansDark(reply.arguments().first()));
}

void Appearance::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group != appearanceGroup || key != colorSchemeKey)
        return;
    m_toldSinceAsked = true;
    setDark(meansDark(value.variant()));
}

void Appearance::setDark(bool isDark)
{
    if (isDark == m_isDark)
        return;
    m_isDark = isDark;
    Q_EMIT isDarkChanged(isDark);
}
