// The firewall watchdog against an in-memory packet filter, its ten-second checks fired by hand and
// run on a work queue of the test's.
#include "EnforcementTestSupport.h"
#include "helperd/FirewallWatchdog.h"

#include <QFile>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Builds a watchdog whose timers, clock, packet filter and queue the test controls. Tests damage
// the state with tamper(), let checks run with advance(), then read the reports and the log.
class Watchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler must be in place before the rules are applied, as applying them runs pfctl.
        // Clearing the log afterwards leaves only what the watchdog causes.
        runner.setHandler(pf.handler());
        // A healthy start: rules loaded, PF on.
        ASSERT_EQ(manager.applyRules(), std::nullopt);
        log.clear();
        watchdog.onTamperDetected = [this](const QString &message) {
            tamperMessages << message;
            // The report's own log line is already written at this point, so it sits at reportedAt
            // - 1 and the repair's lines start at reportedAt.
            reportedAt = log.messages().size();
        };
    }

    // Moves time on and waits for the checks it handed to the work queue.
    void advance(double seconds)
    {
        timers.advance(seconds);
        // The queue runs its jobs in order, so an empty job that has finished means the checks
        // queued before it have finished too.
        queue.sync([] {});
    }

    // What the log shows after the last tamper report.
    QStringList afterReport() const { return log.messages().mid(reportedAt); }

    // Changes the state directly, without a pfctl run, as another program on the machine would. It
    // can turn packet filtering off but not on.
    void tamper(bool disable, bool flush, bool deleteFile)
    {
        QMutexLocker locker(&pf.lock);
        pf.enabled = pf.enabled && !disable;
        if (flush)
            pf.rules.clear();
        if (deleteFile)
            QFile::remove(paths.pfAnchorFile);
    }

    FakePacketFilter pf;
    FakeProcessRunner runner;
    ManualClock clock;
    // Shares the fixture's clock, so advancing the timers moves the time the other parts see.
    ManualTimerFactory timers{&clock};
    EnforcementGuard guard{clock};
    TestConfiguration config{HelperDNSSettings{{"10.0.0.53"}, {"10.0.0.53"}, std::nullopt, true, true}};
    FirewallPaths paths{config.path("com.velquist"), config.path("pf.conf"), "com.velquist"};
    FirewallManager manager{*config.store, runner, paths, clock, guard};
    // It is handed `queue` before that member is built, so its constructor may keep the reference
    // but must not use the queue.
    FirewallWatchdog watchdog{manager, queue, runner, timers, paths.pfAnchorFile};
    SerialQueue queue{"test-work"}; // gone before the watchdog
    QStringList tamperMessages;
    qsizetype reportedAt = 0;
    LogCapture log;
};

} // namespace

// Thirty seconds cover three timed checks besides the one at the start, and a healthy check logs
// nothing.
TEST_F(Watchdog, AHealthyFirewallIsLeftAlone)
{
    watchdog.start();
    advance(30);
    EXPECT_TRUE(tamperMessages.isEmpty());
    EXPECT_EQ(log.messages(), QStringList{"FirewallWatchdog: Starting (check interval: 10s)"});
    EXPECT_EQ(timers.activeIntervals(), std::vector<double>{10.0});
}

// The report comes before the repair, so a listener hears of the tampering even if the repair
// fails. Success is announced only by the next check that finds all in order; that check resets
// the consecutive count to 0 and leaves the total at 1.
TEST_F(Watchdog, PacketFilterTurnedOffIsReportedRestoredAndReEnabled)
{
    watchdog.start();
    tamper(true, false, false);
    advance(10);
    const QString message = "Firewall tamper detected (1x consecutive, 1 total): PF firewall is disabled";
    EXPECT_EQ(tamperMessages, QStringList{message});
    EXPECT_EQ(log.messages().value(reportedAt - 1), "FirewallWatchdog: " + message);
    EXPECT_EQ(afterReport(), (QStringList{
                                  "FirewallWatchdog: Re-applying firewall rules...",
                                  "Applying firewall rules...",
                                  "Wrote PF anchor to " + paths.pfAnchorFile,
                                  "Firewall rules applied successfully",
                                  "FirewallWatchdog: Firewall rules re-applied successfully",
                                  "FirewallWatchdog: PF re-enabled",
                              }));
    EXPECT_TRUE(pf.enabled);

    log.clear();
    advance(10);
    EXPECT_EQ(log.messages(), QStringList{"FirewallWatchdog: Firewall restored successfully after 1 consecutive tamper events"});
    EXPECT_EQ(watchdog.consecutiveTamperCount(), 0);
    EXPECT_EQ(watchdog.totalTamperCount(), 1);
}

// One check gathers its findings into a single message, joined by "; ", and counts them once.
// Packet filtering was still on, so the log has no line about turning it on again.
TEST_F(Watchdog, FlushedRulesAndADeletedFileAreOneEvent)
{
    watchdog.start();
    tamper(false, true, true);
    advance(10);
    EXPECT_EQ(tamperMessages, QStringList{"Firewall tamper detected (1x consecutive, 1 total): Velquist anchor rules not loaded; "
                                          "Velquist anchor file missing from /etc/pf.anchors/"});
    EXPECT_FALSE(afterReport().contains("FirewallWatchdog: PF re-enabled"));
    EXPECT_TRUE(QFile::exists(paths.pfAnchorFile));
    EXPECT_FALSE(pf.rules.isEmpty());
}

TEST_F(Watchdog, AListingOfWarningsOnlyIsNotLoadedRules)
{
    tamper(false, true, false); // pfctl still prints its two warning lines
    watchdog.start();
    // No time has passed: the first check runs within start().
    EXPECT_EQ(tamperMessages, QStringList{"Firewall tamper detected (1x consecutive, 1 total): Velquist anchor rules not loaded"});
}

// The load error keeps the simulated rules empty, so each check finds the same damage: 1x after
// ten seconds, 2x after twenty. Stopping and starting again sets the consecutive count back but
// keeps the total, hence "1x consecutive, 3 total" at the end.
TEST_F(Watchdog, ARepeatedFailureCountsOnAndARestartCountsFromZero)
{
    watchdog.start();
    pf.loadReply = "pfctl: Syntax error in config file: pf rules not loaded\n";
    tamper(false, true, false);
    advance(10);
    EXPECT_TRUE(log.contains("FirewallWatchdog: Failed to re-apply firewall rules: Failed to load firewall rules: "
                             + QString::fromUtf8(FakePacketFilter::warnings + pf.loadReply)));
    advance(10);
    EXPECT_EQ(tamperMessages.last(), "Firewall tamper detected (2x consecutive, 2 total): Velquist anchor rules not loaded");

    // A second start adds neither a timer nor a check; the total is still 2 when the watchdog
    // stops.
    watchdog.start();
    EXPECT_TRUE(log.contains("FirewallWatchdog: Already running"));

    log.clear();
    watchdog.stop();
    EXPECT_EQ(log.messages(), QStringList{"FirewallWatchdog: Stopped (total tamper events: 2)"});
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
    watchdog.stop();
    EXPECT_EQ(log.messages().size(), 1) << "stopping a stopped watchdog does nothing";

    watchdog.start(); // checks at once
    EXPECT_EQ(tamperMessages.last(), "Firewall tamper detected (1x consecutive, 3 total): Velquist anchor rules not loaded");
}

// A pfctl that does not start gives no status and no rules, so both count as lost. The anchor file
// written in SetUp is still there and goes unmentioned.
TEST_F(Watchdog, APfctlThatCannotStartIsLoggedWithTheWatchdogsPrefix)
{
    runner.setHandler([](const QString &, const QStringList &) { return FakeProcessRunner::notStarted("gone"); });
    watchdog.start();
    EXPECT_TRUE(log.startingWith("FirewallWatchdog: Command failed: /sbin/pfctl -s info: gone").size() >= 1);
    ASSERT_EQ(tamperMessages.size(), 1);
    EXPECT_TRUE(tamperMessages[0].contains("PF firewall is disabled; Velquist anchor rules not loaded"));
}

// Counts status queries by where they run: one from start(), called on the queue here, and one for
// each of the two timed checks, 1 + 2 = 3.
TEST_F(Watchdog, ChecksRunOnTheWorkQueueAndStopIsSafeAgainstItself)
{
    std::atomic<int> checksOnQueue{0}, checksElsewhere{0};
    runner.setHandler([&, filter = pf.handler()](const QString &program, const QStringList &arguments) {
        if (arguments == QStringList{"-s", "info"})
            ++(queue.isCurrent() ? checksOnQueue : checksElsewhere);
        return filter(program, arguments);
    });
    queue.sync([&] { watchdog.start(); }); // as enabling starts it
    advance(10);
    advance(10);
    EXPECT_EQ(checksOnQueue, 3) << "the first check and two timed ones";
    EXPECT_EQ(checksElsewhere, 0);

    log.clear();
    std::vector<std::thread> stoppers;
    // Of eight stops at the same time just one may find the watchdog running, so the "Stopped"
    // line appears once.
    for (int i = 0; i < 8; ++i)
        stoppers.emplace_back([this] { watchdog.stop(); });
    for (std::thread &stopper : stoppers)
        stopper.join();
    EXPECT_EQ(log.messages(), QStringList{"FirewallWatchdog: Stopped (total tamper events: 0)"});
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
    EXPECT_FALSE(watchdog.isRunning());
}
