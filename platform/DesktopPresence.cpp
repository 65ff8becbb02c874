#include "DesktopPresence.h"

#include "NotificationCenter.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <unistd.h>

namespace {

const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
const QString login1Session = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// A call that a missing service answers at once with an error; a hanging one gives up soon.
constexpr int callTimeoutMs = 500;

QString ownSessionPath(const QDBusConnection &bus)
{
    if (!bus.isConnected())
        return {};
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, login1Path, login1Manager,
                                                       QStringLiteral("GetSessionByPID"));
    call << quint32(::getpid());
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, callTimeoutMs);
    return reply.isValid() ? reply.value().path() : QString();
}

} // namespace

DesktopPresence::DesktopPresence(NotificationCenter &distributed, NotificationCenter &workspace,
                                 QDBusConnection sessionBus, QDBusConnection systemBus, QObject *parent)
    : QObject(parent)
    , m_distributed(distributed)
    , m_workspace(workspace)
{
    if (sessionBus.isConnected()) {
        sessionBus.connect(QString(), QString(), QStringLiteral("org.freedesktop.ScreenSaver"),
                           QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
    }
    if (!systemBus.isConnected())
        return;
    systemBus.connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForShutdown"), this,
                      SLOT(prepareForShutdown(bool)));
    m_sessionPath = ownSessionPath(systemBus);
    if (m_sessionPath.isEmpty())
        return;
    systemBus.connect(login1Service, m_sessionPath, login1Session, QStringLiteral("Lock"), this, SLOT(sessionLocked()));
    systemBus.connect(login1Service, m_sessionPath, login1Session, QStringLiteral("Unlock"), this,
                      SLOT(sessionUnlocked()));
    systemBus.connect(login1Service, m_sessionPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                      SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

NotificationCenter &DesktopPresence::distributedCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter &DesktopPresence::workspaceCenter()
{
    static NotificationCenter center;
    return center;
}

DesktopPresence &DesktopPresence::shared()
{
    static DesktopPresence *instance = new DesktopPresence(distributedCenter(), workspaceCenter(),
                                                           QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    return *instance;
}

double DesktopPresence::idleSeconds(const QDBusConnection &sessionBus)
{
    if (!sessionBus.isConnected())
        return 0;
    // The idle monitor of GNOME's compositor answers in milliseconds, the screen saver's in seconds.
    const QDBusMessage monitor = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    const QDBusReply<quint64> milliseconds = sessionBus.call(monitor, QDBus::Block, callTimeoutMs);
    if (milliseconds.isValid())
        return double(milliseconds.value()) / 1000.0;
    const QDBusMessage screenSaver = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetSessionIdleTime"));
    const QDBusReply<quint32> seconds = sessionBus.call(screenSaver, QDBus::Block, callTimeoutMs);
    return seconds.isValid() ? double(seconds.value()) : 0.0;
}

void DesktopPresence::screenSaverActiveChanged(bool active)
{
    m_distributed.post(active ? PresenceNotifications::screensaverDidStart : PresenceNotifications::screensaverDidStop);
}

void DesktopPresence::sessionLocked()
{
    m_distributed.post(PresenceNotifications::screenIsLocked);
}

void DesktopPresence::sessionUnlocked()
{
    m_distributed.post(PresenceNotifications::screenIsUnlocked);
}

void DesktopPresence::sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &)
{
    if (interface != login1Session || !changed.contains(QStringLiteral("Active")))
        return;
    m_workspace.post(changed.value(QStringLiteral("Active")).toBool() ? PresenceNotifications::sessionDidBecomeActive
                                                                     : PresenceNotifications::sessionDidResignActive);
}

void DesktopPresence::prepareForShutdown(bool starting)
{
    if (starting)
        m_workspace.post(PresenceNotifications::willPowerOff);
}
