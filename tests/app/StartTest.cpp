// The start of the application in this process, with the first window's wait for the desktop's
// colours held open by the test: the settings portal on a private bus (the test runs on one of its
// own) answers only when the test lets it, and the wait has no bound. What comes during the wait
// then comes during it on any machine, however busy: a stop, a power-off, another copy's start
// (the real program). The login manager, too, may hold its answers until the test lets it.

#include "../protection/RecordingEvents.h"
#include "FakeDesktopServices.h"
#include "FakeSettingsPortal.h"
#include "SceneScreen.h"
#include "SceneTestSupport.h"
#include "app/Startup.h"
#include "platform/ActivationPolicy.h"
#include "platform/Appearance.h"
#include "platform/DesktopPresence.h"
#include "platform/SingleInstance.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

const QString deviceId = QStringLiteral("dev-12345678");

class StartTest : public ::testing::Test, protected SceneEnvironment {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a private session bus (run under tests/support/with-private-bus)";
        ActivationPolicy::set(ActivationPolicy::Policy::regular);
        ASSERT_TRUE(runtime.isValid());
        ASSERT_TRUE(desktop.start());
        ASSERT_TRUE(portal.offer(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), {.scheme = 1, .heldUntilReleased = true}));
        propertyListInstalled = false; // no agent to hand over to
        storeEnrolledRecord();
    }

    void TearDown() override
    {
        startup.reset();
        // What uses this test's presence reporter goes before it does.
        scene.reset();
        service.reset();
        // Nothing of the start calls on the desktop any more.
        desktopPresence.reset();
        appearance.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("start-client"));
    }

    // The program's start up to its loop, with these arguments; the wait is under way, and the
    // login manager has named the session unless it holds its answers.
    enum class Session { known, notYetKnown };
    void begin(QStringList arguments, Session session = Session::known)
    {
        buildScene(std::move(arguments), reporter);
        singleInstance = std::make_unique<SingleInstance>(runtime.path(), LoginAgent::label);
        ASSERT_EQ(singleInstance->claim(), SingleInstance::Claim::primary);
        appearance = std::make_unique<Appearance>(client);
        scene->theme().follow(*appearance);
        // A stop waits for the login manager's held answers for as long as the test holds them.
        desktopPresence = std::make_unique<DesktopPresence>(
            distributed, workspace, client, client, nullptr, DesktopPresence::Timeouts{.answerMs = 600000, .stopMs = 600000});
        startup = std::make_unique<Startup>(Startup::Dependencies{*scene, *appearance, *desktopPresence, workspace,
                                                                  reporter, *singleInstance, [this] { quit(); }});
        startup->launchWhenAnswered(QDeadlineTimer(QDeadlineTimer::Forever));
        if (session == Session::known) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !desktopPresence->sessionPath().isEmpty(); }, 20000));
        } else { // the lookup and the delay are asked
            ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.loginManagerAnswersHeld() == 2; }, 20000));
        }
        SceneScreen::settle();
        ASSERT_FALSE(startup->hasLaunched()) << "the wait ended before the portal answered";
    }

    // The portal answers: the wait ends.
    void endTheWait()
    {
        portal.release(client);
        ASSERT_TRUE(QTest::qWaitFor([&] { return appearance->isDark(); }, 20000)) << "the answer never came";
        SceneScreen::settle();
    }

    // What the application's loop does when asked to quit: it ends, and the termination steps run.
    void quit()
    {
        if (quits++ == 0)
            scene->appDelegate().applicationWillTerminate();
    }

    QTemporaryDir runtime;
    FakeDesktopServices desktop;
    FakeSettingsPortal portal;
    QDBusConnection client = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                           QStringLiteral("start-client"));
    NotificationCenter distributed;
    NotificationCenter workspace;
    RecordingEvents events;
    PresenceReporter reporter{{&distributed, &workspace, &events, [] { return deviceId; },
                               [this] { return agent && agent->startedAtLogin(); }}};
    std::unique_ptr<SingleInstance> singleInstance;
    std::unique_ptr<Appearance> appearance;
    std::unique_ptr<DesktopPresence> desktopPresence;
    std::unique_ptr<Startup> startup;
    int quits = 0;
};

// A table's cases go by their `name`, in gtest's output and in the tests' names.
template <typename Case>
void PrintTo(const Case &c, std::ostream *out)
    requires requires { c.name; }
{
    *out << c.name;
}

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

struct StopCase {
    const char *name; // as a test's name
    const char *sessionState;
    bool announcedByTheLoginManager; // else SIGTERM
    QString heard;
};

class StopDuringTheWait : public StartTest, public ::testing::WithParamInterface<StopCase> {};

// A stop while the first window waits: the termination steps run once and report what the stop
// was, and the launch never runs, also when the portal answers afterwards.
TEST_P(StopDuringTheWait, EndsTheStartThroughTheTerminationStepsAndIsReported)
{
    const StopCase &c = GetParam();
    desktop.setSessionState(c.sessionState);
    ASSERT_NO_FATAL_FAILURE(begin({"VelquistChildMac"}));
    if (c.announcedByTheLoginManager) {
        desktop.prepareForShutdown(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0; }, 20000)) << "the power-off was not heard";
    } else {
        startup->stopRequested();
    }
    // A second stop signal changes nothing.
    startup->stopRequested();
    endTheWait();

    EXPECT_FALSE(startup->hasLaunched());
    EXPECT_FALSE(scene->sceneWindow());
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(diagnostics.lines().filter("Velquist Child terminating").size(), 1);
    EXPECT_FALSE(diagnostics.contains("Velquist Child launched"));
    EXPECT_EQ(events.sent, QStringList{c.heard});
}

INSTANTIATE_TEST_SUITE_P(
    StartTest, StopDuringTheWait,
    ::testing::Values(StopCase{"Sigterm", "active", false, "protection_off app_quit"},
                      StopCase{"SigtermAtLogout", "closing", false, "shutdown power_off"},
                      StopCase{"PowerOffAnnouncedByTheLoginManager", "active", true, "shutdown power_off"}),
    caseName<StopCase>);

struct EarlyStopCase {
    const char *name; // as a test's name
    const char *sessionState;
    QStringList arguments;
    QStringList heard;
};

class StopBeforeTheSessionIsKnown : public StartTest, public ::testing::WithParamInterface<EarlyStopCase> {};

// A stop right after login, before the login manager has named the session (its answers held):
// the stop waits for the name, and then tells a logout from a quit as a later stop does. The launch
// never runs after it.
TEST_P(StopBeforeTheSessionIsKnown, WaitsForTheLoginManagerToTellALogoutFromAQuit)
{
    const EarlyStopCase &c = GetParam();
    desktop.setSessionState(c.sessionState);
    desktop.setLoginManagerAnswers({.heldUntilReleased = true});
    ASSERT_NO_FATAL_FAILURE(begin(c.arguments, Session::notYetKnown));
    startup->stopRequested();
    startup->stopRequested();
    SceneScreen::settle();
    EXPECT_EQ(quits, 0) << "the stop was decided before the login manager named the session";

    desktop.releaseLoginManagerAnswers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0; }, 20000)) << "the stop was never decided";
    endTheWait();

    EXPECT_FALSE(startup->hasLaunched());
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(diagnostics.lines().filter("Velquist Child terminating").size(), 1);
    EXPECT_EQ(events.sent, c.heard);
    EXPECT_FALSE(diagnostics.anyContains("[PresenceReporter] The login manager"))
        << diagnostics.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    StartTest, StopBeforeTheSessionIsKnown,
    ::testing::Values(EarlyStopCase{"LogoutStartedByHand", "closing", {"VelquistChildMac"}, {"shutdown power_off"}},
                      EarlyStopCase{"LogoutStartedByTheLoginAgent", "closing", {"VelquistChildMac", "--login"},
                                    {"shutdown power_off"}},
                      EarlyStopCase{"QuitStartedByHand", "active", {"VelquistChildMac"}, {"protection_off app_quit"}},
                      EarlyStopCase{"QuitStartedByTheLoginAgent", "active", {"VelquistChildMac", "--login"}, {}}),
    caseName<EarlyStopCase>);

class SecondStartDuringTheWait : public StartTest, public ::testing::WithParamInterface<QStringList> {};

// Another start while the first window waits (a double click at login): the real program ends at
// once, and this copy, whichever way it was started, shows exactly one main window once the wait
// is over (an agent start closes its launch window at its first showing; the request then shows
// the main window).
TEST_P(SecondStartDuringTheWait, LeavesExactlyOneMainWindow)
{
    ASSERT_NO_FATAL_FAILURE(begin(GetParam()));
    QProcess second;
    ASSERT_NO_FATAL_FAILURE(startProgram(second, QStringLiteral(VELQUIST_CHILD_MAC_PATH), runtime.path(), dir.path()));
    // It ends once this copy has taken its request, which the loop does during the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 30000)) << "it never ended";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
    SceneScreen::settle();
    ASSERT_FALSE(startup->hasLaunched());
    EXPECT_TRUE(visibleMainWindows().isEmpty());

    endTheWait();
    ASSERT_TRUE(startup->hasLaunched());
    // The launch window's first showing and the kept request are both queued by now.
    QTest::qWait(500);
    SceneScreen::settle();
    EXPECT_EQ(visibleMainWindows().size(), 1);
    EXPECT_EQ(quits, 0);
}

INSTANTIATE_TEST_SUITE_P(StartTest, SecondStartDuringTheWait,
                         ::testing::Values(QStringList{"VelquistChildMac"}, QStringList{"VelquistChildMac", "--login"}),
                         [](const ::testing::TestParamInfo<QStringList> &info) {
                             return std::string(info.param.contains("--login") ? "StartedByTheLoginAgent" : "StartedByHand");
                         });

} // namespace
