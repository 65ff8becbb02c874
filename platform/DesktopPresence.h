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
// A login manager or an idle monitor that owns its name and never answers must not hold the
// program: the session, the delay inhibitor and the idle time are asked for asynchronously and
// taken when they come. A stop that comes before the session is known waits for it, so that a
// logout right after login is still told from a quit; a stop then reads the session's state. Each
// wait has its own bound (`stopMs`), so a stop is decided within twice that at worst. Each kind of
// failure is written once (a failed lookup, an idle time that cannot be read, a stop that counts as
// a quit because the session was not known in time or its state cannot be read), so that a logout
// reported as a quit leaves a trace of why, and a service that keeps failing cannot write a line
// per stop or per reading.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class NotificationCenter;
class QDBusPendingCallWatcher;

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

// How long the desktop's services are waited for.
struct DesktopPresenceTimeouts {
    // The login manager's answers at start, in the background.
    int answerMs = 60000;
    // A stop's wait for the login manager to name the session, when it has not yet; the read of
    // the session's state that follows has a bound as long again.
    int stopMs = 500;
    // How long one ask for the session's idle time is waited for, and how often it is asked.
    int idleAnswerMs = 5000;
    int idleRefreshMs = 5000;
};

class DesktopPresence final : public QObject {
    Q_OBJECT
public:
    using Timeouts = DesktopPresenceTimeouts;

    // `sessionBus` carries the screen saver and the idle monitor, `systemBus` the login manager.
    // This process's own login session is found through the login manager, which is also asked to
    // hold the power-off back until this process has ended (a delay inhibitor, held for the
    // process's life). Both are asked here and taken when the answers come. The idle time is asked
    // now and at every refresh, one ask at a time.
    DesktopPresence(NotificationCenter &distributed, NotificationCenter &workspace, QDBusConnection sessionBus,
                    QDBusConnection systemBus, QObject *parent = nullptr, Timeouts timeouts = {});

    // The two centres the platform offers and their D-Bus source, on the real buses.
    static NotificationCenter &distributedCenter();
    static NotificationCenter &workspaceCenter();
    static DesktopPresence &shared();

    // Seconds since the last user input: the session's idle monitor's last answer plus the time
    // since it came, counted up to the refresh interval at most, so that a monitor that stops answering
    // cannot carry the reading on until its ask gives up; the next ask goes out within that time,
    // and while it waits the reading still ages up to the bound. 0 before the first answer and once
    // an ask has failed or gone unanswered, until the next answer. Never waits for the bus.
    double idleSeconds() const;

    // The login manager's object of this process's session, or empty (not told, or not yet).
    QString sessionPath() const { return m_sessionPath; }
    // The login manager holds the power-off back for this process.
    bool holdsShutdownDelay() const { return m_shutdownDelay.isValid(); }

    // The process was asked to stop (SIGTERM, SIGHUP, SIGINT). Logging out reaches it that way,
    // and the login manager does not announce that the session is closing: the session's state is
    // read, and a session that is ending posts the power-off notification, as the platform does at
    // logout. Then `decided` runs, once, unless `context` is gone by then: at once where the
    // session is known or cannot be; where the login manager is still to name it, once it has
    // answered or the first bound has passed (then the stop counts as a quit). The state read has a
    // bound of its own: `decided` runs within twice `Timeouts::stopMs` of the stop.
    void stopRequested(QObject *context, std::function<void()> decided);

Q_SIGNALS:
    // The computer powers off: the power-off notification has been posted, and the process should
    // run its orderly stop now, while the login manager still waits for it.
    void poweringOff();

private Q_SLOTS:
    void screenSaverActiveChanged(bool active);
    void sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void prepareForShutdown(bool starting);

private:
    void askForSession();
    void askForShutdownDelay();
    // Takes the lookup's answer once it has come, also ahead of its event; each answer once.
    void takeSession();
    // Tells the stops waiting whether the session is closing, and lets them go on.
    void decideStops();
    bool sessionIsClosing();
    void askIdleTime();
    void askScreenSaverIdleTime(const QDBusError &monitorError);
    void takeIdleReading(std::optional<double> seconds);

    NotificationCenter &m_distributed;
    NotificationCenter &m_workspace;
    QDBusConnection m_sessionBus;
    QDBusConnection m_systemBus;
    Timeouts m_timeouts;
    QString m_sessionPath;
    // The session lookup under way, whose answer is still to be taken.
    QDBusPendingCallWatcher *m_sessionLookup = nullptr;
    // Stops waiting for the lookup's answer, until the bound of the first of them.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> m_stopsWaiting;
    QTimer m_stopBound;
    bool m_pendingSessionLogged = false;
    bool m_sessionStateFailureLogged = false;
    QDBusUnixFileDescriptor m_shutdownDelay;

    QTimer m_idleRefresh;
    bool m_idleAsked = false; // an ask is under way
    std::optional<double> m_idleReading; // seconds, as last answered
    QElapsedTimer m_idleReadAt;
    bool m_idleFailureLogged = false;
};
