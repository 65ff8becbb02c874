// The desktop's real D-Bus signals on a private bus (run under dbus-run-session): our own login
// manager, screen saver and idle monitor answer calls and emit signals as a desktop does, and the
// presence reporter's handlers run on them.
#include "FakeDesktopServices.h"
#include "Fakes.h"
#include "platform/DesktopPresence.h"
#include "platform/Diagnostics.h"
#include "platform/NotificationCenter.h"
#include "protection/PresenceReporter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

class FakeIdleMonitor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
public:
    std::atomic<quint64> idleMs{0};
public Q_SLOTS:
    quint64 GetIdletime() { return idleMs; }
};

struct RecordingEvents final : DeviceEventSender {
    QStringList sent;
    void sendEvent(const QString &, const QString &event, const std::optional<QString> &reason) override
    {
        sent.append(event + ' ' + reason.value_or("-"));
    }
    void sendEventSync(const QString &id, const QString &event, const std::optional<QString> &reason, double) override
    {
        sendEvent(id, event, reason);
    }
};

class PresenceDBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
        ASSERT_TRUE(desktop.start());
        idleThread.start();
        idleMonitor.moveToThread(&idleThread);
        ASSERT_TRUE(desktop.bus().registerService("org.gnome.Mutter.IdleMonitor"));
        ASSERT_TRUE(desktop.bus().registerObject("/org/gnome/Mutter/IdleMonitor/Core", &idleMonitor,
                                                 QDBusConnection::ExportAllSlots));
    }

    void TearDown() override
    {
        Diagnostics::setSink(previousSink);
        idleThread.quit();
        idleThread.wait();
    }

    // The reporter on the desktop's signals; the login manager lives on the private session bus
    // here, in place of the system bus. Returns once the login manager has answered, when it does.
    void startReporter(int answerTimeoutMs = DesktopPresence::defaultAnswerTimeoutMs, bool answered = true)
    {
        presence = std::make_unique<DesktopPresence>(distributed, workspace, QDBusConnection::sessionBus(),
                                                     QDBusConnection::sessionBus(), nullptr, answerTimeoutMs);
        if (answered) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !presence->sessionPath().isEmpty() && presence->holdsShutdownDelay(); },
                                        10000));
        }
        PresenceEnvironment environment;
        environment.distributedCenter = &distributed;
        environment.workspaceCenter = &workspace;
        environment.events = &events;
        environment.deviceId = [] { return QStringLiteral("dev-1"); };
        reporter = std::make_unique<PresenceReporter>(environment);
        reporter->start();
    }

    // Waits until the events sent are exactly these; then a moment more, for any that follow.
    void expectSent(const QStringList &sent)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return events.sent == sent; }, 10000)) << events.sent.join(", ").toStdString();
        QTest::qWait(200);
        EXPECT_EQ(events.sent, sent);
    }

    // Diagnostic lines written since the test began.
    QStringList lines;
    Diagnostics::Sink previousSink = Diagnostics::setSink([this](const QString &line) { lines.append(line); });

    FakeDesktopServices desktop;
    QThread idleThread;
    FakeIdleMonitor idleMonitor;
    NotificationCenter distributed;
    NotificationCenter workspace;
    RecordingEvents events;
    std::unique_ptr<DesktopPresence> presence;
    std::unique_ptr<PresenceReporter> reporter;
};

} // namespace

TEST_F(PresenceDBusTest, LocksAreTheSessionsLockedHintAndTheScreenSaversState)
{
    startReporter();
    EXPECT_EQ(presence->sessionPath(), FakeDesktopServices::sessionPath);

    // A lock request that the desktop refuses leaves the screen on; the hint is what counts.
    desktop.requestLock();
    expectSent({});
    desktop.setLockedHint(true);
    expectSent({"screen_off -"});
    // The screen saver starting on the locked screen adds nothing; an unlock request is not an unlock.
    desktop.setScreenSaverActive(true);
    desktop.requestUnlock();
    expectSent({"screen_off -"});
    desktop.setLockedHint(false);
    expectSent({"screen_off -", "screen_unlocked -"});
    EXPECT_EQ(reporter->currentScreenState(), "on");

    // A desktop that locks through its screen saver only.
    desktop.setScreenSaverActive(true);
    expectSent({"screen_off -", "screen_unlocked -", "screen_off -"});
    desktop.setScreenSaverActive(false);
    expectSent({"screen_off -", "screen_unlocked -", "screen_off -", "screen_unlocked -"});

    // Switching to another user's session and back.
    desktop.setSessionActive(false);
    desktop.setSessionActive(true);
    expectSent({"screen_off -", "screen_unlocked -", "screen_off -", "screen_unlocked -", "screen_off -",
                "screen_unlocked -"});
}

TEST_F(PresenceDBusTest, SignalsFromAnyoneButTheServicesOwnObjectAreIgnored)
{
    startReporter();
    QDBusConnection child = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("child"));
    ASSERT_TRUE(child.isConnected());

    // Another program of the user, on the services' own object paths.
    FakeDesktopServices::emitSignal(child, FakeDesktopServices::screenSaverPath, "org.freedesktop.ScreenSaver",
                                    "ActiveChanged", {true});
    FakeDesktopServices::emitSignal(child, FakeDesktopServices::sessionPath, "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged",
                                    {"org.freedesktop.login1.Session", QVariantMap{{"LockedHint", true}}, QStringList()});
    FakeDesktopServices::emitSignal(child, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForShutdown", {true});
    // The services' owner, from another object.
    FakeDesktopServices::emitSignal(desktop.bus(), "/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                                    {true});
    expectSent({});
    EXPECT_EQ(reporter->currentScreenState(), "on");
    reporter->reportTermination();
    expectSent({"protection_off app_quit"});
    QDBusConnection::disconnectFromBus(QStringLiteral("child"));
}

TEST_F(PresenceDBusTest, AStopTellsTheSessionsEndFromAQuit)
{
    startReporter();
    EXPECT_TRUE(presence->holdsShutdownDelay());
    EXPECT_EQ(desktop.inhibitorsHeld(), 1);

    // Still in use: a quit.
    presence->stopRequested();
    reporter->reportTermination();
    expectSent({"protection_off app_quit"});

    // Logging out: the session is closing when the stop comes.
    desktop.setSessionState("closing");
    presence->stopRequested();
    reporter->reportTermination();
    expectSent({"protection_off app_quit", "shutdown power_off"});

    // The delay is held until the process ends.
    presence.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.inhibitorsHeld() == 0; }, 5000));
}

// A login manager that answers late holds nothing up; its session and delay are taken when they come.
TEST_F(PresenceDBusTest, TheLoginManagersLateAnswersAreTakenWhenTheyCome)
{
    desktop.setLoginManagerAnswers({.delayMs = 2000});
    QElapsedTimer clock;
    clock.start();
    startReporter(DesktopPresence::defaultAnswerTimeoutMs, false);
    // Not the half second per call of a blocking wait.
    EXPECT_LT(clock.elapsed(), 400);
    EXPECT_TRUE(presence->sessionPath().isEmpty());
    EXPECT_FALSE(presence->holdsShutdownDelay());

    ASSERT_TRUE(QTest::qWaitFor([&] { return presence->holdsShutdownDelay() && !presence->sessionPath().isEmpty(); },
                                10000));
    EXPECT_EQ(presence->sessionPath(), FakeDesktopServices::sessionPath);
    // The session's signals are followed from then on, and a logout is told from a quit.
    desktop.setLockedHint(true);
    expectSent({"screen_off -"});
    desktop.setSessionState("closing");
    presence->stopRequested();
    reporter->reportTermination();
    expectSent({"screen_off -", "shutdown power_off"});
    EXPECT_EQ(lines.filter("[PresenceReporter] The login").size(), 0) << lines.join('\n').toStdString();
}

// A login manager that refuses or never answers: the program runs on, a stop counts as a quit, and
// each failed call leaves one line telling why.
TEST_F(PresenceDBusTest, AFailedOrSilentLoginManagerIsLoggedOnceAndAStopCountsAsAQuit)
{
    struct Case {
        const char *name;
        FakeDesktopServices::Answers answers;
        QString error;
    };
    const std::vector<Case> cases{
        {"refused", {.delayMs = 0, .errorName = "org.freedesktop.DBus.Error.AccessDenied"},
         "org.freedesktop.DBus.Error.AccessDenied"},
        {"never answered", {.delayMs = std::nullopt}, "org.freedesktop.DBus.Error.NoReply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setLoginManagerAnswers(c.answers);
        lines.clear();
        events.sent.clear();
        desktop.setSessionState("closing");
        QElapsedTimer clock;
        clock.start();
        startReporter(1500, false);
        EXPECT_LT(clock.elapsed(), 400);

        const bool silent = !c.answers.delayMs;
        if (silent) {
            // A stop before the session is known: a quit, and why, once.
            presence->stopRequested();
            presence->stopRequested();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return lines.filter(" failed (").size() == 2; }, 10000))
            << lines.join('\n').toStdString();
        presence->stopRequested();
        reporter->reportTermination();
        expectSent({"protection_off app_quit"});

        EXPECT_EQ(lines.filter("[PresenceReporter] The login manager's Inhibit failed (" + c.error + ": ").size(), 1);
        EXPECT_EQ(lines.filter("[PresenceReporter] The login manager's GetSessionByPID failed (" + c.error + ": ").size(),
                  1);
        EXPECT_EQ(lines.filter("has not answered GetSessionByPID yet").size(), silent ? 1 : 0);
        EXPECT_EQ(lines.filter("[PresenceReporter] The").size(), silent ? 3 : 2) << lines.join('\n').toStdString();
        // The service's text stays inside its line.
        for (const QString &line : std::as_const(lines))
            EXPECT_FALSE(line.contains('\n')) << line.toStdString();
        EXPECT_FALSE(presence->holdsShutdownDelay());
        EXPECT_TRUE(presence->sessionPath().isEmpty());
        presence.reset();
        reporter.reset();
    }
}

TEST_F(PresenceDBusTest, PoweringOffIsPostedAndAsksForTheOrderlyStop)
{
    startReporter();
    int stopsAsked = 0;
    QObject::connect(presence.get(), &DesktopPresence::poweringOff, [&] { ++stopsAsked; });
    desktop.prepareForShutdown(false);
    QTest::qWait(300);
    EXPECT_EQ(stopsAsked, 0);
    desktop.prepareForShutdown(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return stopsAsked == 1; }, 5000));
    reporter->reportTermination();
    expectSent({"shutdown power_off"});
}

TEST_F(PresenceDBusTest, IdleTimeComesFromTheSessionsIdleMonitor)
{
    for (const auto &[ms, state] : std::vector<std::pair<quint64, QString>>{{299000, "on"}, {300000, "off"}}) {
        idleMonitor.idleMs = ms;
        EXPECT_DOUBLE_EQ(DesktopPresence::idleSeconds(), double(ms) / 1000.0);
        PresenceEnvironment environment;
        environment.idleSeconds = [] { return DesktopPresence::idleSeconds(); };
        EXPECT_EQ(PresenceReporter(environment).currentScreenState(), state);
    }
    // A session without an idle monitor reads 0 (the screen saver here has seen no idle time).
    desktop.bus().unregisterService("org.gnome.Mutter.IdleMonitor");
    EXPECT_EQ(DesktopPresence::idleSeconds(), 0.0);
}

#include "PresenceDBusTest.moc"
