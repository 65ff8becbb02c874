/*
 * Drives an AppState against a local test service and checks its heartbeats, its device status and
 * its DNS verification. Timers move only when a test advances them, while requests are real, so a
 * test advances the timers, waits for a diagnostics line and then counts the recorded requests.
 * Where nothing should happen there is no line to wait for, and settle gives a stray request time
 * to show up. Verification reads the resolvers from a fake process runner and the settings flag
 * from a fake set of services.
 */
#include "FlowTestFixture.h"

#include <QSignalSpy>

namespace {

const QByteArray heartbeatPath = "/api/v1/devices/heartbeat";
const QByteArray statusPath = "/api/v1/devices/me";
const QString manualWarning = "DNS protection requires manual configuration. See instructions below.";

class StatusFlow : public FlowTest {
protected:
    void resolversPrint(const QByteArray &output)
    {
        processes.setHandler([output](const QString &, const QStringList &) { return FakeProcessRunner::output(output); });
    }

    // Runs one verification and waits for its line.
    void verify(AppState &state)
    {
        // Lines of an earlier verification would satisfy the wait below at once. The text waited
        // for is a prefix shared by the "Valid", "Invalid" and "failed" lines, so either outcome
        // ends the wait.
        diagnostics.clear();
        state.verifyDoHSettings();
        ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[AppState] DoH verification"); }));
    }

    bool waitForHeartbeats(size_t count)
    {
        // The count covers the lines since the last clear and must match exactly, so one heartbeat
        // too many makes the wait fail as well.
        return waitFor([&] { return diagnostics.lines().count("[AppState] Heartbeat sent successfully") == qsizetype(count); });
    }
};

TEST_F(StatusFlow, TwoShowingsWithinAMinuteSendTwoHeartbeatsAndKeepOneTimer)
{
    auto state = makeEnrolledState();
    state->startHeartbeat();
    timers.advance(30);
    // Starting again sends at once and replaces the running timer. Had the first timer stayed, it
    // would fire 30 seconds from here, and activeIntervals would list 60.0 twice.
    state->startHeartbeat();
    ASSERT_TRUE(waitForHeartbeats(2));
    EXPECT_EQ(requestsTo(heartbeatPath).size(), 2u);
    EXPECT_EQ(timers.activeIntervals(), std::vector<double>{60.0});

    // The rhythm restarted with the second showing: 59 seconds later nothing, at 60 one more.
    timers.advance(59);
    settle(100);
    EXPECT_EQ(requestsTo(heartbeatPath).size(), 2u);
    timers.advance(1);
    ASSERT_TRUE(waitForHeartbeats(3));
    // Unsigned, and the body names the device.
    const auto sent = requestsTo(heartbeatPath);
    EXPECT_TRUE(sent.back().header("X-VQ-Signature").isEmpty());
    EXPECT_TRUE(sent.back().body.contains(state->deviceID().toUtf8()));

    state->stopHeartbeat();
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
    // 120 seconds would be two beats of a timer that was still running.
    timers.advance(120);
    settle(100);
    EXPECT_EQ(requestsTo(heartbeatPath).size(), 3u);
}

TEST_F(StatusFlow, HeartbeatFailureOnlyLogsAndNoDeviceIdSendsNothing)
{
    auto state = makeEnrolledState();
    server.script("POST", heartbeatPath, scriptedReply(404, R"({"error":"unknown_device"})"));
    state->startHeartbeat();
    ASSERT_TRUE(waitFor([&] { return diagnostics.contains("[AppState] Heartbeat failed: NetworkError.serverError(404)"); }));

    // With the stored device info gone, a newly made state has an empty device ID. Both calls
    // below must then return without a request or a log line; the one recorded heartbeat is the
    // failed one from above.
    defaults->remove(AppState::deviceInfoKey);
    auto fresh = makeState();
    ASSERT_EQ(fresh->deviceID(), "");
    diagnostics.clear();
    fresh->startHeartbeat();
    fresh->refreshDeviceStatus();
    settle(100);
    EXPECT_TRUE(diagnostics.lines().isEmpty());
    EXPECT_EQ(requestsTo(heartbeatPath).size(), 1u);
    EXPECT_TRUE(requestsTo(statusPath).empty());
}

TEST_F(StatusFlow, DeviceStatusIsPublishedAndKeptOnFailure)
{
    auto state = makeEnrolledState();
    QSignalSpy spy(state.get(), &AppState::deviceStatusChanged);
    state->refreshDeviceStatus();
    ASSERT_TRUE(waitFor([&] { return spy.count() == 1; }));
    ASSERT_TRUE(state->deviceStatus());
    EXPECT_EQ(state->deviceStatus()->deviceId, state->deviceID());
    EXPECT_EQ(state->deviceStatus()->deviceName, "Test Mac");
    EXPECT_EQ(state->deviceStatus()->dnsServer, "127.0.0.1");
    // A copy, so the comparison in the loop does not depend on what the state does with its own
    // value.
    const DeviceStatus held = *state->deviceStatus();

    struct Case {
        const char *name;
        devservice::Reply reply;
        QString logged;
    };
    // Each row is a different way to fail: a server error without a JSON error body, three replies
    // that do not decode, and an error body whose texts hold a line break and U+202E, both of
    // which must be logged as escapes.
    const std::vector<Case> cases = {
        {"server error", scriptedReply(503, "<html>busy</html>"), "NetworkError.serverError(503)"},
        {"flag of the wrong type", scriptedReply(200, R"({"device_id":"d","device_name":"n","is_protected":"yes"})"), "DecodingError"},
        {"name missing", scriptedReply(200, R"({"device_id":"d","is_protected":true})"), "DecodingError"},
        {"not JSON", scriptedReply(200, "<html></html>"), "DecodingError"},
        // The service's texts cannot end the line and forge another, nor reverse what follows.
        {"service texts", scriptedReply(400, R"({"error":"bad\n[AppState] Enrollment completed successfully","message":"x\u202ey"})"),
         R"(APIError(error: "bad\n[AppState] Enrollment completed successfully", message: "x\u{202e}y"))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics.clear();
        server.script("GET", statusPath, c.reply);
        state->refreshDeviceStatus();
        ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[AppState] Failed to get device status: " + c.logged); }))
            << diagnostics.lines().join('\n').toStdString();
        // Still the one signal from the successful refresh: a failure neither publishes anything
        // nor replaces the held status.
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(state->deviceStatus()->deviceName, held.deviceName);
        for (const QString &line : diagnostics.lines())
            EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QChar(0x202E))) << line.toStdString();
    }
}

TEST_F(StatusFlow, VerificationPublishesVerdictMessageWarningAndSettingsState)
{
    auto state = makeEnrolledState(); // endpoint on host 127.0.0.1
    struct Case {
        const char *name;
        QByteArray resolvers;
        bool clearEndpoint;
        bool settingsEnabled;
        bool valid;
        QString message;
        QString warning;
    };
    // The rows run in order on one state and build on each other: the third can only show the
    // warning being cleared because the second set it, and the last clears the enrollment for
    // good. The warning follows the verdict, not the settings flag: row three has the settings off
    // and no warning, row four has them on and a warning.
    const std::vector<Case> cases = {
        {"resolver is the endpoint host", "nameserver[0] : 127.0.0.1\n", false, true, true, "DNS configured correctly", ""},
        {"other resolvers", "nameserver[0] : 192.168.1.1\n", false, false, false, "DNS not configured for Velquist", manualWarning},
        {"valid again clears the warning", "nameserver[0] : 127.0.0.1\n", false, false, true, "DNS configured correctly", ""},
        {"no endpoint", "nameserver[0] : 127.0.0.1\n", true, true, false, "No DoH endpoint configured", manualWarning},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resolversPrint(c.resolvers);
        services.dnsSettingsEnabled = c.settingsEnabled;
        if (c.clearEndpoint) {
            state->clearEnrollment();
        }
        verify(*state);
        EXPECT_EQ(state->isDoHValid(), c.valid);
        EXPECT_EQ(state->dohVerificationMessage(), c.message);
        EXPECT_EQ(state->dohConfigWarning(), c.warning);
        EXPECT_EQ(state->isDNSSettingsActive(), c.settingsEnabled);
        EXPECT_TRUE(diagnostics.contains(QString("[AppState] DoH verification: ") + (c.valid ? "Valid" : "Invalid")));
    }
}

TEST_F(StatusFlow, FailedVerificationIsInvalidKeepsTheWarningAndStillReadsTheSettings)
{
    auto state = makeEnrolledState();
    resolversPrint("nameserver[0] : 10.0.0.1\n");
    // This first run only sets the warning, so that the failing run below has something to keep.
    verify(*state);
    ASSERT_EQ(state->dohConfigWarning(), manualWarning);

    processes.setHandler([](const QString &, const QStringList &) { return FakeProcessRunner::notStarted("No such file or directory"); });
    services.dnsSettingsEnabled = true;
    verify(*state);
    EXPECT_FALSE(state->isDoHValid());
    EXPECT_EQ(state->dohVerificationMessage(), "Verification failed: No such file or directory");
    EXPECT_TRUE(diagnostics.contains("[AppState] DoH verification failed: No such file or directory"));
    EXPECT_EQ(state->dohConfigWarning(), manualWarning);
    EXPECT_TRUE(state->isDNSSettingsActive());
}

TEST_F(StatusFlow, ClearingTheEnrollmentStopsTheTimersAndKeepsTheLastVerificationShown)
{
    auto state = makeEnrolledState();
    resolversPrint("nameserver[0] : 127.0.0.1\n");
    services.dnsSettingsEnabled = true;
    verify(*state);
    ASSERT_TRUE(state->isDoHValid());
    state->startHeartbeat();
    ASSERT_TRUE(waitForHeartbeats(1));
    // Drops the verification and heartbeat lines, since the list of lines is compared as a whole
    // below.
    diagnostics.clear();

    state->clearEnrollment();

    EXPECT_EQ(timers.activeRepeatingCount(), 0);
    EXPECT_FALSE(state->isPollingEnrollment());
    EXPECT_EQ(diagnostics.lines(), (QStringList{"[AppState] Stopped enrollment polling", "[AppState] Enrollment cleared"}));
    // Clearing resets the verdict but leaves the message and the settings flag as the last
    // verification set them, so isDoHValid and the message no longer agree here.
    EXPECT_FALSE(state->isDoHValid());
    EXPECT_EQ(state->dohVerificationMessage(), "DNS configured correctly");
    EXPECT_TRUE(state->isDNSSettingsActive());
    timers.advance(120);
    settle(100);
    EXPECT_EQ(requestsTo(heartbeatPath).size(), 1u);
}

} // namespace
