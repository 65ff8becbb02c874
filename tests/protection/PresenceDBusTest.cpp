// The desktop's real D-Bus signals on a private bus (run under tests/support/with-private-bus): our
// own login manager, screen saver and idle monitor answer calls and emit signals as a desktop does,
// and the presence reporter's handlers run on them. The check-ins go to the fake service over HTTPS
// with the real API client, as in the check-in flow tests.
#include "../core/FlowTestFixture.h"
#include "BusMonitor.h"
#include "DelayedReply.h"
#include "FakeDesktopServices.h"
#include "Fakes.h"
#include "RecordingEvents.h"
#include "platform/DesktopPresence.h"
#include "platform/Diagnostics.h"
#include "platform/NotificationCenter.h"
#include "protection/PresenceReporter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

const QString idleMonitorService = QStringLiteral("org.gnome.Mutter.IdleMonitor");
const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");

// GNOME's idle monitor: it answers with the idle time it is given, or never.
class FakeIdleMonitor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
public:
    explicit FakeIdleMonitor(QDBusConnection bus) : m_bus(bus) {}
    std::atomic<quint64> idleMs{0};
    std::atomic<bool> silent{false};
public Q_SLOTS:
    quint64 GetIdletime(const QDBusMessage &message)
    {
        replyAfter(message, message.createReply(QVariant::fromValue(quint64(idleMs))),
                   silent ? std::nullopt : std::optional<int>(0), m_bus, this);
        return 0;
    }

private:
    QDBusConnection m_bus;
};

// The desktop's services on the private session bus, the idle monitor among them on a thread of its
// own, and the reporter on them.
class DesktopOnBus {
public:
    ~DesktopOnBus()
    {
        idleThread.quit();
        idleThread.wait();
    }

protected:
    void startDesktop()
    {
        ASSERT_TRUE(desktop.start());
        idleThread.start();
        idleMonitor.moveToThread(&idleThread);
        ASSERT_TRUE(desktop.bus().registerObject("/org/gnome/Mutter/IdleMonitor/Core", &idleMonitor,
                                                 QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(desktop.bus().registerService(idleMonitorService));
        matchRules.emplace(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("type='method_call',interface='org.freedesktop.DBus',member='AddMatch'"));
        ASSERT_TRUE(matchRules->started()) << matchRules->seen().toStdString();
    }

    // The reporter on the desktop's signals and idle time; the login manager lives on the private
    // session bus here, in place of the system bus. Returns once the reporter follows its session,
    // when the login manager answers.
    void startReporter(bool answered = true)
    {
        rulesBeforeStart = matchRules->seen().size();
        presence = std::make_unique<DesktopPresence>(distributed, workspace, QDBusConnection::sessionBus(),
                                                     QDBusConnection::sessionBus(), nullptr, timeouts);
        if (answered) {
            ASSERT_NO_FATAL_FAILURE(waitUntilTheSessionIsFollowed());
        }
        PresenceEnvironment environment;
        environment.distributedCenter = &distributed;
        environment.workspaceCenter = &workspace;
        environment.events = &events;
        environment.deviceId = [] { return QStringLiteral("dev-1"); };
        environment.idleSeconds = [this] { return presence->idleSeconds(); };
        reporter = std::make_unique<PresenceReporter>(environment);
        reporter->start();
    }

    // The login manager has answered, and the bus has the reporter's match rule for its session's
    // signals: a signal the session emits from now on reaches the reporter. Knowing the session is
    // not enough: the rule is added on the bus's own time, and a signal before it is lost.
    void waitUntilTheSessionIsFollowed()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !presence->sessionPath().isEmpty() && presence->holdsShutdownDelay(); },
                                    20000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return matchRules->seen().mid(rulesBeforeStart).contains(FakeDesktopServices::sessionPath.toUtf8()); },
            20000))
            << "no match rule for the session's signals:\n"
            << matchRules->seen().mid(rulesBeforeStart).toStdString();
    }

    // A stop signal, as the program takes it: returns once the desktop has told whether the
    // session is ending.
    void stop()
    {
        bool decided = false;
        presence->stopRequested(presence.get(), [&] { decided = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return decided; }, 20000)) << "the stop was never decided";
    }

    // Waits until the events sent are exactly these; then a moment more, for any that follow.
    void expectSent(const QStringList &sent)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return events.sent == sent; }, 10000)) << events.sent.join(", ").toStdString();
        QTest::qWait(200);
        EXPECT_EQ(events.sent, sent);
    }

    FakeDesktopServices desktop;
    QThread idleThread;
    FakeIdleMonitor idleMonitor{desktop.bus()};
    DesktopPresence::Timeouts timeouts{.idleRefreshMs = 100};
    // The match rules programs add on the bus, and how much of them came before the reporter.
    std::optional<BusMonitor> matchRules;
    qsizetype rulesBeforeStart = 0;
    NotificationCenter distributed;
    NotificationCenter workspace;
    RecordingEvents events;
    std::unique_ptr<DesktopPresence> presence;
    std::unique_ptr<PresenceReporter> reporter;
};

class PresenceDBusTest : public ::testing::Test, protected DesktopOnBus {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (run under tests/support/with-private-bus)";
        startDesktop();
    }

    void TearDown() override { Diagnostics::setSink(previousSink); }

    // Diagnostic lines written since the test began.
    QStringList lines;
    Diagnostics::Sink previousSink = Diagnostics::setSink([this](const QString &line) { lines.append(line); });
};

class PresenceCheckinTest : public FlowTest, protected DesktopOnBus {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (run under tests/support/with-private-bus)";
        FlowTest::SetUp();
        startDesktop();
    }

    // An enrolled state whose check-ins take their screen state from the reporter.
    std::unique_ptr<AppState> makeCheckingInState()
    {
        screenStateSource = reporter.get();
        return makeEnrolledState();
    }

    QString checkInScreenState(AppState &state)
    {
        checkIn(state);
        const auto sent = requestsTo("/api/v1/device/checkin");
        return sent.empty() ? QString() : QJsonDocument::fromJson(sent.back().body).object().value("screen_state").toString();
    }
};

// How late, at worst, a timer of the test's thread fires while `work` runs: a thread that waits on
// the bus runs no timers.
qint64 worstTimerLatenessMs(const std::function<void()> &work)
{
    constexpr qint64 intervalMs = 10;
    QElapsedTimer sinceLast;
    qint64 worst = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(int(intervalMs));
    QObject::connect(&ticker, &QTimer::timeout, [&] { worst = std::max(worst, sinceLast.restart() - intervalMs); });
    sinceLast.start();
    ticker.start();
    work();
    return std::max(worst, sinceLast.elapsed() - intervalMs);
}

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
    stop();
    reporter->reportTermination();
    expectSent({"protection_off app_quit"});

    // Logging out: the session is closing when the stop comes.
    desktop.setSessionState("closing");
    stop();
    reporter->reportTermination();
    expectSent({"protection_off app_quit", "shutdown power_off"});

    // The delay is held until the process ends.
    presence.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.inhibitorsHeld() == 0; }, 5000));
}

// A session whose state cannot be read: each stop counts as a quit, and why is written once.
TEST_F(PresenceDBusTest, AnUnreadableSessionStateIsLoggedOnceAndAStopCountsAsAQuit)
{
    startReporter();
    desktop.setSessionState("closing");
    desktop.bus().unregisterObject(FakeDesktopServices::sessionPath);
    for (int each = 0; each < 3; ++each)
        stop();
    reporter->reportTermination();
    expectSent({"protection_off app_quit"});
    EXPECT_EQ(lines.filter("[PresenceReporter] The session's State could not be read (").size(), 1)
        << lines.join('\n').toStdString();
}

// A login manager that answers late holds nothing up; its session and delay are taken when they come.
TEST_F(PresenceDBusTest, TheLoginManagersLateAnswersAreTakenWhenTheyCome)
{
    // A start that waited for an answer would take the whole delay, far more than the bound.
    desktop.setLoginManagerAnswers({.delayMs = 5000});
    QElapsedTimer clock;
    clock.start();
    startReporter(false);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(presence->sessionPath().isEmpty());
    EXPECT_FALSE(presence->holdsShutdownDelay());

    ASSERT_NO_FATAL_FAILURE(waitUntilTheSessionIsFollowed());
    EXPECT_EQ(presence->sessionPath(), FakeDesktopServices::sessionPath);
    // The session's signals are followed from then on, and a logout is told from a quit.
    desktop.setLockedHint(true);
    expectSent({"screen_off -"});
    desktop.setSessionState("closing");
    stop();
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
        // A start that waited for the silent manager would take the whole time-out, far more than
        // the bound.
        QElapsedTimer clock;
        clock.start();
        timeouts.answerMs = 4000;
        startReporter(false);
        EXPECT_LT(clock.elapsed(), 1000);

        const bool silent = !c.answers.delayMs;
        if (silent) {
            // Stops before the session is known are decided once their bound has passed (that they
            // wait for the session until then is the start test's): each counts as a quit, and why
            // is written once.
            stop();
            stop();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return lines.filter(" failed (").size() == 2; }, 20000))
            << lines.join('\n').toStdString();
        stop();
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

// A monitor that cannot be read counts as it did before it was asked: no idle time, the screen on
// unless it is locked; why is written once, however many readings fail. Its last answer ages no
// further than the next ask was due, however long that ask waits, and once the monitor answers
// again its readings are taken again.
TEST_F(PresenceDBusTest, AFailedOrSilentIdleMonitorCountsAsNoIdleTimeIsLoggedOnceAndIsReadAgainWhenItAnswers)
{
    struct Case {
        const char *name;
        bool silent; // the idle monitor keeps its name and never answers; otherwise it goes away
        QString monitorError;
        int answerTimeoutMs;
    };
    // The silent monitor's ask waits ten refresh intervals: a reading aged all that while would
    // pass its bound by far.
    const std::vector<Case> cases{
        {"gone", false, "org.freedesktop.DBus.Error.ServiceUnknown", 300},
        {"silent", true, "org.freedesktop.DBus.Error.NoReply", 10 * timeouts.idleRefreshMs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        timeouts.idleAnswerMs = c.answerTimeoutMs;
        idleMonitor.idleMs = 400000;
        idleMonitor.silent = false;
        ASSERT_TRUE(desktop.bus().registerService(idleMonitorService));
        ASSERT_TRUE(desktop.bus().registerService(screenSaverService));
        lines.clear();
        startReporter();
        // Every reading the test takes; the monitor never says more than 400 s.
        double mostRead = 0;
        const auto read = [&] {
            const double seconds = presence->idleSeconds();
            mostRead = std::max(mostRead, seconds);
            return seconds;
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return read() >= 400; }, 10000));
        EXPECT_EQ(reporter->currentScreenState(), "off");

        // The screen saver is asked when the monitor fails; here there is none either.
        if (c.silent)
            idleMonitor.silent = true;
        else
            desktop.bus().unregisterService(idleMonitorService);
        desktop.bus().unregisterService(screenSaverService);
        ASSERT_TRUE(QTest::qWaitFor([&] { return read() == 0; }, 10000));
        EXPECT_EQ(reporter->currentScreenState(), "on");
        // Several more readings fail.
        QTest::qWait(5 * timeouts.idleAnswerMs);
        EXPECT_EQ(read(), 0);
        EXPECT_EQ(lines.filter("[PresenceReporter] The session's idle time could not be read (" + c.monitorError
                               + ": ")
                      .size(),
                  1)
            << lines.join('\n').toStdString();
        EXPECT_EQ(lines.filter("(org.freedesktop.DBus.Error.ServiceUnknown: ").size(), 1);
        EXPECT_EQ(lines.filter("[PresenceReporter] The").size(), 1) << lines.join('\n').toStdString();

        // A locked screen is still off.
        desktop.setLockedHint(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reporter->currentScreenState() == "off"; }, 10000));
        desktop.setLockedHint(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reporter->currentScreenState() == "on"; }, 10000));

        // The monitor answers again: each new answer is read, as it comes.
        if (c.silent)
            idleMonitor.silent = false;
        else
            ASSERT_TRUE(desktop.bus().registerService(idleMonitorService));
        for (const auto &[ms, screen] : std::vector<std::pair<quint64, QString>>{{350000, "off"}, {200000, "on"}}) {
            idleMonitor.idleMs = ms;
            const double seconds = double(ms) / 1000.0;
            ASSERT_TRUE(QTest::qWaitFor([&] { return read() >= seconds && read() <= seconds + 1; }, 20000))
                << presence->idleSeconds();
            EXPECT_EQ(reporter->currentScreenState(), screen);
        }
        EXPECT_LE(mostRead, 400 + timeouts.idleRefreshMs / 1000.0);
        reporter.reset();
        presence.reset();
    }
}

// A monitor that owns its name and never answers: were it waited for, each check-in would stop the
// program's thread for the whole answer time-out, a minute here.
TEST_F(PresenceCheckinTest, ASilentIdleMonitorHoldsNoCheckInUpAndTheCheckInCarriesTheScreenState)
{
    idleMonitor.silent = true;
    timeouts.idleAnswerMs = 60000;
    startReporter();
    auto state = makeCheckingInState();

    QStringList sent;
    const qint64 lateness = worstTimerLatenessMs([&] {
        sent.append(checkInScreenState(*state));
        QTest::qWait(3 * timeouts.idleRefreshMs);
        desktop.setLockedHint(true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return events.sent == QStringList({"screen_off -"}); }, 10000));
        sent.append(checkInScreenState(*state));
        desktop.setLockedHint(false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return events.sent.size() == 2; }, 10000));
        sent.append(checkInScreenState(*state));
    });
    EXPECT_EQ(sent, QStringList({"on", "off", "on"}));
    EXPECT_LT(lateness, 250);
}

TEST_F(PresenceCheckinTest, TheIdleMonitorsAnswerGivesTheCheckInsScreenState)
{
    startReporter();
    auto state = makeCheckingInState();
    // The exact threshold is the reporter's own test; here a reading well short of it, since a
    // reading ages while a loaded machine gets round to the check-in.
    for (const auto &[ms, screen] : std::vector<std::pair<quint64, QString>>{{290000, "on"}, {300000, "off"}}) {
        SCOPED_TRACE(ms);
        idleMonitor.idleMs = ms;
        // Taken as soon as its reading has come: the reading ages from then on.
        const double seconds = double(ms) / 1000.0;
        ASSERT_TRUE(waitFor([&] { return presence->idleSeconds() >= seconds && presence->idleSeconds() < seconds + 0.5; }));
        EXPECT_EQ(checkInScreenState(*state), screen);
    }
    // A session without an idle monitor: the screen saver's idle time (none, here).
    desktop.bus().unregisterService(idleMonitorService);
    ASSERT_TRUE(waitFor([&] { return presence->idleSeconds() < 1; }));
    EXPECT_EQ(checkInScreenState(*state), "on");
}

#include "PresenceDBusTest.moc"
