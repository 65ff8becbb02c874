#pragma once

// A login manager and a screen saver of our own on a private bus (the tests run under
// tests/support/with-private-bus, and a program under test is pointed at that bus for its system
// bus too). They answer on a thread of their own, so that a test may wait on the code under test
// while they answer, and the test makes them emit their signals as the desktop does. The login manager's
// session lookup and inhibitor may be answered late, never, only when the test lets it, or with an
// error.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

class FakeLoginManager;
class FakeLoginSession;
class FakeScreenSaver;

class FakeDesktopServices {
public:
    static inline const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
    static inline const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

    // How the login manager answers GetSessionByPID and Inhibit.
    struct Answers {
        // How long an answer waits; no value: it is never answered.
        std::optional<int> delayMs = 0;
        // An error of this name in place of the answer, when not empty.
        QString errorName = {};
        // The answer waits for releaseLoginManagerAnswers(), however long that takes.
        bool heldUntilReleased = false;
    };

    FakeDesktopServices();
    ~FakeDesktopServices();
    FakeDesktopServices(const FakeDesktopServices &) = delete;
    FakeDesktopServices &operator=(const FakeDesktopServices &) = delete;

    // Takes the services' names and objects on the session bus; false when there is no bus.
    bool start();
    QDBusConnection &bus() { return m_bus; }

    // For the calls that come from now on.
    void setLoginManagerAnswers(Answers answers);
    // Sends the answers held until now.
    void releaseLoginManagerAnswers();
    // Calls the login manager has been asked and not yet answered because they are held.
    int loginManagerAnswersHeld() const;

    // The session's state as the login manager tells it ("active", "online", "closing").
    void setSessionState(const QString &state);
    // Set and announced with PropertiesChanged, as the login manager does.
    void setLockedHint(bool locked);
    void setSessionActive(bool active);
    // The session's Lock or Unlock request (the login manager's signals of these names).
    void requestLock();
    void requestUnlock();
    void setScreenSaverActive(bool active);
    void prepareForShutdown(bool starting);

    // Delay inhibitors handed out and not yet released.
    int inhibitorsHeld() const;
    int inhibitorsTaken() const;
    // Runs on the services' thread when an inhibitor is released.
    void onInhibitorReleased(std::function<void()> action);

    // A signal as `sender` emits it: for forgeries from another connection or object.
    static bool emitSignal(QDBusConnection &sender, const QString &path, const QString &interface,
                           const QString &name, const QVariantList &arguments);

private:
    friend class FakeLoginManager;
    friend class FakeLoginSession;
    void emitOwn(const QString &path, const QString &interface, const QString &name, const QVariantList &arguments);

    QDBusConnection m_bus;
    QThread m_thread;
    std::unique_ptr<FakeLoginManager> m_manager;
    std::unique_ptr<FakeLoginSession> m_session;
    std::unique_ptr<FakeScreenSaver> m_screenSaver;

    mutable QMutex m_mutex;
    QString m_state = QStringLiteral("active");
    bool m_lockedHint = false;
    bool m_active = true;
    Answers m_answers;
    QList<QDBusMessage> m_heldAnswers;
    int m_inhibitorsTaken = 0;
    int m_inhibitorsHeld = 0;
    std::function<void()> m_onReleased;
};
