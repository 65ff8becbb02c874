#pragma once

// The Linux layer of the screen, session and power notifications: the desktop's D-Bus signals
// posted onto the notification centres under the names the application observes, and the idle
// time of the session. A bus or service that is missing delivers nothing and fails nothing.
//
// The child owns their session bus, so a signal counts only when it comes from the current owner
// of the service's well-known name and from the service's own object. The lock state is the login
// manager's LockedHint (its Lock and Unlock signals are only requests, which a desktop may refuse)
// and the screen saver's ActiveChanged.
//
// A login manager that owns its name and never answers must not hold the program: its session and
// its delay inhibitor are asked for asynchronously and taken when they come, and a call that fails
// is logged once, so that a logout reported as a quit leaves a trace of why.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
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
    // How long the login manager's answers at start are waited for, in the background.
    static constexpr int defaultAnswerTimeoutMs = 60000;

    // `sessionBus` carries the screen saver, `systemBus` the login manager. This process's own
    // login session is found through the login manager, which is also asked to hold the power-off
    // back until this process has ended (a delay inhibitor, held for the process's life). Both are
    // asked here and taken when the answers come, within `answerTimeoutMs`.
    DesktopPresence(NotificationCenter &distributed, NotificationCenter &workspace, QDBusConnection sessionBus,
                    QDBusConnection systemBus, QObject *parent = nullptr,
                    int answerTimeoutMs = defaultAnswerTimeoutMs);

    // The two centres the platform offers and their D-Bus source, on the real buses.
    static NotificationCenter &distributedCenter();
    static NotificationCenter &workspaceCenter();
    static DesktopPresence &shared();

    // Seconds since the last user input, from the session's idle monitor; 0 when none answers.
    static double idleSeconds(const QDBusConnection &sessionBus = QDBusConnection::sessionBus());

    // The login manager's object of this process's session, or empty (not told, or not yet).
    QString sessionPath() const { return m_sessionPath; }
    // The login manager holds the power-off back for this process.
    bool holdsShutdownDelay() const { return m_shutdownDelay.isValid(); }

    // The process was asked to stop (SIGTERM). Logging out reaches it that way, and the login
    // manager does not announce that the session is closing: its state is read now, and a session
    // that is ending posts the power-off notification, as the platform does at logout.
    void stopRequested();

Q_SIGNALS:
    // The computer powers off: the power-off notification has been posted, and the process should
    // run its orderly stop now, while the login manager still waits for it.
    void poweringOff();

private Q_SLOTS:
    void screenSaverActiveChanged(bool active);
    void sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void prepareForShutdown(bool starting);

private:
    void askForSession(int answerTimeoutMs);
    void askForShutdownDelay(int answerTimeoutMs);
    bool sessionIsClosing();

    NotificationCenter &m_distributed;
    NotificationCenter &m_workspace;
    QDBusConnection m_systemBus;
    QString m_sessionPath;
    bool m_sessionAsked = false; // the session lookup is under way
    bool m_pendingSessionLogged = false;
    QDBusUnixFileDescriptor m_shutdownDelay;
};
