// The system DNS-over-HTTPS settings over a scripted platform manager, on manual time.
#include "Fakes.h"
#include "FakeDNSSettingsStore.h"
#include "protection/DNSSettingsManager.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

// Drives DNSSettingsManager through loading, saving and re-applying the system DNS setting, and
// checks its published state, its errors and its log lines. A fake store answers load and save
// calls after delays measured on a manual clock, so time passes only when a test advances it.
// State changes are queued as well, so a test first advances the timers and then runs the Qt event
// queue before it reads the manager. The last test swaps the fake for the platform's own store and
// waits in real time.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The last path segment is a marker. Log lines may name the scheme and host, and the tests search
// the captured diagnostics for the marker to show that the path stays out of them.
const QString endpoint = QStringLiteral("https://family.dns.velquist.example/dns-query/secret-token");

// Leaves overHTTPS at its default; the load test switches it off by hand for the other kind of
// configuration.
DNSSettingsConfiguration savedDoH(const QString &url, bool enabled)
{
    DNSSettingsConfiguration configuration;
    configuration.serverURL = url;
    configuration.isEnabled = enabled;
    return configuration;
}

// The state a user interface would see, compared as one value, so that a flag which disagrees with
// the status message fails the same check.
struct Published {
    bool isConfigured;
    bool isEnabled;
    bool needsUserActivation;
    QString statusMessage;
    bool operator==(const Published &) const = default;
};

// GoogleTest finds this operator through the type's own namespace and prints both sides of a
// failed comparison with it. The flags appear as 0 or 1 in the order of declaration.
std::ostream &operator<<(std::ostream &out, const Published &p)
{
    return out << "{" << p.isConfigured << ", " << p.isEnabled << ", " << p.needsUserActivation << ", "
               << p.statusMessage.toStdString() << "}";
}

class DNSSettingsManagerTest : public ::testing::Test {
protected:
    // Creation starts a load on its own, so a test fills the store before the load delay has
    // passed: the fake reads its saved value and error when the timer fires, not when load is
    // called. A second call replaces the manager but keeps the store, the clock and the captured
    // diagnostics.
    DNSSettingsManager &makeManager()
    {
        manager = std::make_unique<DNSSettingsManager>(store, timers);
        return *manager;
    }

    Published published() const
    {
        return {manager->isConfigured(), manager->isEnabled(), manager->needsUserActivation(), manager->statusMessage()};
    }

    // Lets the platform's calls finish and the queued state changes land.
    void settle(double seconds = 1.0)
    {
        timers.advance(seconds);
        QCoreApplication::processEvents();
    }

    // The completion's outcome: empty text for success, else the error's description.
    std::optional<QString> configure(const QString &url)
    {
        // Stays without a value if the completion never ran, which differs from the empty text of
        // a success. The completion writes to this local, so the helper suits only calls that
        // complete before configureDNS returns. Tests whose save takes time keep their own outcome
        // variable alive while they settle.
        std::optional<QString> outcome;
        manager->configureDNS(url, [&](const std::optional<DNSSettingsError> &error) {
            outcome = error ? error->description() : QString();
        });
        return outcome;
    }

    // The order of declaration matters: the timer factory takes the clock's address, the store
    // takes the timers, and the manager is built on both. Destruction runs in reverse, so the
    // manager goes first.
    ManualClock clock;
    ManualTimerFactory timers{&clock};
    FakeDNSSettingsStore store{timers};
    DiagnosticsCapture diagnostics;
    std::unique_ptr<DNSSettingsManager> manager;
};

} // namespace

TEST_F(DNSSettingsManagerTest, LoadsPublishTheSavedStateAndNameOnlyTheEndpointsHost)
{
    struct Case {
        const char *name;
        std::optional<DNSSettingsConfiguration> saved;
        std::optional<PlatformError> loadError;
        Published expected;
        QString currentEndpoint;
        QString line;
    };
    // Enabled but not over HTTPS: it still counts as configured and active, yet there is no server
    // URL to report, so the current endpoint is expected to be empty.
    DNSSettingsConfiguration otherKind;
    otherKind.overHTTPS = false;
    otherKind.isEnabled = true;
    const std::vector<Case> cases{
        {"nothing saved", std::nullopt, std::nullopt, {false, false, false, "Not configured"}, "",
         "[DNSSettings] No DNS configuration found"},
        {"saved and enabled", savedDoH(endpoint, true), std::nullopt, {true, true, false, "DNS protection active"},
         endpoint, "[DNSSettings] Loaded existing config - URL: https://family.dns.velquist.example, enabled: true"},
        {"saved, not enabled", savedDoH(endpoint, false), std::nullopt,
         {true, false, true, "Enable in System Settings"}, endpoint,
         "[DNSSettings] DNS configured but NOT enabled - user must enable in System Settings > Network > DNS"},
        {"saved, not over HTTPS", otherKind, std::nullopt, {true, true, false, "DNS protection active"}, "", ""},
        // A failed load leaves the activation flag of the last load.
        {"load failed", savedDoH(endpoint, false), PlatformError{"NSCocoaErrorDomain", 3, "The store is locked"},
         {false, false, true, "Not configured"}, "", "[DNSSettings] Failed to load DNS settings: The store is locked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.saved = c.saved;
        store.loadError.reset();
        makeManager();
        // The load of creation is still waiting on the manual clock, so the defaults show here
        // whatever the store holds.
        EXPECT_EQ(published(), (Published{false, false, false, "Not configured"}));
        // The failure needs an earlier success to show what it keeps. The first load finds a saved
        // setting that is not enabled and raises needsUserActivation; the second fails, clears
        // isConfigured and leaves that flag true. The error must be in the store before the second
        // load's timer fires.
        if (c.loadError) {
            settle(); // the saved, not enabled configuration first
            store.loadError = c.loadError;
            manager->loadCurrentConfiguration();
        }
        // Drops the lines of creation and of the first load, so a match below comes from the load
        // under test.
        diagnostics.clear();
        settle();
        EXPECT_EQ(published(), c.expected);
        if (!c.loadError) {
            EXPECT_EQ(manager->currentEndpoint(), c.currentEndpoint);
        }
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(diagnostics.contains(c.line)) << diagnostics.lines().join('\n').toStdString();
        }
        EXPECT_FALSE(diagnostics.anyContains("secret-token"));
    }
}

TEST_F(DNSSettingsManagerTest, EndpointsThatAreNotHttpsAreRefusedAtOnceAndNothingIsSaved)
{
    makeManager();
    // Finishes the load of creation first, so that its "Not configured" cannot land among the
    // statuses read in the loop.
    settle();
    struct Case {
        QString url;
        QString description;
        QString status;
    };
    // An empty text has its own description and status. The others fail as URLs, including one
    // with capitals in its scheme: the https prefix is matched by case.
    for (const Case &c : {
             Case{"", "Invalid DNS endpoint: Endpoint URL is empty", "Configuration failed"},
             Case{"http://family.dns.velquist.example/dns-query", "Invalid DNS endpoint: Invalid HTTPS URL",
                  "Invalid endpoint URL"},
             Case{"HTTPS://family.dns.velquist.example/dns-query", "Invalid DNS endpoint: Invalid HTTPS URL",
                  "Invalid endpoint URL"},
             Case{"https://exa mple.com:99999/", "Invalid DNS endpoint: Invalid HTTPS URL", "Invalid endpoint URL"},
         }) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(configure(c.url), c.description); // completed before the call returned
        // The completion has already run, but the status change is still queued. Time is not
        // advanced, which shows that a refusal waits for no timer.
        QCoreApplication::processEvents();
        EXPECT_EQ(manager->statusMessage(), c.status);
        EXPECT_EQ(manager->errorMessage(), c.description);
    }
    // The fake records a save only when its 0.1 s delay ends. Without this second of manual time
    // the list would be empty even if a save had been started.
    settle();
    EXPECT_TRUE(store.saves.empty());
}

TEST_F(DNSSettingsManagerTest, SaveRefusalsMapOntoTheSettingsErrors)
{
    struct Case {
        std::optional<PlatformError> platform;
        QString description;
    };
    // Domain and code decide together. Codes 2 and 4 of the DNS settings domain have texts of
    // their own, code 1 falls through to the general text, and code 2 from another domain does so
    // too.
    for (const Case &c : {
             Case{PlatformError{dnsSettingsErrorDomain, 2, "disabled"},
                  "DNS configuration was disabled. Please enable it in System Settings > Network > DNS"},
             Case{PlatformError{dnsSettingsErrorDomain, 4, "cannot be removed"},
                  "System restriction: Configuration cannot be modified"},
             Case{PlatformError{dnsSettingsErrorDomain, 1, "The configuration is invalid"},
                  "Failed to save DNS settings: The configuration is invalid"},
             Case{PlatformError{"NSOSStatusErrorDomain", 2, "Access denied"}, "Failed to save DNS settings: Access denied"},
         }) {
        SCOPED_TRACE(c.description.toStdString());
        // Starts from a loaded, enabled setting, so that isConfigured is true beforehand and the
        // check below sees the failed save turn it off.
        store.saved = savedDoH(endpoint, true);
        makeManager();
        settle();
        store.saveError = c.platform;
        std::optional<QString> outcome;
        manager->configureDNS(endpoint, [&](const std::optional<DNSSettingsError> &error) {
            outcome = error ? error->description() : QString();
        });
        settle();
        EXPECT_EQ(outcome, c.description);
        EXPECT_EQ(manager->errorMessage(), c.description);
        EXPECT_EQ(manager->statusMessage(), "Configuration failed");
        EXPECT_FALSE(manager->isConfigured());
        // The log keeps the platform's own wording, even where the user is shown a mapped text.
        EXPECT_TRUE(diagnostics.contains("[DNSSettings] Failed to save DNS settings: " + c.platform->description));
    }
}

TEST_F(DNSSettingsManagerTest, ASavedSettingNeedsTheUsersActivationHalfASecondLater)
{
    // The fake overwrites isEnabled with enabledByUser on a successful save, just as the system
    // leaves that switch to the user. What the manager asked for does not decide the final state.
    for (bool enabledByUser : {false, true}) {
        SCOPED_TRACE(enabledByUser);
        store.saved.reset();
        store.enabledByUser = enabledByUser;
        makeManager();
        settle();
        std::optional<QString> outcome;
        manager->configureDNS(endpoint, [&](const std::optional<DNSSettingsError> &error) {
            outcome = error ? error->description() : QString();
            // Completed before the half-second check.
            EXPECT_EQ(manager->statusMessage(), "Not configured");
        });
        // Long enough for the 0.1 s save, too short for the check half a second after it. The
        // endpoint is already known here while activation is still undecided.
        settle(0.2);
        EXPECT_EQ(outcome, "");
        EXPECT_TRUE(manager->isConfigured());
        EXPECT_EQ(manager->currentEndpoint(), endpoint);
        ASSERT_EQ(store.saves.size(), 1u);
        EXPECT_EQ(store.saves[0].serverURL, endpoint);
        EXPECT_TRUE(store.saves[0].connectOnAnyInterface);
        // Brings the total to 0.6 s since configureDNS: 0.1 s for the save and half a second after
        // it.
        settle(0.4);
        EXPECT_EQ(published(), enabledByUser ? (Published{true, true, false, "DNS protection active"})
                                             : (Published{true, false, true, "Enable in System Settings"}));
        EXPECT_EQ(diagnostics.contains(
                      "[DNSSettings] DNS saved but needs user activation in System Settings > Network > DNS"),
                  !enabledByUser);
        EXPECT_TRUE(diagnostics.contains("[DNSSettings] Configuring DoH with endpoint: https://family.dns.velquist.example"));
        EXPECT_FALSE(diagnostics.anyContains("secret-token"));
        // The second round expects the activation line to be absent and exactly one save, so the
        // traces of the first round have to go.
        diagnostics.clear();
        store.saves.clear();
    }
}

TEST_F(DNSSettingsManagerTest, ReapplyDecidesOnTheStateHalfASecondAfterTheReload)
{
    struct Case {
        const char *name;
        std::optional<DNSSettingsConfiguration> saved;
        double loadDelay;
        QString line;
        size_t saves;
        QString status;
    };
    // A save happens only when the setting is missing or names another endpoint. One that the user
    // switched off is left alone and still completes without an error. In the "another endpoint"
    // row the saved setting starts enabled, but the fake stores the new one with enabledByUser
    // false, hence the request to enable it.
    const std::vector<Case> cases{
        {"valid and enabled", savedDoH(endpoint, true), 0.1, "[DNSSettings] Configuration is valid and enabled", 0,
         "DNS protection active"},
        {"disabled by the user", savedDoH(endpoint, false), 0.1, "[DNSSettings] Configuration exists but disabled by user",
         0, "DNS disabled in System Settings"},
        {"another endpoint", savedDoH("https://other.example/dns-query", true), 0.1,
         "[DNSSettings] Configuration needs update, re-applying", 1, "Enable in System Settings"},
        {"nothing saved", std::nullopt, 0.1, "[DNSSettings] Configuration needs update, re-applying", 1,
         "Enable in System Settings"},
        // The reload is still under way at the decision: the state of creation decides.
        {"slow reload", savedDoH(endpoint, true), 0.7, "[DNSSettings] Configuration needs update, re-applying", 1,
         "Enable in System Settings"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.saved = c.saved;
        store.loadDelay = c.loadDelay;
        store.enabledByUser = false;
        store.saves.clear();
        makeManager();
        // The slow case must not settle here: a full second would outlast its 0.7 s load.
        // Unsettled, the decision at 0.5 s still sees nothing configured and saves again, although
        // the store holds a matching setting.
        if (c.loadDelay < 0.5)
            settle();
        diagnostics.clear();
        std::optional<QString> outcome;
        manager->reapplyConfigurationIfNeeded(endpoint, [&](const std::optional<DNSSettingsError> &error) {
            outcome = error ? error->description() : QString();
        });
        // The first step reaches the decision and delivers its queued changes. The second leaves
        // room for a save, the check after it and the slow loads.
        settle(0.5);
        settle(2.0);
        EXPECT_EQ(outcome, "");
        EXPECT_TRUE(diagnostics.contains(c.line)) << diagnostics.lines().join('\n').toStdString();
        EXPECT_EQ(store.saves.size(), c.saves);
        EXPECT_EQ(manager->statusMessage(), c.status);
    }
}

// The platform keeps the server URL as it was given: an endpoint with capitals or escapes compares
// equal to its own saved configuration and is not saved again at every re-apply.
TEST_F(DNSSettingsManagerTest, TheSavedEndpointIsComparedAsWritten)
{
    // A URL parser that normalises would lower-case this host and could turn %7E into a tilde.
    // Comparing such a form with the saved text would find a difference each time.
    const QString written = QStringLiteral("https://Family.DNS.Velquist.example/dns-query/%7Esecret-token");
    store.saved = savedDoH(written, true);
    makeManager();
    settle();
    EXPECT_TRUE(diagnostics.contains("[DNSSettings] Loaded existing config - URL: https://Family.DNS.Velquist.example, "
                                     "enabled: true"))
        << diagnostics.lines().join('\n').toStdString();
    for (int round = 0; round < 3; ++round) {
        diagnostics.clear();
        std::optional<QString> outcome;
        manager->reapplyConfigurationIfNeeded(written, [&](const std::optional<DNSSettingsError> &error) {
            outcome = error ? error->description() : QString();
        });
        settle(0.5);
        EXPECT_EQ(outcome, "");
        EXPECT_TRUE(diagnostics.contains("[DNSSettings] Configuration is valid and enabled"))
            << diagnostics.lines().join('\n').toStdString();
    }
    // A save started in one round would reach this list 0.1 s later, during the next round. For
    // the last round the log line is the evidence.
    EXPECT_TRUE(store.saves.empty());
}

TEST_F(DNSSettingsManagerTest, ThisPlatformsManagerFindsNothingAndRefusesEverySave)
{
    DNSSettingsManager production(DNSSettingsStore::production(), timers);
    std::optional<QString> outcome;
    // The production store does not run on the manual timers, so the test spins the real event
    // loop, for five seconds at most. Waiting for the load first keeps its result from landing
    // after the refused save.
    ASSERT_TRUE(QTest::qWaitFor([&] { return diagnostics.contains("[DNSSettings] No DNS configuration found"); }, 5000));
    production.configureDNS(endpoint, [&](const std::optional<DNSSettingsError> &error) {
        // A failed ASSERT leaves only this lambda. The outcome then stays unset and the wait below
        // fails the test.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->which(), DNSSettingsError::Case::saveFailed);
        outcome = error->description();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
    // Only the prefix is fixed; the rest is the platform's own wording.
    EXPECT_TRUE(outcome->startsWith("Failed to save DNS settings: "));
    EXPECT_EQ(production.statusMessage(), "Configuration failed");
    EXPECT_FALSE(production.isConfigured());
}
