/*
 * Drives a daemon object inside the test process, with a fake runner answering for the system
 * tools and its files in a temporary directory. Requests go in through the daemon's own methods;
 * most of the work they cause runs later on its work queue, so the tests wait for log lines or for
 * counts of tool calls before they check. Semaphores inside the fake tools hold that queue at a
 * chosen point, which makes races between requests repeatable. The fixture stops the daemon after
 * each test, and its semaphores, runner and log must outlive the queue's last item.
 */
#include "EnforcementTestSupport.h"
#include "helperd/VelquistHelperDaemon.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>

namespace {

// System tools that report one enabled service holding the configured resolver and a loaded anchor.
ProcessResult healthySystem(const QString &program, const QStringList &arguments)
{
    // The program is tested first, so that arguments.first(), which needs a list that is not
    // empty, is reached only for networksetup.
    if (program.endsWith(QLatin1String("networksetup")) && arguments.first() == QLatin1String("-listallnetworkservices"))
        return FakeProcessRunner::output("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
    if (program.endsWith(QLatin1String("networksetup")) && arguments.first() == QLatin1String("-getdnsservers"))
        return FakeProcessRunner::output("10.0.0.53\n");
    if (program.endsWith(QLatin1String("scutil")))
        return FakeProcessRunner::output("resolver #1\n  nameserver[0] : 10.0.0.53\n");
    if (arguments == QStringList{"-s", "info"})
        return FakeProcessRunner::output("Status: Enabled for 0 days 00:00:01           Debug: Urgent\n");
    if (arguments.contains(QLatin1String("rules")))
        return FakeProcessRunner::output("pass out quick proto tcp from any to 10.0.0.53 port = 443\n");
    return FakeProcessRunner::output("");
}

class DaemonCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile pfConf(paths().firewall.pfConfFile);
        // A failure here returns before the daemon is created, which is why TearDown checks for
        // null.
        ASSERT_TRUE(pfConf.open(QIODevice::WriteOnly));
        // The daemon is created but not running; each test calls run() itself, so it can set the
        // scene first.
        daemon = VelquistHelperDaemon::create(runner, paths());
    }
    void TearDown() override
    {
        if (daemon) {
            // Tests that stopped the daemon themselves come through here too; stopping a stopped
            // daemon ends at once, so this costs them no wait.
            EXPECT_TRUE(QTest::qWaitFor(stop(), 10000));
            // A work item still running holds the daemon; dropped there, the daemon would join its
            // own work queue from that queue's thread.
            EXPECT_TRUE(QTest::qWaitFor([this] { return daemon.use_count() == 1; }, 10000));
        }
        daemon.reset();
    }

    // Starts the orderly stop; the returned condition tells when it has ended.
    std::function<bool()> stop()
    {
        // Shared with the callback, which may run after this function has returned and after the
        // caller has dropped the condition; a local flag would be gone by then.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        daemon->stop([stopped] { *stopped = true; });
        return [stopped] { return stopped->load(); };
    }

    // Built from `dir` alone, so each call gives the same paths and tests can ask for them again
    // to find the daemon's files. The fixture does not make the "Velquist" folder; that is left to
    // the daemon.
    DaemonPaths paths() const
    {
        DaemonPaths paths;
        paths.configDirectory = dir.filePath(QStringLiteral("Velquist"));
        paths.configPath = dir.filePath(QStringLiteral("Velquist/helper-config.json"));
        paths.firewall.pfAnchorFile = dir.filePath(QStringLiteral("com.velquist"));
        paths.firewall.pfConfFile = dir.filePath(QStringLiteral("pf.conf"));
        paths.server.socketPath = dir.filePath(QStringLiteral("helper.sock"));
        paths.server.tokenDirectory = paths.configDirectory;
        paths.server.tokenFile = dir.filePath(QStringLiteral("Velquist/auth-token"));
        return paths;
    }

    QStringList logLines() const { return log.messages(); }

    // Protection on; then the work queue held inside the next application of DNS settings, which
    // `trigger` brings, until `release` is released.
    void holdTheQueueInsideAnEnabling(const std::function<void()> &trigger)
    {
        daemon->run();
        daemon->updateSettings(resolverSettings());
        daemon->enableProtection();
        // The first enabling must be over before the handler is swapped, or the hold could catch
        // that one instead of the one `trigger` brings.
        ASSERT_TRUE(waitForLine("Protection enabled (with firewall watchdog)"));
        runner.setHandler([this](const QString &program, const QStringList &arguments) {
            // The exchange lets only one call wait. Later applications pass through; otherwise
            // they would block too, as `release` is given a single permit.
            if (arguments.contains("-setdnsservers") && holdNext.exchange(false)) {
                inside.release();
                release.acquire();
            }
            return healthySystem(program, arguments);
        });
        // Armed after the handler is in place and before the trigger. Armed later, the application
        // could slip past and the acquire below would never return.
        holdNext = true;
        trigger();
        // On return the queue's thread is known to be inside the fake tool, so whatever the caller
        // queues now waits behind it. The caller must release `release` afterwards.
        inside.acquire();
    }

    // Looks at every line captured so far, so a line logged earlier satisfies it at once. To wait
    // for a repeat, count the occurrences instead.
    bool waitForLine(const QString &line) { return QTest::qWaitFor([&] { return logLines().contains(line); }, 10000); }

    // Content that is not a JSON object gives an empty one, in which the switch reads as false;
    // only a file that cannot be opened is reported here.
    QJsonObject storedConfig() const
    {
        QFile file(paths().configPath);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Counts calls, not occurrences, and compares whole arguments: "-F" does not match a longer
    // argument that begins with it.
    int runsWith(const QString &argument) const
    {
        int count = 0;
        for (const FakeProcessRunner::Call &call : runner.calls())
            count += call.arguments.contains(argument);
        return count;
    }

    // The address is the one healthySystem reports, so the daemon's checks find the system in
    // agreement with these settings. Equal on each call, which lets tests compare the stored
    // settings with a fresh copy.
    static HelperDNSSettings resolverSettings()
    {
        return {{QStringLiteral("10.0.0.53")}, {QStringLiteral("10.0.0.53")}, std::nullopt, true, true};
    }

    QTemporaryDir dir;
    FakeProcessRunner runner{&healthySystem};
    LogCapture log;
    // A handshake between the test and the queue's thread: `inside` tells that the thread has
    // arrived, `release` lets it go on.
    QSemaphore inside, release;
    // Atomic because the test's thread sets it and the thread running the fake tool clears it.
    std::atomic<bool> holdNext{false};
    // Declared last and so destroyed first, while the runner and the log it works with still
    // exist.
    std::shared_ptr<VelquistHelperDaemon> daemon;
};

} // namespace

TEST_F(DaemonCore, SettingsAndTamperWhileOffAreOnlyStored)
{
    daemon->run();
    daemon->updateSettings(resolverSettings());
    daemon->handleDNSTamper(QStringLiteral("Global DNS settings changed"));
    // The checks below are for things that must not happen, so there is no line to wait for; this
    // gives wrongly queued work time to show.
    QTest::qWait(100);

    EXPECT_EQ(HelperDNSSettings::fromJson(storedConfig().value("dnsSettings").toObject()), resolverSettings());
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_FALSE(logLines().contains("Enabling protection..."));
    EXPECT_TRUE(logLines().filter("Tamper detected").isEmpty());
}

TEST_F(DaemonCore, EnablingAppliesThenPersistsAndTamperReappliesUntilDisabled)
{
    daemon->run();
    daemon->updateSettings(resolverSettings());
    daemon->enableProtection();
    ASSERT_TRUE(waitForLine("Protection enabled (with firewall watchdog)"));
    EXPECT_TRUE(storedConfig().value("isProtectionEnabled").toBool());
    const QStringList log = logLines();
    const qsizetype enabling = log.indexOf("Enabling protection...");
    EXPECT_LT(enabling, log.indexOf("Applying DNS settings: 10.0.0.53"));
    EXPECT_LT(log.indexOf("Applying DNS settings: 10.0.0.53"), log.indexOf("Applying firewall rules..."));
    // A baseline, because each later step must be seen to cause a new application and not be
    // satisfied by an earlier one.
    const int appliedBefore = runsWith("-setdnsservers");

    // Settings taken while protection is on are applied again.
    daemon->updateSettings(resolverSettings());
    EXPECT_TRUE(QTest::qWaitFor([&] { return runsWith("-setdnsservers") > appliedBefore; }, 10000));
    const int appliedAfterUpdate = runsWith("-setdnsservers");

    daemon->handleDNSTamper(QStringLiteral("Global DNS settings changed"));
    // Checked without waiting: the line is logged within the call, while the application itself
    // comes later from the queue.
    EXPECT_TRUE(logLines().contains("Tamper detected, reapplying settings: Global DNS settings changed"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return runsWith("-setdnsservers") > appliedAfterUpdate; }, 10000));

    daemon->disableProtection();
    ASSERT_TRUE(waitForLine("Protection disabled"));
    EXPECT_FALSE(storedConfig().value("isProtectionEnabled").toBool());
    // Protection was applied at least three times by now and disabled once, so an application must
    // not make such a call of its own.
    EXPECT_EQ(runsWith("-F"), 1);
}

TEST_F(DaemonCore, ATamperReportedWhileDisablingIsWaitingDoesNotReloadTheRules)
{
    // Hold the work queue inside a new enabling, so that a disabling and a re-application wait
    // behind it while the stored switch still says on.
    ASSERT_NO_FATAL_FAILURE(holdTheQueueInsideAnEnabling([&] { daemon->updateSettings(resolverSettings()); }));
    daemon->disableProtection();
    // Accepted while the switch still says on, but its turn comes after the disabling, when it
    // must apply nothing.
    daemon->handleDNSTamper(QStringLiteral("Global DNS settings changed"));
    daemon->disableProtection(); // marks the end of what was queued
    release.release();
    // The second line proves that the queue is past the re-application between the two disablings,
    // so the log can be judged.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLines().count("Protection disabled") == 2; }, 10000));

    const QStringList log = logLines();
    const QStringList afterDisabling = log.mid(log.indexOf("Protection disabled"));
    EXPECT_TRUE(afterDisabling.filter("Applying").isEmpty()) << afterDisabling.join('\n').toStdString();
}

TEST_F(DaemonCore, AFloodOfRequestsKeepsAFewItemsWaitingAndTheQueueSettlesOnTheLastOneInOrder)
{
    // The work queue is held inside an enabling while a peer repeats what it may ask for.
    ASSERT_NO_FATAL_FAILURE(holdTheQueueInsideAnEnabling([&] { daemon->enableProtection(); }));
    // The held enabling logged its "Enabling protection..." before this point, so the expected
    // list begins with its closing line alone.
    log.clear();
    const int appliedBefore = runsWith("-setdnsservers");
    for (int i = 0; i < 1000; ++i) {
        daemon->enableProtection();
        daemon->updateSettings(resolverSettings());
        daemon->handleDNSTamper(QStringLiteral("Global DNS settings changed"));
    }
    // The parent turns protection off, then the child's requests go on.
    daemon->disableProtection();
    for (int i = 0; i < 1000; ++i)
        daemon->enableProtection();
    release.release();

    // The held enabling, the one that stood for the whole first flood, the disabling, the one that
    // stood for the second: nothing more, in that order.
    const QStringList expected{"Protection enabled (with firewall watchdog)", "Enabling protection...",
                               "Protection enabled (with firewall watchdog)", "Disabling protection...", "Protection disabled",
                               "Enabling protection...", "Protection enabled (with firewall watchdog)"};
    const auto milestones = [&] {
        QStringList seen;
        for (const QString &line : logLines()) {
            if (line.startsWith("Enabling protection") || line.startsWith("Protection ") || line.startsWith("Disabling protection"))
                seen.append(line);
        }
        return seen;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return milestones().size() >= expected.size(); }, 10000)) << milestones().join('\n').toStdString();
    // The wait above ends as soon as enough lines are there; this leaves time for a surplus item
    // to appear before the exact comparison.
    QTest::qWait(200);
    EXPECT_EQ(milestones(), expected);
    EXPECT_TRUE(storedConfig().value("isProtectionEnabled").toBool());
    // Settings the store held already were not written again: only the four switches were saved.
    EXPECT_EQ(logLines().count("Configuration saved to " + paths().configPath), 4);
    // The held call is already in the baseline. With one network service each enabling makes one
    // call, so the two floods add 1 + 1.
    EXPECT_EQ(runsWith("-setdnsservers"), appliedBefore + 2);
}

TEST_F(DaemonCore, StatusReportsTheChecksAndTheSwitch)
{
    daemon->run();
    daemon->updateSettings(resolverSettings());
    // A second of slack, so that a timestamp cut to whole seconds does not count as earlier.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const HelperStatus status = daemon->assembleStatus();
    EXPECT_TRUE(status.isRunning);
    EXPECT_FALSE(status.isProtectionEnabled);
    // The checks describe the system and not the switch: protection was never turned on here, yet
    // the resolver and the rule are found in place.
    EXPECT_TRUE(status.isDNSEnforcementActive);
    EXPECT_TRUE(status.dnsIssues.isEmpty());
    EXPECT_TRUE(status.isFirewallActive);
    EXPECT_EQ(status.currentDNSServers, QStringList{"10.0.0.53"});
    EXPECT_GE(status.timestamp, before);
}

TEST_F(DaemonCore, StopEndsTheSocketSavesOnceAndLeavesEnforcementAlone)
{
    daemon->run();
    daemon->run();
    EXPECT_EQ(logLines().count("Daemon already running"), 1);
    ASSERT_TRUE(QFile::exists(paths().server.socketPath));

    const auto stopped = stop();
    const auto stoppedAgain = stop(); // while the first is under way: left to it
    ASSERT_TRUE(QTest::qWaitFor(stopped, 10000));
    // The second request's callback has not been called although the stop is over, so a caller
    // must not wait on a repeated stop.
    EXPECT_FALSE(stoppedAgain());
    // The flag is read straight after the call, so the callback has to run inside stop() itself.
    EXPECT_TRUE(stop()()) << "a stopped daemon ends at once";
    EXPECT_FALSE(daemon->isRunning());
    EXPECT_FALSE(QFile::exists(paths().server.socketPath));
    EXPECT_EQ(logLines().count("Velquist Helper Daemon shutdown complete"), 1);
    EXPECT_EQ(logLines().last(), "Velquist Helper Daemon shutdown complete");
    EXPECT_EQ(runsWith("-F"), 0);
}

TEST_F(DaemonCore, AStopDuringALongApplicationEndsItAtTheNextServiceWithoutHoldingTheMainThread)
{
    // Three services; the work queue is held inside setting the first.
    QSemaphore inside, release;
    runner.setHandler([&](const QString &program, const QStringList &arguments) {
        if (arguments.first() == QLatin1String("-listallnetworkservices"))
            return FakeProcessRunner::output("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\nThunderbolt Bridge\n");
        // The service name is the second argument; value(1) gives an empty string where there is
        // none. Only "Wi-Fi" waits, so a call for another service would show up in the count
        // below.
        if (arguments.first() == QLatin1String("-setdnsservers") && arguments.value(1) == QLatin1String("Wi-Fi")) {
            inside.release();
            release.acquire();
        }
        return healthySystem(program, arguments);
    });
    daemon->run();
    daemon->updateSettings(resolverSettings());
    daemon->enableProtection();
    daemon->disableProtection(); // waits behind the enabling: dropped by the stop
    // From here the application is known to be at the first of its three services, so the stop
    // lands in its middle.
    ASSERT_TRUE(inside.tryAcquire(1, 10000));

    const auto stopped = stop(); // returns while the application is still under way
    EXPECT_FALSE(stopped());
    release.release();
    ASSERT_TRUE(QTest::qWaitFor(stopped, 10000));

    const QStringList log = logLines();
    EXPECT_TRUE(log.contains("DNS settings application stopped for shutdown after 1 of 3 network services")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("Failed to apply DNS settings: stoppedForShutdown"));
    // The call already under way is let finish; "Ethernet" and "Thunderbolt Bridge" are not tried.
    EXPECT_EQ(runsWith("-setdnsservers"), 1);
    // The later steps of the enabling, and the disabling that waited behind it, must leave no
    // trace in the log.
    for (const char *never : {"Set DNS for Ethernet: 10.0.0.53", "Applying firewall rules...", "Starting DNS monitor...",
                                 "Protection enabled (with firewall watchdog)", "Disabling protection..."})
        EXPECT_FALSE(log.contains(QString::fromUtf8(never))) << never;
    EXPECT_EQ(log.last(), "Velquist Helper Daemon shutdown complete");
    // The switch is saved only once an enabling has been applied, so one cut short leaves it off,
    // while the settings taken before it are kept.
    EXPECT_FALSE(storedConfig().value("isProtectionEnabled").toBool());
    EXPECT_EQ(HelperDNSSettings::fromJson(storedConfig().value("dnsSettings").toObject()), resolverSettings());
}

TEST_F(DaemonCore, AStopGoesOnWithoutAWorkItemThatDoesNotEnd)
{
    // Shared with the tool: it still runs when this test's body has ended.
    const auto inside = std::make_shared<QSemaphore>();
    const auto release = std::make_shared<QSemaphore>();
    runner.setHandler([inside, release](const QString &program, const QStringList &arguments) {
        if (arguments.first() == QLatin1String("-setdnsservers")) {
            inside->release();
            release->acquire(); // a tool that hangs
        }
        return healthySystem(program, arguments);
    });
    daemon->run();
    daemon->updateSettings(resolverSettings());
    daemon->enableProtection();
    ASSERT_TRUE(inside->tryAcquire(1, 10000));

    const auto stopped = stop();
    // In milliseconds: the daemon's own grace period plus 20 seconds of margin, since the stop can
    // end only after that period has run out.
    EXPECT_TRUE(QTest::qWaitFor(stopped, (VelquistHelperDaemon::stopGraceSeconds + 20) * 1000));
    const QStringList log = logLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Work queue still busy after %1 seconds, stopping without it")
                                 .arg(VelquistHelperDaemon::stopGraceSeconds)));
    EXPECT_EQ(log.last(), "Velquist Helper Daemon shutdown complete");
    // The settings are on disk even though the queue's item has still not ended.
    EXPECT_EQ(HelperDNSSettings::fromJson(storedConfig().value("dnsSettings").toObject()), resolverSettings());
    release->release(); // the work queue ends before the daemon goes
}
