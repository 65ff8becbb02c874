/*
 * Exercises the enrollment that AppState keeps in defaults: what it loads when built, what a save
 * writes, and what clearing takes away. A state reads its record during construction, so a test
 * that needs one stores it before calling makeState(); a second state over the same defaults plays
 * the part of a restart. The fixture passes one ForwardLog as both feed and notification cleaner,
 * and DiagnosticsCapture collects the log lines that the tests compare.
 */
#include "StateEnvironment.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

struct AppStateTestAccess {
    static void save(AppState &state, const StoredDeviceInfo &info) { state.saveDeviceInfo(info); }
};

namespace {

// Carries the optional keys as well as the required ones, with values that can't be mistaken for
// initial ones: "pending" instead of "legacy", and an API host unlike the two DNS hosts.
const QByteArray fullRecord = R"({"device_id":"3F2A9C71-0B44-4D1E-A6B0-5C8E2D7F9A10","device_name":"Kids Mac",)"
                              R"("enrolled_at":"2025-03-01T08:30:00Z","doh_endpoint":"https://dns.velquist.example/dns-query/tok",)"
                              R"("doh_base_url":"https://filter.velquist.example","api_base_url":"https://api2.velquist.example/api/v1",)"
                              R"("upgrade_state":"pending","doh_token":"tok"})";

// Records the order in which the state reaches the services built after it.
struct ForwardLog : NoticeFeedControl, NotificationCleaner {
    // One list serves both interfaces, so a test can check the order between a feed call and a
    // notification call.
    std::vector<QString> calls;
    void start() override { calls.push_back("feed.start"); }
    void stop() override { calls.push_back("feed.stop"); }
    void pollSoon() override { calls.push_back("feed.pollSoon"); }
    void reset() override { calls.push_back("feed.reset"); }
    void removeAllNotifications() override { calls.push_back("notifications.removeAll"); }
};

class AppStateTest : public ::testing::Test, protected StateEnvironment {
protected:
    // Hides the base function of the same name, hence the qualified call inside. Both forwards
    // point at a fixture member, which outlives the state that a test holds in a local variable.
    std::unique_ptr<AppState> makeState()
    {
        AppStateForwards forwards;
        forwards.noticeFeed = &forwardLog;
        forwards.notifications = &forwardLog;
        return StateEnvironment::makeState(forwards);
    }

    ForwardLog forwardLog;
    DiagnosticsCapture diagnostics;
};

TEST_F(AppStateTest, FreshStateHasInitialValues)
{
    auto state = makeState();
    EXPECT_FALSE(state->isEnrolled());
    EXPECT_FALSE(state->deviceInfo());
    EXPECT_EQ(state->deviceID(), "");
    EXPECT_EQ(state->upgradeState(), "legacy");
    EXPECT_FALSE(state->errorMessage());
    EXPECT_FALSE(state->enrollmentCode());
    EXPECT_FALSE(state->lastCheckinTime());
    EXPECT_TRUE(diagnostics.lines().isEmpty());
}

TEST_F(AppStateTest, LoadsFullRecordAndReappliesApiOverride)
{
    defaults.set(AppState::deviceInfoKey, fullRecord);
    auto state = makeState();

    ASSERT_TRUE(state->isEnrolled());
    ASSERT_TRUE(state->deviceInfo());
    EXPECT_EQ(state->deviceInfo()->dohToken, "tok");
    EXPECT_EQ(state->deviceInfo()->enrolledAt, QDateTime(QDate(2025, 3, 1), QTime(8, 30), Qt::UTC));
    EXPECT_EQ(state->deviceID(), "3F2A9C71-0B44-4D1E-A6B0-5C8E2D7F9A10");
    EXPECT_EQ(state->dohEndpoint(), "https://dns.velquist.example/dns-query/tok");
    EXPECT_EQ(state->dohBaseUrl(), "https://filter.velquist.example");
    EXPECT_EQ(state->apiBaseUrl(), "https://api2.velquist.example/api/v1");
    EXPECT_EQ(state->upgradeState(), "pending");
    // Loading has a side effect: the record's API address is copied to the override key.
    EXPECT_EQ(defaults.string(NetworkService::apiURLKey), "https://api2.velquist.example/api/v1");
    EXPECT_TRUE(diagnostics.contains("[AppState] Loaded stored device: 3F2A9C71..."));
    // "0B44" is the second group of the device id; the log may show only the first eight
    // characters, "3F2A9C71".
    EXPECT_FALSE(diagnostics.anyContains("0B44"));
    // What the views see of the record: everything but the DNS token.
    const QVariantMap seen = state->property("deviceInfo").toMap();
    EXPECT_EQ(seen.value("device_name"), "Kids Mac");
    EXPECT_FALSE(seen.contains("doh_token"));
}

// An absent api_base_url and an empty one count the same: neither may create the override key.
TEST_F(AppStateTest, RecordWithoutOptionalKeysOrWithEmptyApiUrlWritesNoOverride)
{
    for (const QByteArray &record :
         {QByteArray(R"({"device_id":"dev-1","device_name":"Mac","enrolled_at":"2025-03-01T08:30:00Z"})"),
          QByteArray(R"({"device_id":"dev-1","device_name":"Mac","enrolled_at":"2025-03-01T08:30:00Z","api_base_url":""})")}) {
        SCOPED_TRACE(record.toStdString());
        defaults.set(AppState::deviceInfoKey, record);
        auto state = makeState();
        EXPECT_TRUE(state->isEnrolled());
        EXPECT_EQ(state->upgradeState(), "legacy");
        EXPECT_EQ(state->dohEndpoint(), "");
        EXPECT_EQ(state->dohBaseUrl(), "");
        EXPECT_EQ(state->apiBaseUrl(), "");
        EXPECT_FALSE(defaults.contains(NetworkService::apiURLKey));
        // A device id shorter than 8 characters is shown whole.
        EXPECT_TRUE(diagnostics.contains("[AppState] Loaded stored device: dev-1..."));
    }
}

// One record isn't JSON, the other is valid JSON without the required enrolled_at. Both end the
// same way: one log line, no enrollment, and the stored bytes left as they were.
TEST_F(AppStateTest, UnreadableRecordLeavesDeviceUnenrolledAndTheValueInPlace)
{
    const QByteArray missingDate = R"({"device_id":"dev-1","device_name":"Mac"})";
    for (const QByteArray &record : {QByteArray("{not json"), missingDate}) {
        SCOPED_TRACE(record.toStdString());
        diagnostics.clear();
        defaults.set(AppState::deviceInfoKey, record);
        auto state = makeState();
        EXPECT_FALSE(state->isEnrolled());
        EXPECT_EQ(state->deviceID(), "");
        EXPECT_EQ(defaults.data(AppState::deviceInfoKey), record);
        // Stops the test here if the log is empty, as first() needs at least one line. The log is
        // cleared in each round, so the count covers this record alone.
        ASSERT_EQ(diagnostics.lines().size(), 1);
        EXPECT_TRUE(diagnostics.lines().first().startsWith("[AppState] Failed to load stored device info: "));
    }
}

TEST_F(AppStateTest, SaveNotifiesEveryTimeAndSurvivesANewInstance)
{
    auto state = makeState();
    QSignalSpy enrolledSpy(state.get(), &AppState::isEnrolledChanged);
    // Filled by position: id, name, date and DNS endpoint. The other four are optional and unset,
    // and the check for "null" below shows that they are left out of the JSON.
    StoredDeviceInfo info{"ABCDEFGH-1234", "Kids Mac", QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC),
                          "https://dns.velquist.example/dns-query", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt};
    AppStateTestAccess::save(*state, info);
    AppStateTestAccess::save(*state, info);

    EXPECT_EQ(enrolledSpy.count(), 2); // also when the value did not change
    EXPECT_TRUE(state->isEnrolled());
    EXPECT_EQ(diagnostics.lines().count("[AppState] Saved device info: ABCDEFGH..."), 2);

    const QByteArray stored = defaults.data(AppState::deviceInfoKey).value_or(QByteArray());
    EXPECT_TRUE(stored.contains(R"("enrolled_at":"2026-01-01T12:00:00Z")")) << stored.toStdString();
    EXPECT_FALSE(stored.contains("null"));

    // What this second state knows it must have read from defaults, so the save reached storage.
    auto reloaded = makeState();
    EXPECT_TRUE(reloaded->isEnrolled());
    EXPECT_EQ(reloaded->deviceID(), "ABCDEFGH-1234");
    EXPECT_EQ(reloaded->dohEndpoint(), "https://dns.velquist.example/dns-query");
    EXPECT_EQ(reloaded->deviceInfo()->enrolledAt, info.enrolledAt);
}

TEST_F(AppStateTest, ClearEnrollmentRemovesRecordOverrideAndSecretAndResetsFields)
{
    defaults.set(AppState::deviceInfoKey, fullRecord);
    ASSERT_TRUE(keychainService.setSecret(QByteArray(32, 'k')));
    // Building the state writes the API override, so its removal below is a real change. The spy
    // comes later and counts only the signal from clearing.
    auto state = makeState();
    state->setEnrollmentCode(QStringLiteral("ABC123"));
    state->setErrorMessage(QStringLiteral("kept"));
    QSignalSpy enrolledSpy(state.get(), &AppState::isEnrolledChanged);

    state->clearEnrollment();

    EXPECT_FALSE(defaults.contains(AppState::deviceInfoKey));
    EXPECT_FALSE(defaults.contains(NetworkService::apiURLKey));
    EXPECT_FALSE(keychainService.getSecret());
    // The whole list is compared: loading forwarded nothing, and clearing resets the feed before
    // it removes the notifications, with no separate stop.
    EXPECT_EQ(forwardLog.calls, (std::vector<QString>{"feed.reset", "notifications.removeAll"}));
    EXPECT_EQ(enrolledSpy.count(), 1);
    EXPECT_FALSE(state->isEnrolled());
    EXPECT_FALSE(state->deviceInfo());
    EXPECT_EQ(state->deviceID(), "");
    EXPECT_EQ(state->dohEndpoint(), "");
    EXPECT_EQ(state->dohBaseUrl(), "");
    EXPECT_EQ(state->apiBaseUrl(), "");
    EXPECT_EQ(state->upgradeState(), "legacy");
    EXPECT_FALSE(state->enrollmentCode());
    EXPECT_FALSE(state->enrollmentExpiresAt());
    // Clearing drops the enrollment code but leaves the error message alone.
    EXPECT_EQ(state->errorMessage(), "kept");
    EXPECT_TRUE(diagnostics.contains("[AppState] Enrollment cleared"));

    auto next = makeState();
    EXPECT_FALSE(next->isEnrolled());
}

TEST_F(AppStateTest, ClearEnrollmentWithoutForwardsStillRunsEveryStep)
{
    defaults.set(AppState::deviceInfoKey, fullRecord);
    // The base version is called directly, so forwardLog isn't attached; clearing must still reach
    // the record.
    auto state = StateEnvironment::makeState();
    state->clearEnrollment();
    EXPECT_FALSE(state->isEnrolled());
    EXPECT_FALSE(defaults.contains(AppState::deviceInfoKey));
}

// The host is looked for in the DNS endpoint, then the DNS base URL, then the API address. "not a
// url" yields no host, so the second row gives "base.example". In the last row none of the three
// is readable and the result is "Not configured": an override that is set but unreadable isn't
// replaced by the built-in default.
TEST_F(AppStateTest, DNSServerAddressFallsThroughToTheFirstReadableHost)
{
    struct Case {
        const char *endpoint;
        const char *baseUrl;
        const char *apiOverride; // empty: the built-in default
        QString expected;
    };
    const QString defaultHost = QUrl(NetworkService::defaultEnrollmentURL).host();
    const std::vector<Case> cases = {
        {"https://dns.one.example/dns-query/t", "https://base.example", "", "dns.one.example"},
        {"not a url", "https://base.example/path", "", "base.example"},
        {"", "::bad::", "https://api.other.example", "api.other.example"},
        {"", "", "", defaultHost},
        {"dns-query", "relative/path", "::", "Not configured"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint);
        // The closing brace is left off so that optional keys can be appended; an empty case value
        // leaves its key out. Values go in unescaped, so a new row must not contain a quote or a
        // backslash.
        QByteArray record = R"({"device_id":"d","device_name":"Mac","enrolled_at":"2025-03-01T08:30:00Z")";
        if (*c.endpoint)
            record += QByteArray(R"(,"doh_endpoint":")") + c.endpoint + '"';
        if (*c.baseUrl)
            record += QByteArray(R"(,"doh_base_url":")") + c.baseUrl + '"';
        record += '}';
        defaults.set(AppState::deviceInfoKey, record);
        // Defaults last through all the rows, so an override that a row doesn't use has to be
        // removed. Otherwise "api.other.example" from the third row would still answer in the
        // fourth, which expects the default host.
        if (*c.apiOverride)
            defaults.set(NetworkService::apiURLKey, QString::fromUtf8(c.apiOverride));
        else
            defaults.remove(NetworkService::apiURLKey);
        auto state = makeState();
        EXPECT_EQ(state->getDNSServerAddress(), c.expected);
    }
}

} // namespace
