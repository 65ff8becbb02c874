/*
 * Takes AppState through enrollment against a local service: starting it, publishing the code,
 * polling for the status and ending in success, expiry, time-out or an error. Poll ticks come from
 * a test timer moved by hand and local expiry from a test clock, while requests and replies really
 * travel, so tests wait for those with waitFor. Starting an enrollment replaces the device id with
 * the one in the reply, and the status path is built from it. That is why status replies can be
 * scripted only after the start has finished.
 */
#include "FlowTestFixture.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

using devservice::Reply;

namespace {

const QByteArray initPath = "/api/v1/enrollment/init";

Reply jsonReply(const QByteArray &body, int status = 200)
{
    return scriptedReply(status, body);
}

class EnrollmentFlow : public FlowTest {
protected:
    // Starts an enrollment and waits for its code.
    std::unique_ptr<AppState> startedEnrollment()
    {
        auto state = makeState();
        state->startEnrollment(QStringLiteral("Name Sent"));
        // Checked before any waiting, so loading has to be set within the call itself.
        EXPECT_TRUE(state->isLoading());
        EXPECT_TRUE(waitFor([&] { return state->isPollingEnrollment(); }));
        return state;
    }

    QByteArray statusPath(const AppState &state) const
    {
        // Uses the id the state holds at this moment, so it must not be called before the start
        // reply has replaced it.
        return "/api/v1/enrollment/status/" + state.deviceID().toUtf8();
    }

    // One tick of the poll timer and the arrival of its reply.
    void tickAndWaitForReply(const AppState &state)
    {
        const size_t before = requestsTo(statusPath(state)).size();
        // Remembering the number of lines keeps a status line of an earlier tick from passing for
        // this one's.
        const qsizetype linesBefore = diagnostics.lines().size();
        timers.advance(AppState::enrollmentPollInterval);
        ASSERT_TRUE(waitFor([&] { return requestsTo(statusPath(state)).size() == before + 1; }));
        // A request seen by the service does not mean its reply was handled. The status line is
        // the sign of that, and the prefix also matches the line for a failed check.
        ASSERT_TRUE(waitFor([&] {
            const QStringList lines = diagnostics.lines().mid(linesBefore);
            return std::any_of(lines.begin(), lines.end(),
                               [](const QString &l) { return l.startsWith("[AppState] Enrollment status"); });
        }));
    }
};

TEST_F(EnrollmentFlow, CodeIsPublishedPolledEveryFiveSecondsAndCompletionEnrollsForGood)
{
    auto state = startedEnrollment();
    EXPECT_FALSE(state->isLoading());
    EXPECT_FALSE(state->errorMessage());
    ASSERT_TRUE(state->enrollmentCode());
    EXPECT_EQ(state->enrollmentCode()->size(), 6);
    const QString code = *state->enrollmentCode();
    ASSERT_EQ(server.pendingEnrollments(), QStringList{state->deviceID()});
    ASSERT_TRUE(state->enrollmentExpiresAt());
    // The service counts its 15 minutes from real time, not from the test clock; the 5 seconds
    // allow for the time the exchange takes.
    EXPECT_NEAR(QDateTime::currentDateTimeUtc().secsTo(*state->enrollmentExpiresAt()), 15 * 60, 5);
    EXPECT_EQ(timers.activeIntervals(), std::vector<double>{5.0});

    // The proposed id is upper-case UUID text; the service's own id replaced it.
    const QJsonObject sent = QJsonDocument::fromJson(requestsTo(initPath).at(0).body).object();
    // Hyphenated UUID text without braces is 36 characters long.
    EXPECT_EQ(sent["device_id"].toString().size(), 36);
    EXPECT_EQ(sent["device_id"].toString(), sent["device_id"].toString().toUpper());
    EXPECT_NE(sent["device_id"].toString(), state->deviceID());
    EXPECT_EQ(sent["device_name"].toString(), "Name Sent");

    // No immediate check; the first one comes after five seconds.
    timers.advance(4.9);
    settle(100);
    EXPECT_TRUE(requestsTo(statusPath(*state)).empty());
    timers.advance(0.1);
    ASSERT_TRUE(waitFor([&] { return diagnostics.contains("[AppState] Enrollment status: pending"); }));
    EXPECT_FALSE(state->isEnrolled()); // "pending" changes nothing
    EXPECT_TRUE(state->isPollingEnrollment());

    ASSERT_TRUE(server.completeEnrollment(state->deviceID()));
    // Watches only from here on, so the count of one below belongs to the completion.
    QSignalSpy enrolled(state.get(), &AppState::isEnrolledChanged);
    timers.advance(AppState::enrollmentPollInterval);
    ASSERT_TRUE(waitFor([&] { return state->isEnrolled(); }));

    EXPECT_EQ(enrolled.count(), 1);
    EXPECT_FALSE(state->isPollingEnrollment());
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
    EXPECT_FALSE(state->enrollmentCode());
    EXPECT_FALSE(state->enrollmentExpiresAt());
    EXPECT_EQ(state->dohEndpoint(), server.plainDoHEndpoint());
    EXPECT_EQ(state->dohBaseUrl(), server.origin());
    EXPECT_EQ(state->apiBaseUrl(), server.apiBaseURL());
    EXPECT_EQ(state->upgradeState(), "legacy");
    // The API address is also written to the defaults, so that later requests go to the address
    // the service named.
    EXPECT_EQ(defaults->string(NetworkService::apiURLKey), server.apiBaseURL());
    EXPECT_EQ(services.calls, std::vector<QString>{"startServices"});

    const StoredDeviceInfo &info = *state->deviceInfo();
    EXPECT_EQ(info.deviceId, state->deviceID());
    // The record takes the name of the host, not the "Name Sent" that went out with the request.
    EXPECT_EQ(info.deviceName, QHostInfo::localHostName());
    EXPECT_EQ(info.enrolledAt, clock.now().toUTC());
    EXPECT_FALSE(info.upgradeState);
    EXPECT_FALSE(info.dohToken);

    const QString shortId = state->deviceID().left(8) + "...";
    const QStringList lines = diagnostics.lines();
    const auto at = [&](const QString &line) { return lines.indexOf(line); };
    // indexOf gives -1 for a missing line, which would pass as "earlier" in the next comparison,
    // so presence is checked first.
    EXPECT_GE(at("[AppState] Enrollment initiated, code: " + code), 0) << lines.join('\n').toStdString();
    EXPECT_LT(at("[AppState] Enrollment initiated, code: " + code), at("[AppState] Started enrollment polling"));
    EXPECT_LT(at("[AppState] Enrollment status: completed"), at("[AppState] Saved device info: " + shortId));
    // The record is saved before success is reported.
    EXPECT_LT(at("[AppState] Saved device info: " + shortId), at("[AppState] Enrollment completed successfully"));

    // A new state over the same defaults finds the device enrolled.
    auto reloaded = makeState();
    EXPECT_TRUE(reloaded->isEnrolled());
    EXPECT_EQ(reloaded->deviceID(), state->deviceID());
    EXPECT_EQ(reloaded->dohEndpoint(), server.plainDoHEndpoint());
}

TEST_F(EnrollmentFlow, LocalExpiryEndsPollingWithoutAskingTheService)
{
    auto state = startedEnrollment();
    const QDateTime expiry = *state->enrollmentExpiresAt();
    // One second past the expiry. The tick looks at the clock before it sends, so no request goes
    // out.
    clock.set(expiry.addSecs(1));
    timers.advance(AppState::enrollmentPollInterval);
    settle();

    EXPECT_TRUE(requestsTo(statusPath(*state)).empty());
    EXPECT_EQ(state->errorMessage(), "Enrollment code has expired. Please try again.");
    EXPECT_FALSE(state->enrollmentCode());
    // Only the code is cleared; the expiry stays until the next start replaces or clears it.
    EXPECT_EQ(state->enrollmentExpiresAt(), expiry);
    EXPECT_FALSE(state->isPollingEnrollment());
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
    EXPECT_FALSE(state->isEnrolled());
}

TEST_F(EnrollmentFlow, ServiceSayingExpiredEndsPolling)
{
    auto state = startedEnrollment();
    // Only the service regards the code as expired here. The local clock has not reached the
    // expiry, so the tick does send its request, and the message differs from the one for local
    // expiry.
    ASSERT_TRUE(server.expireEnrollment(state->deviceID()));
    tickAndWaitForReply(*state);

    EXPECT_TRUE(diagnostics.contains("[AppState] Enrollment status: expired"));
    EXPECT_EQ(state->errorMessage(), "Enrollment expired. Please try again.");
    EXPECT_FALSE(state->enrollmentCode());
    EXPECT_TRUE(state->enrollmentExpiresAt());
    EXPECT_FALSE(state->isPollingEnrollment());
    EXPECT_EQ(timers.activeRepeatingCount(), 0);
}

TEST_F(EnrollmentFlow, TheHundredTwentiethTickSendsNothingAndTimesOut)
{
    auto state = startedEnrollment();
    // 119 ticks of 5 seconds are 595 seconds and send 119 requests. The tick at 600 seconds gives
    // up instead of sending the 120th.
    timers.advance(119 * AppState::enrollmentPollInterval);
    ASSERT_TRUE(waitFor([&] { return requestsTo(statusPath(*state)).size() == 119; }, 30000));
    EXPECT_TRUE(state->isPollingEnrollment());
    EXPECT_TRUE(state->enrollmentCode());

    timers.advance(AppState::enrollmentPollInterval);
    // No waiting is needed, as the tick itself sets the error without a reply.
    EXPECT_EQ(state->errorMessage(), "Enrollment timeout. Please try again.");
    EXPECT_FALSE(state->enrollmentCode());
    EXPECT_FALSE(state->isPollingEnrollment());
    settle();
    EXPECT_EQ(requestsTo(statusPath(*state)).size(), 119u);
}

TEST_F(EnrollmentFlow, FailedOrUnreadableStartReplySetsTheErrorAndStartsNoPolling)
{
    struct Case {
        const char *name;
        Reply reply;
        QString message;
        QString logged; // start of the full description
    };
    const QString unreadable = "The data couldn't be read because it isn't in the correct format.";
    // The two texts differ on purpose: message is the short one shown to the user, logged the
    // start of the detailed one written to diagnostics.
    const std::vector<Case> cases = {
        {"server error with HTML", jsonReply("<html>oops</html>", 500), "Server error: 500", "NetworkError.serverError(500)"},
        {"error body", jsonReply(R"({"error":"rate_limited","message":"slow down"})", 429),
         "The operation couldn't be completed. (APIError)", "APIError(error: \"rate_limited\""},
        {"code of the wrong type", jsonReply(R"({"enrollment_code":12,"device_id":"d"})"), unreadable, "DecodingError"},
        {"missing device id", jsonReply(R"({"enrollment_code":"ABC123"})"), unreadable, "DecodingError"},
        {"truncated", jsonReply(R"({"enrollment_code":"AB)"), unreadable, "DecodingError"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics.clear();
        server.script("POST", initPath, c.reply);
        // A new state for each case, so that no error or id from the case before can satisfy the
        // checks.
        auto state = makeState();
        state->startEnrollment(QStringLiteral("Mac"));
        ASSERT_TRUE(waitFor([&] { return !state->isLoading(); }));
        EXPECT_EQ(state->errorMessage(), c.message);
        EXPECT_FALSE(state->enrollmentCode());
        // The id proposed in the request is not kept when the start fails.
        EXPECT_EQ(state->deviceID(), "");
        EXPECT_FALSE(state->isPollingEnrollment());
        EXPECT_EQ(timers.activeRepeatingCount(), 0);
        EXPECT_TRUE(diagnostics.anyContains("[AppState] Enrollment failed: " + c.logged)) << diagnostics.lines().join('\n').toStdString();
    }
}

TEST_F(EnrollmentFlow, NewStartClearsTheErrorAndAnExpiryLeftByAnEarlierCode)
{
    auto state = makeState();
    state->setErrorMessage(QStringLiteral("old error"));
    // An expiry in the past would end the new enrollment at its first tick if the start did not
    // clear it.
    state->setEnrollmentExpiresAt(clock.now().addSecs(-60));
    // Without "expires_at", and with one that carries fractional seconds: no local expiry.
    for (const QByteArray &reply : {QByteArray(R"({"enrollment_code":"ABC123","device_id":"dev-1"})"),
                                    QByteArray(R"({"enrollment_code":"ABC123","device_id":"dev-1","expires_at":"2030-01-01T00:00:00.5Z"})")}) {
        SCOPED_TRACE(reply.toStdString());
        server.script("POST", initPath, jsonReply(reply));
        state->startEnrollment(QStringLiteral("Mac"));
        // The old error goes as soon as the start is called, before any reply.
        EXPECT_FALSE(state->errorMessage());
        ASSERT_TRUE(waitFor([&] { return state->isPollingEnrollment(); }));
        EXPECT_FALSE(state->enrollmentExpiresAt());
        EXPECT_EQ(state->enrollmentCode(), "ABC123");
        EXPECT_EQ(state->deviceID(), "dev-1");
    }
}

TEST_F(EnrollmentFlow, FailedStatusChecksOnlyLogAndPollingGoesOn)
{
    auto state = startedEnrollment();
    // A status of the wrong type, a body that is not JSON and an object without a status: each
    // counts as a failed check, not as the end of the enrollment.
    for (const QByteArray &body : {QByteArray(R"({"status":3})"), QByteArray("<html>"), QByteArray("{}")}) {
        SCOPED_TRACE(body.toStdString());
        // Makes the wait below depend on this pass's failure, not on a line left by the last.
        diagnostics.clear();
        server.script("GET", statusPath(*state), jsonReply(body));
        timers.advance(AppState::enrollmentPollInterval);
        ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[AppState] Enrollment status check failed: "); }));
        EXPECT_TRUE(state->isPollingEnrollment());
        EXPECT_TRUE(state->enrollmentCode());
        EXPECT_FALSE(state->errorMessage());
    }
}

TEST_F(EnrollmentFlow, CompletedReplyArrivingAfterCancelStillEnrolls)
{
    auto state = startedEnrollment();
    Reply completed = jsonReply(R"({"status":"completed","device_id":"ignored","doh_endpoint":"https://dns.example/dns-query"})");
    // The delay leaves time to cancel between the arrival of the request and its reply.
    completed.delayMs = 300;
    server.script("GET", statusPath(*state), completed);
    timers.advance(AppState::enrollmentPollInterval);
    ASSERT_TRUE(waitFor([&] { return requestsTo(statusPath(*state)).size() == 1; }));

    // The enrollment screen's cancel.
    state->stopEnrollmentPolling();
    state->setEnrollmentCode(std::nullopt);
    state->setEnrollmentExpiresAt(std::nullopt);

    ASSERT_TRUE(waitFor([&] { return state->isEnrolled(); }));
    // The "device_id" in a status reply is not used; the id from the start reply stays.
    EXPECT_NE(state->deviceID(), "ignored");
    EXPECT_EQ(state->deviceInfo()->deviceId, state->deviceID());
    EXPECT_EQ(state->dohEndpoint(), "https://dns.example/dns-query");
    // Addresses missing from the reply are published as empty strings.
    EXPECT_EQ(state->dohBaseUrl(), "");
    EXPECT_EQ(state->apiBaseUrl(), "");
    // No "api_base_url": the override in force is left as it was.
    EXPECT_EQ(defaults->string(NetworkService::apiURLKey), server.apiBaseURL());
    EXPECT_EQ(services.calls, std::vector<QString>{"startServices"});
}

TEST_F(EnrollmentFlow, NoDeviceIdMeansNoCheckAndPollingGoesOn)
{
    auto state = startedEnrollment();
    // A second start replaces the first id with an empty one, which is how polling can run with no
    // device id.
    server.script("POST", initPath, jsonReply(R"({"enrollment_code":"ABC123","device_id":""})"));
    state->startEnrollment(QStringLiteral("Mac"));
    ASSERT_TRUE(waitFor([&] { return state->deviceID().isEmpty(); }));
    for (int tick = 0; tick < 3; ++tick)
        timers.advance(AppState::enrollmentPollInterval);
    // Each tick logs its line at once and sends nothing, so three ticks give three lines without
    // waiting. The missing id does not stop the timer.
    EXPECT_EQ(diagnostics.lines().count("[AppState] Cannot check enrollment: no device ID"), 3);
    EXPECT_TRUE(state->isPollingEnrollment());
}

} // namespace
