/*
 * Runs BackgroundService on hand-advanced timers and checks when its check-ins, DoH verifications
 * and helper syncs happen. A test writes or removes the enrolment record, builds an AppState from
 * it, starts the service with that state and moves the clock. What the service did is then read
 * from three places: its log lines, its counters, and the list of calls it made to the presence
 * and feed controls.
 */
#include "StateEnvironment.h"
#include "protection/BackgroundService.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>

namespace {

const QByteArray enrolledRecord =
    R"({"device_id":"dev-12345678","device_name":"Mac","enrolled_at":"2025-03-01T08:30:00Z"})";

// The presence reporter and the notice feed record their calls into one list, in order.
struct PresenceRecorder : PresenceControl {
    // Not owned: the list belongs to the fixture and has to outlive the recorder.
    QStringList *calls;
    QString name;
    PresenceRecorder(QStringList *c, QString n) : calls(c), name(std::move(n)) {}
    void start() override { calls->append(name + ".start"); }
    void stop() override { calls->append(name + ".stop"); }
};

// The calls a start or stop is not expected to make are recorded too, so one made by mistake
// breaks the exact comparison of the list.
struct FeedRecorder : NoticeFeedControl {
    QStringList *calls;
    explicit FeedRecorder(QStringList *c) : calls(c) {}
    void start() override { calls->append("feed.start"); }
    void stop() override { calls->append("feed.stop"); }
    void pollSoon() override { calls->append("feed.pollSoon"); }
    void reset() override { calls->append("feed.reset"); }
};

class BackgroundServiceTest : public ::testing::Test, protected StateEnvironment {
protected:
    // The record has to be in place before the state is built. All states of a test share the same
    // defaults, so a later call changes the stored record under an earlier state.
    std::unique_ptr<AppState> stateThatIs(bool enrolled)
    {
        if (enrolled)
            defaults.set(AppState::deviceInfoKey, enrolledRecord);
        else
            defaults.remove(AppState::deviceInfoKey);
        return makeState();
    }

    // Keeps the service's own lines, so that exact comparisons are not upset by what other parts
    // log.
    QStringList serviceLines() const { return diagnostics.lines().filter(QRegularExpression("^BackgroundService: ")); }

    // Order matters here: the recorders hold the address of this list and the service is given
    // both recorders, so each has to be built before its user and destroyed after it.
    QStringList calls;
    PresenceRecorder presence{&calls, "presence"};
    FeedRecorder feed{&calls};
    BackgroundService service{timers, presence, feed};
    DiagnosticsCapture diagnostics;
};

TEST_F(BackgroundServiceTest, StartArmsThreeTimersThenPresenceAndFeedThenInitialTasks)
{
    auto state = stateThatIs(true);
    diagnostics.clear();
    service.startServices(*state);

    EXPECT_TRUE(service.isRunning());
    EXPECT_EQ(timers.activeIntervals(), (std::vector<double>{60, 30, 15}));
    EXPECT_EQ(calls, QStringList({"presence.start", "feed.start"}));
    // The first check-in, due after 1 s, and the other first tasks, due after 2 s.
    EXPECT_EQ(timers.pendingOnceCount(), 2);
    EXPECT_EQ(serviceLines(), QStringList({
                                  "BackgroundService: Starting background services",
                                  "BackgroundService:   - Checkin interval: 60s",
                                  "BackgroundService:   - DoH verification interval: 30s",
                                  "BackgroundService:   - Helper sync interval: 15s",
                                  "BackgroundService: Checkin timer started (60s interval)",
                                  "BackgroundService: DoH verification timer started (30s interval)",
                                  "BackgroundService: Helper sync timer started (15s interval)",
                              }));
}

TEST_F(BackgroundServiceTest, InitialTasksAtOneAndTwoSecondsThenTheTimersRhythm)
{
    auto state = stateThatIs(true);
    service.startServices(*state);
    diagnostics.clear();

    timers.advance(1.0);
    EXPECT_EQ(serviceLines(), QStringList({"BackgroundService: Performing checkin #1"}));
    diagnostics.clear();
    timers.advance(1.0);
    // Then the helper synchronisation and the system DNS configuration, which log why they cannot.
    EXPECT_EQ(serviceLines(), QStringList({"BackgroundService: Performing DoH verification #1",
                                           "BackgroundService: No DNS servers to sync",
                                           "BackgroundService: Cannot configure system DNS - no DoH endpoint"}));
    EXPECT_EQ(timers.pendingOnceCount(), 0);

    // 1 + 1 + 58 = 60. Check-ins came at 1 and 60 s, which makes 2; verifications came at 2, 30
    // and 60 s, which makes 3.
    timers.advance(58.0); // 60 s after the start
    EXPECT_EQ(service.checkinCount(), 2);
    EXPECT_EQ(service.dohVerificationCount(), 3);
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Performing checkin #2"));
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Performing DoH verification #3"));
}

TEST_F(BackgroundServiceTest, SecondStartOnlyLogsAndKeepsTheFirstState)
{
    auto enrolled = stateThatIs(true);
    // Building this one removes the stored record, yet the first state goes on counting as
    // enrolled.
    auto notEnrolled = stateThatIs(false);
    service.startServices(*enrolled);
    diagnostics.clear();
    calls.clear();

    service.startServices(*notEnrolled);

    EXPECT_EQ(serviceLines(), QStringList({"BackgroundService: Services already running"}));
    // Three, not six: the refused start armed no second set.
    EXPECT_EQ(timers.activeIntervals().size(), 3u);
    EXPECT_TRUE(calls.isEmpty());
    // The ticks still follow the first state, which is enrolled.
    timers.advance(60);
    // One check-in from the first tasks at 1 s and one from the tick at 60 s.
    EXPECT_EQ(service.checkinCount(), 2);
}

TEST_F(BackgroundServiceTest, NotEnrolledStartSchedulesNoInitialTasksAndTicksSilently)
{
    auto state = stateThatIs(false);
    service.startServices(*state);

    EXPECT_TRUE(diagnostics.contains("BackgroundService: Device not enrolled, skipping initial tasks"));
    EXPECT_EQ(timers.pendingOnceCount(), 0);
    diagnostics.clear();
    // Long enough for two check-in ticks, four verification ticks and eight sync ticks, none of
    // which may log or count.
    timers.advance(120);
    EXPECT_TRUE(serviceLines().isEmpty());
    EXPECT_EQ(service.checkinCount(), 0);
    EXPECT_EQ(service.dohVerificationCount(), 0);
}

TEST_F(BackgroundServiceTest, ATickAfterTheStateIsGoneDoesNothing)
{
    auto state = stateThatIs(true);
    service.startServices(*state);
    // The service does not keep the state alive, so its timers go on firing with no state behind
    // them.
    state.reset();
    diagnostics.clear();
    timers.advance(60);
    // The delayed first tasks still run: the ticks are silent, the others say why they cannot.
    EXPECT_EQ(serviceLines(), QStringList({"BackgroundService: Cannot sync - device not enrolled",
                                           "BackgroundService: Cannot configure system DNS - device not enrolled"}));
    // Asked for directly, a check-in says why it cannot run, where the timer's tick stays silent.
    service.performImmediateCheckin();
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Cannot checkin - device not enrolled"));
}

TEST_F(BackgroundServiceTest, StopInvalidatesTimersResetsCountsAndNotifiesEveryTime)
{
    auto state = stateThatIs(true);
    service.startServices(*state);
    // Past the check-in at 1 s and the verifications at 2 and 30 s, but short of the next check-in
    // at 60 s: hence 1 and 2.
    timers.advance(31);
    ASSERT_EQ(service.checkinCount(), 1);
    ASSERT_EQ(service.dohVerificationCount(), 2);
    calls.clear();
    // Made after the start, so it counts the stops' signals alone.
    QSignalSpy runningSpy(&service, &BackgroundService::isRunningChanged);

    service.stopServices();
    service.stopServices(); // quitting stops twice; the second run must do no harm

    // The second stop signals as well, although the service was no longer running.
    EXPECT_EQ(runningSpy.count(), 2);
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(service.checkinCount(), 0);
    EXPECT_EQ(service.dohVerificationCount(), 0);
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
    EXPECT_EQ(calls, QStringList({"presence.stop", "feed.stop", "presence.stop", "feed.stop"}));
    EXPECT_EQ(diagnostics.lines().count("BackgroundService: Stopping all services"), 2);

    // Restarted, the first tick counts from 1 again.
    service.startServices(*state);
    // Advances are relative: this is one second after the restart, when the first check-in is due.
    // The start's own lines come before it, so only the end of the log is compared.
    timers.advance(1);
    EXPECT_TRUE(serviceLines().endsWith("BackgroundService: Performing checkin #1"));
}

TEST_F(BackgroundServiceTest, ImmediateOperationsWhileStopped)
{
    // The service has never been given a state, which it reports the same way as a device that is
    // not enrolled.
    service.performImmediateCheckin();
    service.performImmediateDoHVerification();
    EXPECT_EQ(serviceLines(), QStringList({"BackgroundService: Cannot checkin - device not enrolled",
                                           "BackgroundService: Cannot verify DoH - device not enrolled"}));

    // Stopped but once started with an enrolled state: the ticks run and count on.
    auto state = stateThatIs(true);
    service.startServices(*state);
    // Stopping sets the counts to zero but keeps the state, so the direct calls below still find
    // an enrolled device and are numbered from 1.
    service.stopServices();
    diagnostics.clear();
    service.performImmediateCheckin();
    service.performImmediateDoHVerification();
    EXPECT_EQ(serviceLines(), QStringList({"BackgroundService: Performing checkin #1",
                                           "BackgroundService: Performing DoH verification #1"}));
    service.startServices(*state);
    timers.advance(1);
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Performing checkin #2"));
}

TEST_F(BackgroundServiceTest, TimersOfAServiceThatIsGoneDoNothing)
{
    auto state = stateThatIs(true);
    auto doomed = std::make_unique<BackgroundService>(timers, presence, feed);
    doomed->startServices(*state);
    // Destroyed while running, with its repeating timers and its delayed first tasks still
    // outstanding in the factory, which lives on.
    doomed.reset();
    diagnostics.clear();
    // Passes the first tasks at 1 and 2 s and at least one tick of each timer. The fixture's own
    // service was never started, so a line logged here could only come from the destroyed one.
    timers.advance(61);
    EXPECT_TRUE(serviceLines().isEmpty());
}

} // namespace
