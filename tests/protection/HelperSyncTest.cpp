// The scheduler's helper synchronisation, status reading and protection reports, with a scripted
// daemon channel, a recording event sender, the real system DNS settings manager over a scripted
// platform manager, and manual time.
#include "FakeDNSSettingsStore.h"
#include "StateEnvironment.h"
#include "protection/BackgroundService.h"
#include "protection/DNSSettingsManager.h"

#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

// Each test gives the service a state, calls one of its entry points and then plays the daemon by
// hand: requests pile up in the channel until the test picks a completion and calls it. Two kinds
// of time are in play. The DNS store and the timers move only with timers.advance, while host
// resolution runs in real time on another queue, so its result must be waited for with the event
// loop running. A short wait followed by an unchanged count is how the tests show that nothing
// more was asked or sent.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// Lets a test change the endpoint of a live state after a sync has begun.
struct AppStateTestAccess {
    static void setDohEndpoint(AppState &s, const QString &v) { s.setDohEndpoint(v); }
};

// The state given to the service, without the timers and first tasks of a start; the helper tick.
struct BackgroundServiceTestAccess {
    // Only the pointer is set: the test keeps ownership of the state and must attach again
    // whenever it makes a new one.
    static void attach(BackgroundService &s, AppState &state) { s.m_appState = &state; }
    static void helperTick(BackgroundService &s) { s.performHelperSync(); }
};

namespace {

// The system DNS test searches the log for tok123 and expects not to find it, so the two must
// change together.
const QString endpoint = QStringLiteral("https://family.dns.velquist.example/dns-query/tok123");

// The daemon as the test scripts it: requests wait for the test's answer.
struct ScriptedChannel final : HelperChannel {
    QString path;
    // Holds only unanswered requests, oldest first, because answerStatus removes each one it
    // answers.
    std::vector<StatusCompletion> statusRequests;
    // Answered requests stay in this list and in enableRequests, so an index counts requests in
    // the order they were made: enableRequests.at(1) is the second enabling, whether or not the
    // first was answered.
    std::vector<std::pair<HelperDNSSettings, DoneCompletion>> settingsRequests;
    std::vector<DoneCompletion> enableRequests;

    QString socketPath() const override { return path; }
    void getStatus(StatusCompletion completion) override { statusRequests.push_back(std::move(completion)); }
    void updateSettings(const HelperDNSSettings &settings, DoneCompletion completion) override
    {
        settingsRequests.emplace_back(settings, std::move(completion));
    }
    void enableProtection(DoneCompletion completion) override { enableRequests.push_back(std::move(completion)); }
};

struct RecordingEvents final : DeviceEventSender {
    QStringList sent; // "device event reason"
    // A missing reason is written as a dash, which keeps three words in each entry.
    void sendEvent(const QString &deviceId, const QString &event, const std::optional<QString> &reason) override
    {
        sent.append(deviceId + ' ' + event + ' ' + reason.value_or("-"));
    }
    // The last argument is ignored and the event is recorded at once, so sent does not tell a
    // synchronous send from an ordinary one.
    void sendEventSync(const QString &deviceId, const QString &event, const std::optional<QString> &reason,
                       double) override
    {
        sendEvent(deviceId, event, reason);
    }
};

// Resolves on the utility queue from a table; can hold a resolution until released.
struct ScriptedResolver {
    // Guards the list and the lookup, which run off the test's thread. Tests touch asked and
    // addresses directly only while no resolution is running; during one they use askedCount.
    QMutex lock;
    std::vector<QStringList> asked;
    QMap<QString, QStringList> addresses;
    // Each resolution takes one permit and does not give it back, so up to 1000 pass freely. A
    // test that takes all 1000 stops the next resolution until it releases them.
    QSemaphore gate{1000};

    QStringList operator()(const QStringList &hosts)
    {
        // Taken before the lock, so a held resolution does not block askedCount, and it is counted
        // only once it has been let through.
        gate.acquire();
        QMutexLocker locker(&lock);
        asked.push_back(hosts);
        QStringList found;
        // Addresses come out in the order of the hosts. An unknown host adds nothing, so a list of
        // unknown hosts resolves to an empty list rather than an error.
        for (const QString &host : hosts)
            found += addresses.value(host);
        return found;
    }
    size_t askedCount()
    {
        QMutexLocker locker(&lock);
        return asked.size();
    }
};

// The issue texts follow from the flags: statusOf(true, true, false) carries only "Anchor not
// loaded", and statusOf(true, false) only the Wi-Fi line.
HelperStatus statusOf(bool protection, bool dns, bool firewall = true)
{
    HelperStatus status;
    status.isRunning = true;
    status.isProtectionEnabled = protection;
    status.isDNSEnforcementActive = dns;
    status.isFirewallActive = firewall;
    status.dnsIssues = dns ? QStringList() : QStringList{QStringLiteral("Wi-Fi: missing 10.0.0.53")};
    status.firewallIssues = firewall ? QStringList() : QStringList{QStringLiteral("Anchor not loaded")};
    return status;
}

class HelperSyncTest : public ::testing::Test, protected StateEnvironment {
protected:
    HelperSyncTest()
    {
        // Only the path is set here. No file exists at it until a test calls
        // createSocketFile(true), so the daemon counts as absent at first.
        channel.path = dir.filePath(QStringLiteral("helper.sock"));
        // Keys match exactly as written. The IPv6 host is found only because its key is in
        // capitals, and Family.DNS.velquist.example is not found at all: that case gets its
        // addresses from the lower-case host beside it.
        resolver.addresses = {{"family.dns.velquist.example", {"10.0.0.53", "fd00::53"}},
                              {"dns.velquist.example", {"10.0.0.54"}},
                              {"2001:DB8::53", {"2001:db8::53"}}};
        timers.advance(1); // the manager's first load
    }

    std::unique_ptr<AppState> enrolledState(const std::optional<QString> &dohEndpoint = endpoint,
                                            const std::optional<QString> &dohBaseUrl = std::nullopt,
                                            const QString &deviceId = QStringLiteral("dev-12345678"))
    {
        StoredDeviceInfo info;
        info.deviceId = deviceId;
        info.deviceName = QStringLiteral("Mac");
        info.enrolledAt = clock.now();
        info.dohEndpoint = dohEndpoint;
        info.dohBaseUrl = dohBaseUrl;
        // The record must be stored before makeState, since the state takes its enrolment from
        // these defaults.
        defaults.set(AppState::deviceInfoKey, info.toJson());
        return makeState();
    }

    // An ordinary file is enough, because requests go through the scripted channel and nothing
    // connects to the path.
    void createSocketFile(bool exists)
    {
        if (exists) {
            QFile file(channel.path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        } else {
            QFile::remove(channel.path);
        }
    }

    void start(AppState &state)
    {
        BackgroundServiceTestAccess::attach(service, state);
        // Lines written while the state was being made are dropped, so tests can compare the whole
        // log with an exact list.
        diagnostics.clear();
    }

    void helperTick() { BackgroundServiceTestAccess::helperTick(service); }

    void waitForSettingsRequests(size_t count)
    {
        // Waiting runs the event loop, which the resolver's result needs to get back to the
        // service. The test is "at least", so a test that must rule out extra requests checks the
        // exact size itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return channel.settingsRequests.size() >= count; }, 10000));
    }

    void answerStatus(const HelperOutcome<HelperStatus> &outcome)
    {
        ASSERT_FALSE(channel.statusRequests.empty());
        auto completion = channel.statusRequests.front();
        // Removed before it is called, since the completion may lead to another getStatus, which
        // would change the vector while it runs.
        channel.statusRequests.erase(channel.statusRequests.begin());
        completion(outcome);
    }

    // The order of these members matters: dnsSettings is built on store, and service on the
    // objects above it, so service is destroyed while they still exist.
    ScriptedChannel channel;
    RecordingEvents events;
    ScriptedResolver resolver;
    FakeDNSSettingsStore store{timers};
    DNSSettingsManager dnsSettings{store, timers};
    NullPresenceControl presence;
    struct : NoticeFeedControl {
        void start() override {}
        void stop() override {}
        void pollSoon() override {}
        void reset() override {}
    } feed;
    // The resolver is reached through a lambda because its mutex makes it impossible to copy, and
    // the tests must see the same asked list that the service fills. The last function gives the
    // device ID used once the state is gone.
    BackgroundService service{timers, presence, feed,
                              ProtectionLinks{&channel, &dnsSettings, &events,
                                              [this](const QStringList &hosts) { return resolver(hosts); },
                                              [] { return QStringLiteral("shared-device"); }}};
    DiagnosticsCapture diagnostics;
};

} // namespace

// No socket file is made here, so a sync asked for directly does not depend on one; only the tick
// does.
TEST_F(HelperSyncTest, HostListsFromTheEndpointAndTheDNSBaseURL)
{
    struct Case {
        const char *name;
        std::optional<QString> dohEndpoint;
        std::optional<QString> dohBaseUrl;
        QStringList hosts;
        QString settingsEndpoint;
    };
    // Hosts are compared as text and listed once, the endpoint's first. Port, user name and path
    // are left out of the host, while the endpoint itself is sent unchanged, with its port and
    // %7E. An endpoint with a space in its host yields no host, yet is still sent as it stands.
    const std::vector<Case> cases{
        {"same host", endpoint, "https://family.dns.velquist.example", {"family.dns.velquist.example"}, endpoint},
        {"another host", endpoint, "https://dns.velquist.example/base",
         {"family.dns.velquist.example", "dns.velquist.example"}, endpoint},
        {"endpoint not a URL", "https://exa mple/dns-query", "https://dns.velquist.example", {"dns.velquist.example"},
         "https://exa mple/dns-query"},
        // Hosts go to resolution as written; one differing only in case is another text.
        {"capitals and a port", "https://Family.DNS.velquist.example:8443/dns-query/%7Et",
         "https://user@family.dns.velquist.example/", {"Family.DNS.velquist.example", "family.dns.velquist.example"},
         "https://Family.DNS.velquist.example:8443/dns-query/%7Et"},
        {"IPv6 literal", "https://[2001:DB8::53]/dns-query", "https://[2001:DB8::53]:443", {"2001:DB8::53"},
         "https://[2001:DB8::53]/dns-query"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto state = enrolledState(c.dohEndpoint, c.dohBaseUrl);
        start(*state);
        resolver.asked.clear();
        // Drops the previous case's update unanswered. The next sync must go out all the same.
        channel.settingsRequests.clear();
        service.syncSettingsWithHelper();
        waitForSettingsRequests(1);
        EXPECT_EQ(resolver.asked.at(0), c.hosts);
        const HelperDNSSettings &sent = channel.settingsRequests.at(0).first;
        EXPECT_EQ(sent.dohEndpoint, c.settingsEndpoint);
        EXPECT_EQ(sent.dnsServers, sent.dnsServerIPs);
        EXPECT_TRUE(sent.blockOtherDNS && sent.enforceDoH);
    }

    // With no host from either value the sync ends before resolution, so the log can be checked at
    // once without waiting.
    auto state = enrolledState(QString(), std::nullopt);
    start(*state);
    service.syncSettingsWithHelper();
    EXPECT_EQ(diagnostics.lines(), QStringList({"BackgroundService: No DNS servers to sync"}));
}

TEST_F(HelperSyncTest, ASyncSendsTheAddressesThenEnablesThenReadsTheStatus)
{
    createSocketFile(true);
    auto state = enrolledState(endpoint, "https://dns.velquist.example");
    start(*state);

    service.syncSettingsWithHelper();
    service.syncSettingsWithHelper(); // dropped: a resolution is in flight
    waitForSettingsRequests(1);
    // Gives a second resolution, had one been started, time to show up in the counts.
    QTest::qWait(100);
    EXPECT_EQ(resolver.askedCount(), 1u);
    ASSERT_EQ(channel.settingsRequests.size(), 1u);
    // Host order first, then each host's own order: two addresses from the endpoint's host, then
    // one from the base URL's.
    EXPECT_EQ(channel.settingsRequests[0].first.dnsServers, QStringList({"10.0.0.53", "fd00::53", "10.0.0.54"}));

    channel.settingsRequests[0].second(HelperDone{});
    // Checked without waiting: the service must go on to the next step inside the completion
    // itself. The same holds for the status request after enabling.
    ASSERT_EQ(channel.enableRequests.size(), 1u);
    channel.enableRequests[0](HelperDone{});
    answerStatus(statusOf(true, true));
    EXPECT_EQ(diagnostics.lines(),
              QStringList({"BackgroundService: Syncing settings with helper: [\"family.dns.velquist.example\", "
                           "\"dns.velquist.example\"] -> [\"10.0.0.53\", \"fd00::53\", \"10.0.0.54\"]",
                           "BackgroundService: Settings synced with helper",
                           "BackgroundService: Helper protection enabled",
                           "BackgroundService: Helper status - Protection: true, DNS: true, Firewall: true"}));
    EXPECT_TRUE(service.isFullyProtected());

    // Synchronised: the helper tick only reads the status.
    helperTick();
    QTest::qWait(50);
    EXPECT_EQ(resolver.askedCount(), 1u);
    // The sync's own status request was removed when it was answered, so the one left is the
    // tick's.
    EXPECT_EQ(channel.statusRequests.size(), 1u);
}

// A refused update still counts as sent for its endpoint, unlike a failed resolution, which the
// next tick tries again.
TEST_F(HelperSyncTest, FailuresAreLoggedAndAFailedUpdateIsNotRetriedForTheSameEndpoint)
{
    createSocketFile(true);
    auto state = enrolledState();
    start(*state);
    service.syncSettingsWithHelper();
    waitForSettingsRequests(1);
    channel.settingsRequests[0].second(HelperError(HelperError::Case::requestFailed, "Unauthorized"));
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Failed to sync settings: Request failed: Unauthorized"));
    EXPECT_TRUE(channel.enableRequests.empty());
    helperTick();
    QTest::qWait(50);
    EXPECT_EQ(resolver.askedCount(), 1u);

    // Enabling can be asked for on its own, without a successful update before it.
    service.enableHelperProtection();
    channel.enableRequests.at(0)(HelperError(HelperError::Case::receiveFailed));
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Failed to enable protection: Failed to receive response"));

    // The daemon's message cannot end the line and forge another, nor reverse what follows.
    service.enableHelperProtection();
    // The line break and the U+202E character must appear in the log as visible escapes, which
    // keeps the whole message on one line.
    channel.enableRequests.at(1)(HelperError(HelperError::Case::requestFailed, QStringLiteral("no\nBackgroundService: Helper protection enabled \u202e")));
    EXPECT_TRUE(diagnostics.contains(
        "BackgroundService: Failed to enable protection: Request failed: no\\nBackgroundService: Helper protection enabled \\u{202e}"))
        << diagnostics.lines().join('\n').toStdString();
    EXPECT_FALSE(diagnostics.contains("BackgroundService: Helper protection enabled "));
}

TEST_F(HelperSyncTest, AnEndpointChangedDuringResolutionIsDroppedAndTheNextTickSyncsTheNewOne)
{
    createSocketFile(true);
    auto state = enrolledState();
    start(*state);
    resolver.gate.acquire(1000); // hold the resolution
    service.syncSettingsWithHelper();
    // Same host as before, so the addresses would be equal too. Only a comparison of the endpoints
    // themselves can tell that the resolved result is out of date.
    const QString next = QStringLiteral("https://family.dns.velquist.example/dns-query/next");
    AppStateTestAccess::setDohEndpoint(*state, next);
    resolver.gate.release(1000);
    // The count shows that the resolver was let through; the wait after it gives the result time
    // to reach the service, which must drop it without a log line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolver.askedCount() == 1; }, 10000));
    QTest::qWait(100);
    EXPECT_TRUE(channel.settingsRequests.empty());
    EXPECT_TRUE(diagnostics.lines().isEmpty());

    helperTick();
    // Written by the tick itself before resolution starts, so it can be read at once.
    EXPECT_EQ(diagnostics.lines().value(0), "BackgroundService: DoH endpoint changed, re-syncing helper");
    waitForSettingsRequests(1);
    EXPECT_EQ(channel.settingsRequests[0].first.dohEndpoint, next);
}

TEST_F(HelperSyncTest, UnresolvedHostsAreRetriedByTheNextTickOnlyWhileTheSocketExists)
{
    resolver.addresses.clear();
    createSocketFile(true);
    auto state = enrolledState();
    start(*state);
    service.syncSettingsWithHelper();
    ASSERT_TRUE(QTest::qWaitFor([&] { return diagnostics.lines().size() == 1; }, 10000));
    EXPECT_EQ(diagnostics.lines()[0],
              QString::fromUtf8("BackgroundService: Could not resolve [\"family.dns.velquist.example\"] \u2014 helper "
                                "not re-synced"));
    // The failed resolution did not mark the endpoint as synchronised, so this tick asks again.
    helperTick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolver.askedCount() == 2; }, 10000));

    createSocketFile(false);
    // The endpoint is still not synchronised, but without the socket file the tick must not even
    // resolve.
    helperTick();
    QTest::qWait(100);
    EXPECT_EQ(resolver.askedCount(), 2u);
    EXPECT_TRUE(channel.settingsRequests.empty());
}

TEST_F(HelperSyncTest, StatusReadsSetTheFlagsAndReportProtectionChanges)
{
    createSocketFile(true);
    auto state = enrolledState();
    start(*state);
    // Before any status there is no answer at all, which is different from "down".
    EXPECT_EQ(service.currentProtectionHint().tunnelState, std::nullopt);

    // The first status is a silent observation, whatever it says.
    service.refreshHelperStatus();
    answerStatus(statusOf(true, true, false));
    EXPECT_TRUE(events.sent.isEmpty());
    EXPECT_TRUE(service.isFullyProtected()); // the firewall does not count
    EXPECT_EQ(service.helperIssues(), QStringList({"Anchor not loaded"}));
    EXPECT_EQ(service.currentProtectionHint().tunnelState, "up");
    EXPECT_EQ(service.currentProtectionHint().isProtected, true);

    service.refreshHelperStatus();
    // Three reads in turn: off is a change and is reported, off again is not, and on is reported.
    // That makes two events from three answers.
    answerStatus(statusOf(true, false));
    service.refreshHelperStatus();
    answerStatus(statusOf(true, false));
    service.refreshHelperStatus();
    answerStatus(statusOf(true, true));
    EXPECT_EQ(events.sent, QStringList({"dev-12345678 protection_off protection_disabled",
                                        "dev-12345678 protection_on protection_restored"}));
    EXPECT_TRUE(diagnostics.contains("BackgroundService: protection on -> off, sending protection_off"));
    EXPECT_TRUE(diagnostics.contains("BackgroundService: protection off -> on, sending protection_on"));

    // A failed read keeps every flag and shows why.
    service.refreshHelperStatus();
    answerStatus(HelperError(HelperError::Case::connectionFailed));
    EXPECT_TRUE(service.isHelperRunning() && service.isHelperProtectionEnabled() && service.helperDNSEnforcementActive());
    EXPECT_EQ(service.helperIssues(), QStringList({"Failed to connect to helper"}));
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Failed to get helper status: Failed to connect to helper"));
    EXPECT_EQ(events.sent.size(), 2);

    // No socket file: no request, the flags drop, and the change is reported.
    createSocketFile(false);
    // The missing file is handled within the call, so there is no completion to answer and the
    // flags can be checked at once.
    service.refreshHelperStatus();
    EXPECT_TRUE(channel.statusRequests.empty());
    EXPECT_FALSE(service.isHelperRunning() || service.isHelperProtectionEnabled() ||
                 service.helperDNSEnforcementActive() || service.helperFirewallActive());
    EXPECT_EQ(service.helperIssues(), QStringList({"Helper daemon not running"}));
    EXPECT_EQ(events.sent.last(), "dev-12345678 protection_off protection_disabled");
    EXPECT_EQ(service.currentProtectionHint().tunnelState, "down");
    EXPECT_EQ(service.currentProtectionHint().isProtected, false);
}

TEST_F(HelperSyncTest, WithoutADeviceIdNothingIsRecordedAndAGoneStateFallsBackToTheSharedOne)
{
    // An empty device ID, with the rest of the enrolment in place.
    auto state = enrolledState(endpoint, std::nullopt, QString());
    start(*state);
    service.refreshHelperStatus(); // no socket file
    EXPECT_EQ(service.currentProtectionHint().isProtected, std::nullopt);

    state.reset();
    // Silent because it is the first observation. Had the refresh above recorded "off", this would
    // have sent protection_on.
    service.reportProtectionTransitionIfNeeded(true);
    service.reportProtectionTransitionIfNeeded(false);
    EXPECT_EQ(events.sent, QStringList({"shared-device protection_off protection_disabled"}));
}

TEST_F(HelperSyncTest, SystemDNSIsConfiguredThroughTheManagerAndItsFlagsCopiedAfterThreeTenths)
{
    auto state = enrolledState();
    start(*state);
    store.enabledByUser = true;
    service.configureSystemDNS();
    // Only the scheme and host of the endpoint are logged, without its path.
    EXPECT_EQ(diagnostics.lines().value(0),
              "BackgroundService: Configuring system DNS with endpoint: https://family.dns.velquist.example");
    timers.advance(0.1); // the save
    EXPECT_TRUE(diagnostics.contains("BackgroundService: System DNS configured successfully"));
    // The save has succeeded, but the service's own flag is a copy that is taken 0.3 s later.
    EXPECT_FALSE(service.isDNSExtensionEnabled());
    timers.advance(0.3);
    EXPECT_TRUE(service.isDNSExtensionConfigured());
    EXPECT_TRUE(service.isDNSExtensionEnabled());

    // A reload slower than 0.3 s shows at the next refresh.
    store.enabledByUser = false;
    store.saved->isEnabled = false;
    // Counting from the first refresh: its copy at 0.3 s still reads the old value, and the load
    // ends at 0.5 s. The second refresh starts at 0.6 s, and its copy at 0.9 s reads what the
    // first load brought, although its own load would end only at 1.1 s.
    store.loadDelay = 0.5;
    service.refreshDNSExtensionStatus();
    timers.advance(0.3);
    EXPECT_TRUE(service.isDNSExtensionEnabled());
    timers.advance(0.3);
    service.refreshDNSExtensionStatus();
    timers.advance(0.3);
    EXPECT_FALSE(service.isDNSExtensionEnabled());

    // A refused save is logged by the re-apply of the verification tick.
    store.saveError = PlatformError{dnsSettingsErrorDomain, 4, "cannot be removed"};
    // With no saved configuration left, the verification has something to apply again and so
    // reaches the refused save.
    store.saved.reset();
    // A short load again, so that the single second advanced below covers the load and the save.
    store.loadDelay = 0.1;
    diagnostics.clear();
    service.performImmediateDoHVerification();
    timers.advance(1);
    // The logged reason is the manager's wording for the error, not the platform's own text
    // "cannot be removed".
    EXPECT_TRUE(diagnostics.contains(
        "BackgroundService: Failed to reapply system DNS: System restriction: Configuration cannot be modified"));
    EXPECT_FALSE(diagnostics.anyContains("tok123"));
}

TEST_F(HelperSyncTest, NotEnrolledSyncAndConfigurationLogWhyAndTheTickStillReadsTheStatus)
{
    // The record must go before makeState, so that the state starts without an enrolment.
    defaults.remove(AppState::deviceInfoKey);
    auto state = makeState();
    createSocketFile(true);
    start(*state);
    service.syncSettingsWithHelper();
    service.configureSystemDNS();
    EXPECT_EQ(diagnostics.lines(), QStringList({"BackgroundService: Cannot sync - device not enrolled",
                                                "BackgroundService: Cannot configure system DNS - device not enrolled"}));
    helperTick();
    // The tick depends on the socket file and not on enrolment: it asks for the status but has
    // nothing to synchronise.
    EXPECT_EQ(channel.statusRequests.size(), 1u);
}
