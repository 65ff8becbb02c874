// The DNS change monitor: store notifications, the periodic listing check, and the daemon's own
// applications, which it does not report.
#include "EnforcementTestSupport.h"
#include "helperd/DNSMonitor.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class Monitor : public ::testing::Test {
protected:
    DNSMonitor::StoreCreator storeCreator()
    {
        // Makes a real store over the temporary resolver file and keeps a plain pointer to it. The
        // monitor receives the ownership, so `store` may be used only as long as the monitor holds
        // that object.
        return [this](const QString &name, DynamicStore::Callback callback) {
            std::unique_ptr<DynamicStore> made = DynamicStore::create(name, std::move(callback), dir.filePath("resolv.conf"));
            store = made.get();
            storeName = name;
            return made;
        };
    }

    void SetUp() override
    {
        writeResolverFile("nameserver 192.168.1.1\n");
        monitor.onDNSChanged = [this](const QString &description) { reports << description; };
    }

    void writeResolverFile(const QByteArray &text)
    {
        QFile file(dir.filePath("resolv.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // Handles the events already pending and returns without waiting. Tests call it between `post`
    // and a look at `reports`.
    void deliver() { QCoreApplication::processEvents(); }

    // One application of settings by the daemon, `change` made while it runs; then time passes
    // beyond the settling time.
    void application(const std::function<void()> &change = {})
    {
        {
            // The inner block matters: the application ends when `scope` is destroyed, and the
            // clock has to move after that.
            const EnforcementGuard::Scope scope(guard);
            if (change)
                change();
        }
        // 5 is more than the settling time of 3.0 given to `guard`.
        clock.advance(5);
    }

    QTemporaryDir dir;
    // Read anew at each run of the tool, so assigning to it is how a test changes the system's
    // listing.
    QString scutilOutput = "resolver #1\n  nameserver[0] : 192.168.1.1\n";
    FakeProcessRunner runner{[this](const QString &, const QStringList &) { return FakeProcessRunner::output(scutilOutput.toUtf8()); }};
    ManualClock clock;
    ManualTimerFactory timers{&clock};
    EnforcementGuard guard{clock, 3.0};
    // `store` and `storeName` are initialised after this member, so the creator may capture the
    // fixture here but must not run until `start`.
    DNSMonitor monitor{runner, timers, storeCreator(), guard};
    DynamicStore *store = nullptr;
    QString storeName;
    QStringList reports;
    LogCapture log;
};

} // namespace

TEST_F(Monitor, StartsOnceAndStopsOnlyWhenRunning)
{
    monitor.stop();
    EXPECT_TRUE(log.messages().isEmpty());

    monitor.start();
    monitor.start();
    // The second `start` adds a message and nothing else: one timer and one listing call remain,
    // so changes are not checked twice.
    EXPECT_EQ(log.messages(), (QStringList{"Starting DNS monitor...", "DNS monitor started successfully", "DNS monitor already running"}));
    EXPECT_EQ(storeName, "com.velquist.dnsmonitor");
    EXPECT_EQ(timers.activeIntervals(), std::vector<double>{10.0});
    EXPECT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].program, "/usr/sbin/scutil");
    EXPECT_EQ(runner.calls()[0].arguments, QStringList{"--dns"});

    log.clear();
    monitor.stop();
    EXPECT_EQ(log.messages(), (QStringList{"Stopping DNS monitor...", "DNS monitor stopped"}));
    EXPECT_FALSE(monitor.isMonitoring());
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
}

TEST_F(Monitor, NotificationsOfTheDNSKeysAreDescribed)
{
    const struct {
        // Service keys are named by their identifier whether they begin with `State:` or `Setup:`,
        // and several are joined with semicolons. In the last row the IPv4 key must vanish from
        // both the description and the log.
        QStringList keys;
        const char *description;
    } cases[] = {
        {{"State:/Network/Global/DNS"}, "Global DNS settings changed"},
        {{"State:/Network/Service/ABC-123/DNS", "Setup:/Network/Service/DEF/DNS"},
         "DNS for service ABC-123 changed; DNS for service DEF changed"},
        {{"Setup:/Network/Global/DNS", "State:/Network/Global/IPv4"}, "Global DNS settings changed"},
    };
    monitor.start();
    for (const auto &c : cases) {
        log.clear();
        store->post(c.keys);
        deliver();
        ASSERT_EQ(reports.size(), 1) << c.description;
        EXPECT_EQ(reports.takeFirst(), c.description);
        EXPECT_EQ(log.messages(), QStringList{"DNS change detected: " + c.keys.filter("/DNS").join(", ")});
        application(); // lets the next change be reported
    }

    store->post({"State:/Network/Global/IPv4", "State:/Network/Interface/en0/Link"});
    deliver();
    EXPECT_TRUE(reports.isEmpty()) << "keys outside the patterns are not delivered";
}

TEST_F(Monitor, APeriodicCheckReportsAChangedListingOnce)
{
    monitor.start();
    // The listing still equals the one taken at `start`, so the first check has nothing to report.
    timers.advance(10);
    EXPECT_TRUE(reports.isEmpty());

    scutilOutput = "resolver #1\n  nameserver[0] : 8.8.8.8\n";
    timers.advance(10);
    EXPECT_EQ(reports, QStringList{"DNS configuration changed (periodic check)"});
    EXPECT_TRUE(log.contains("Periodic check detected DNS change"));
    timers.advance(10);
    EXPECT_EQ(reports.size(), 1);
}

TEST_F(Monitor, TheDaemonsOwnApplicationsAreNotReported)
{
    monitor.start();
    application([&] {
        store->post({"State:/Network/Global/DNS"});
        deliver();
        scutilOutput = "resolver #1\n  nameserver[0] : 10.0.0.53\n"; // what the application set
    });
    // The listing now differs from the one at `start` and the settling time is over, yet no report
    // may come: what the application set has to become the new basis for comparison.
    timers.advance(10);
    EXPECT_TRUE(reports.isEmpty());

    // Within the settling time after an application, too.
    {
        const EnforcementGuard::Scope scope(guard);
    }
    // 1 lies within the settling time of 3.0. The later advance brings the total to 6, so the next
    // change is reported.
    clock.advance(1);
    store->post({"State:/Network/Global/DNS"});
    deliver();
    EXPECT_TRUE(reports.isEmpty());

    // Anybody else's change afterwards is reported.
    clock.advance(5);
    scutilOutput = "resolver #1\n  nameserver[0] : 8.8.8.8\n";
    timers.advance(10);
    EXPECT_EQ(reports, QStringList{"DNS configuration changed (periodic check)"});
}

TEST_F(Monitor, AClockSetBackAfterAnApplicationDoesNotSilenceTheMonitor)
{
    monitor.start();
    {
        const EnforcementGuard::Scope scope(guard);
    }
    // The time since the application is now -3600. A plain test for less than 3.0 would hold for
    // an hour and swallow the change.
    clock.advance(-3600);
    store->post({"State:/Network/Global/DNS"});
    deliver();
    EXPECT_EQ(reports, QStringList{"Global DNS settings changed"});
}

TEST_F(Monitor, ABurstOfChangesIsReportedOncePerApplication)
{
    monitor.start();
    // The first notification is reported; the second and the changed listing then stay silent,
    // since one report is already waiting for an application.
    store->post({"State:/Network/Global/DNS"});
    store->post({"Setup:/Network/Global/DNS"});
    deliver();
    scutilOutput = "resolver #1\n  nameserver[0] : 8.8.8.8\n";
    timers.advance(10);
    EXPECT_EQ(reports, QStringList{"Global DNS settings changed"});

    // Ends the wait, so the following notification counts as new and brings the total to 2.
    application([&] { scutilOutput = "resolver #1\n  nameserver[0] : 10.0.0.53\n"; });
    store->post({"State:/Network/Global/DNS"});
    deliver();
    EXPECT_EQ(reports.size(), 2);

    // A restart forgets the report that waits for its application.
    monitor.stop();
    monitor.start();
    // No application has run since the second report, so a third one can come only because the
    // restart dropped the wait.
    store->post({"State:/Network/Global/DNS"});
    deliver();
    EXPECT_EQ(reports.size(), 3);
}

TEST_F(Monitor, AnEditedResolverFileIsAGlobalChange)
{
    monitor.start();
    writeResolverFile("nameserver 9.9.9.9\n");
    // Real file notifications arrive at their own time, so this runs the event loop until a report
    // is there, for 5000 milliseconds at most.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 5000));
    EXPECT_EQ(reports, QStringList{"Global DNS settings changed"});
    EXPECT_TRUE(log.contains("DNS change detected: State:/Network/Global/DNS"));

    // Replaced rather than written, as resolver managers do.
    application();
    // Lies in the same folder so that `rename` can swap it in as one step. The path then leads to
    // a different file, which a watch tied to the old one would miss.
    const QString replacement = dir.filePath("resolv.conf.new");
    QFile file(replacement);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("nameserver 1.1.1.1\n");
    file.close();
    ASSERT_TRUE(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(dir.filePath("resolv.conf")).constData()) == 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports.size() == 2; }, 5000));
}

TEST_F(Monitor, NoStoreMeansNoMonitoring)
{
    DNSMonitor failing(runner, timers, [](const QString &, DynamicStore::Callback) { return std::unique_ptr<DynamicStore>(); }, guard);
    failing.start();
    // The list ends with the failure, so neither the success message nor a timer may follow, and
    // the monitor does not count as running.
    EXPECT_EQ(log.messages(), (QStringList{"Starting DNS monitor...", "Failed to create SCDynamicStore"}));
    EXPECT_FALSE(failing.isMonitoring());
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
}
