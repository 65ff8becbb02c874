#pragma once

// The Linux layer of the screen, session and power notifications: the desktop's D-Bus signals
// posted onto the notification centres under the names the application observes, and the idle
// time of the session. A bus or service that is missing delivers nothing and fails nothing.

#include <QDBusConnection>
#include <QObject>
#include <QString>

class NotificationCenter;

namespace PresenceNotifications {
// Posted on the distributed centre.
inline const QString screenIsLocked = QStringLiteral("com.apple.screenIsLocked");
inline const QString screenIsUnlocked = QStringLiteral("com.apple.screenIsUnlocked");
inline const QString screensaverDidStart = QStringLiteral("com.apple.screensaver.didstart");
inline const QString screensaverDidStop = QStringLiteral("com.apple.screensaver.didstop");
// Posted on the workspace's centre.
inline const QString sessionDidResignActive = QStringLiteral("WorkspaceSessionDidResignActive");
inline const QString sessionDidBecomeActive = QStringLiteral("WorkspaceSessionDidBecomeActive");
inline const QString willPowerOff = QStringLiteral("WorkspaceWillPowerOff");
} // namespace PresenceNotifications

class DesktopPresence final : public QObject {
    Q_OBJECT
public:
    // `sessionBus` carries the screen saver, `systemBus` the login manager. This process's own
    // login session is found through the login manager.
    DesktopPresence(NotificationCenter &distributed, NotificationCenter &workspace, QDBusConnection sessionBus,
                    QDBusConnection systemBus, QObject *parent = nullptr);

    // The two centres the platform offers and their D-Bus source, on the real buses.
    static NotificationCenter &distributedCenter();
    static NotificationCenter &workspaceCenter();
    static DesktopPresence &shared();

    // Seconds since the last user input, from the session's idle monitor; 0 when none answers.
    static double idleSeconds(const QDBusConnection &sessionBus = QDBusConnection::sessionBus());

    // The login manager's object of this process's session, or empty.
    QString sessionPath() const { return m_sessionPath; }

private Q_SLOTS:
    void screenSaverActiveChanged(bool active);
    void sessionLocked();
    void sessionUnlocked();
    void sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void prepareForShutdown(bool starting);

private:
    NotificationCenter &m_distributed;
    NotificationCenter &m_workspace;
    QString m_sessionPath;
};
