/*
 * Pins down the decisions behind the notice feed that need no network, clock or device. Literal
 * statuses, bodies and header texts go into the static classifiers, and the resulting outcome is
 * compared field by field. The poller test then starts where the feed classifier ends: it builds
 * outcomes directly and checks how many seconds each one makes the loop wait. The cases sit in
 * tables, and a failing expectation prints the row's name or, for Retry-After, its text.
 */
#include "notices/BlockNotice.h"

#include <gtest/gtest.h>

namespace {

using Kind = FeedOutcome::Kind;

// An acceptable reply with one notice. Its cursor c1 is read back after the table to show that an
// ok outcome carries the parsed reply.
const QByteArray feedReply = R"({"cursor":"c1","server_time":"2025-03-01T08:15:00Z","notices":[{"id":"n","at":"2025-03-01T08:15:00Z"}]})";
// Spliced into the ask bodies as the value of "request". Both dates are needed: a request without
// them reads as absent, and the rows that expect one would fail.
const QByteArray request = R"({"id":"r1","notice_id":"n","status":"pending","created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T08:00:00Z"})";

// The status decides first, and the body only refines it. The code signing_unavailable counts on
// 503 alone: the same body on 500 stays transient, as do statuses without a rule of their own,
// such as 204, 302 or 418.
TEST(ClassifyFeed, EveryStatusRow)
{
    struct Case {
        const char *name;
        // Without a status, even a perfect body counts as transient.
        std::optional<int> status;
        std::optional<QByteArray> body;
        std::optional<QString> retryAfter;
        Kind kind;
        // Left empty, it still asserts something: badRequest400 has the code "x" in its body, and
        // the outcome must not carry it.
        QString code = {};
        double seconds = 0;
    };
    // A 403 or 404 passes a text code through unchanged ("Whatever Else") and otherwise takes a
    // default: {"code":5} on 404 gives device_not_found. The match on 503 is case-sensitive, so
    // "Signing_Unavailable" is only transient. A superseded reply stays superseded even when it
    // brings notices.
    const Case cases[] = {
        {"noStatus", std::nullopt, feedReply, std::nullopt, Kind::transient},
        {"okNoBody", 200, std::nullopt, std::nullopt, Kind::transient},
        {"okEmptyBody", 200, QByteArray(), std::nullopt, Kind::transient},
        {"okNotAFeedReply", 200, R"({"notices":[]})", std::nullopt, Kind::transient},
        {"okHtml", 200, "<html>hi</html>", std::nullopt, Kind::transient},
        {"okSupersededWithNotices", 200,
         R"({"server_time":"2025-03-01T08:15:00Z","superseded":true,"notices":[{"id":"n","at":"2025-03-01T08:15:00Z"}]})",
         std::nullopt, Kind::superseded},
        {"ok", 200, feedReply, std::nullopt, Kind::ok},
        {"badRequest400", 400, R"({"code":"x"})", std::nullopt, Kind::badRequest},
        {"badRequest413", 413, std::nullopt, std::nullopt, Kind::badRequest},
        {"badSignature", 401, R"({"code":"invalid_signature"})", std::nullopt, Kind::badSignature},
        {"forbiddenNoBody", 403, std::nullopt, std::nullopt, Kind::featureOff, "upgrade_required"},
        {"forbiddenCode", 403, R"({"error":"e","code":"notices_disabled"})", std::nullopt, Kind::featureOff, "notices_disabled"},
        {"forbiddenHtml", 403, "<html>", std::nullopt, Kind::featureOff, "upgrade_required"},
        {"notFoundNoCode", 404, R"({"error":"e"})", std::nullopt, Kind::featureOff, "device_not_found"},
        {"notFoundAnyCode", 404, R"({"code":"Whatever Else"})", std::nullopt, Kind::featureOff, "Whatever Else"},
        {"notFoundCodeNotText", 404, R"({"code":5})", std::nullopt, Kind::featureOff, "device_not_found"},
        {"rateLimited", 429, std::nullopt, "120", Kind::rateLimited, {}, 120},
        {"rateLimitedNoHeader", 429, R"({"code":"slow"})", std::nullopt, Kind::rateLimited, {}, 60},
        {"signingUnavailable", 503, R"({"code":"signing_unavailable"})", std::nullopt, Kind::featureOff, "signing_unavailable"},
        {"signingUnavailableOtherCase", 503, R"({"code":"Signing_Unavailable"})", std::nullopt, Kind::transient},
        {"unavailableNoBody", 503, std::nullopt, std::nullopt, Kind::transient},
        {"serverError", 500, R"({"code":"signing_unavailable"})", std::nullopt, Kind::transient},
        {"noContent", 204, std::nullopt, std::nullopt, Kind::transient},
        {"redirect", 302, std::nullopt, std::nullopt, Kind::transient},
        {"paymentRequired", 402, std::nullopt, std::nullopt, Kind::transient},
        {"conflict", 409, std::nullopt, std::nullopt, Kind::transient},
        {"teapot", 418, std::nullopt, std::nullopt, Kind::transient},
        {"tooLarge431", 431, std::nullopt, std::nullopt, Kind::transient},
        {"gatewayTimeout", 504, std::nullopt, std::nullopt, Kind::transient},
    };
    for (const Case &c : cases) {
        const FeedOutcome outcome = BlockNotice::classifyFeed(c.status, c.body, c.retryAfter);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.seconds, c.seconds) << c.name;
        // The superseded row holds a readable notice and still must give no response, so a caller
        // has nothing from it to store.
        EXPECT_EQ(outcome.response.has_value(), c.kind == Kind::ok) << c.name;
    }
    EXPECT_EQ(BlockNotice::classifyFeed(200, feedReply, std::nullopt).response->cursor, "c1");
}

TEST(RetryAfterSeconds, IntegerTextClampedElseSixty)
{
    // Spaces and tabs around the number are dropped, a newline is not: " \t5 \t" gives 5, "5\n"
    // gives 60. Integers are clamped to 1..3600, so "-3" becomes 1 and "99999" becomes 3600. The
    // long run of nines does not count as an integer and gives 60, not 3600.
    const std::pair<std::optional<QString>, double> cases[] = {
        {std::nullopt, 60}, {"120", 120},  {" \t5 \t", 5},    {"0", 1},       {"-3", 1},
        {"+7", 7},          {"99999", 3600}, {"3600", 3600}, {"3601", 3600}, {"1", 1},
        {"", 60},           {"  ", 60},    {"5\n", 60},      {"1.5", 60},    {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
        {"ten", 60},        {"+", 60},     {"--3", 60},      {"5 5", 60},    {"99999999999999999999999", 60},
    };
    for (const auto &[text, seconds] : cases)
        EXPECT_EQ(BlockNotice::retryAfterSeconds(text), seconds) << (text ? text->toStdString() : "none");
}

// A request comes through only on 200, 201 and 409 with declined_recently; several other rows send
// one that must be dropped. A 404 turns the feature off unless its code is notice_expired, a 503
// only with signing_unavailable.
TEST(ClassifyAsk, EveryStatusRow)
{
    // Expected when the message is missing, empty or unreadable, and also when there is no status,
    // whatever the body says.
    const QString defaultMessage = "Couldn't ask right now. Try again later.";
    auto body = [](const QByteArray &code, bool withRequest, const QByteArray &message = "Asked") {
        QByteArray json = "{\"message\":\"" + message + "\"";
        // An empty code leaves the key out altogether instead of writing an empty text.
        if (!code.isEmpty())
            json += ",\"code\":\"" + code + "\"";
        if (withRequest)
            json += ",\"request\":" + request;
        return json + "}";
    };
    struct Case {
        const char *name;
        std::optional<int> status;
        std::optional<QByteArray> body;
        QString message;
        bool request;
        // Only a flag: the classifier sends nothing itself, and the repeat is checked in
        // FeedAskTest.
        bool retry;
        bool featureOff;
    };
    const Case cases[] = {
        {"noStatusEvenWithBody", std::nullopt, body("", true), defaultMessage, false, false, false},
        {"created", 201, body("", true), "Asked", true, false, false},
        {"createdWithoutMessage", 201, R"({"request":)" + request + "}", defaultMessage, true, false, false},
        {"okEmptyMessage", 200, body("", true, ""), defaultMessage, true, false, false},
        {"okNoBody", 200, std::nullopt, defaultMessage, false, false, false},
        {"okHtml", 200, "<html>", defaultMessage, false, false, false},
        {"badSignature", 401, body("invalid_signature", true), "Asked", false, true, false},
        {"forbidden", 403, body("", true), "Asked", false, false, true},
        {"noticeExpired", 404, body("notice_expired", false), "Asked", false, false, false},
        {"notFoundOther", 404, body("device_not_found", false), "Asked", false, false, true},
        {"notFoundNoBody", 404, std::nullopt, defaultMessage, false, false, true},
        {"declinedRecently", 409, body("declined_recently", true), "Asked", true, false, false},
        {"conflictOther", 409, body("duplicate", true), "Asked", false, false, false},
        {"signingUnavailable", 503, body("signing_unavailable", false), "Asked", false, false, true},
        {"unavailable", 503, body("maintenance", true), "Asked", false, false, false},
        {"serverError", 500, body("", true), "Asked", false, false, false},
        {"rateLimited", 429, body("", true), "Asked", false, false, false},
    };
    for (const Case &c : cases) {
        const AskOutcome outcome = BlockNotice::classifyAsk(c.status, c.body);
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_EQ(outcome.request.has_value(), c.request) << c.name;
        EXPECT_EQ(outcome.retryWithFreshSignature, c.retry) << c.name;
        EXPECT_EQ(outcome.featureOff, c.featureOff) << c.name;
        if (outcome.request) {
            EXPECT_EQ(outcome.request->id, "r1") << c.name;
        }
    }
}

TEST(BlockNoticePoller, Ladders)
{
    const FeedOutcome ok = FeedOutcome::ok({});
    const FeedOutcome transient = FeedOutcome::of(Kind::transient);
    const FeedOutcome badSignature = FeedOutcome::of(Kind::badSignature);
    struct Case {
        const char *name;
        std::vector<FeedOutcome> outcomes;
        std::vector<double> delays;
    };
    // Transient delays double from 30 s: 30, 60, 120, 240, 480, then 600 where 960 would follow.
    // Signature rejections alternate between 0 and 300, and another outcome in between makes the
    // next one immediate again. In the last row five other outcomes use their own delays without
    // moving the ladder, so the second transient waits 60, not 30.
    const Case cases[] = {
        {"transientLadderCapsAt600", {transient, transient, transient, transient, transient, transient, transient},
         {30, 60, 120, 240, 480, 600, 600}},
        {"okRestartsTheLadder", {transient, transient, ok, transient}, {30, 60, 2, 30}},
        {"signatureRejections", {badSignature, badSignature, badSignature, badSignature}, {0, 300, 0, 300}},
        {"anotherOutcomeClearsTheRetry", {badSignature, transient, badSignature}, {0, 30, 0}},
        {"othersLeaveTheLadder",
         {transient, FeedOutcome::featureOff("x"), FeedOutcome::of(Kind::badRequest), FeedOutcome::rateLimited(7),
          FeedOutcome::of(Kind::superseded), badSignature, transient},
         {30, 1800, 1800, 7, 30, 0, 60}},
    };
    for (const Case &c : cases) {
        // The ladder step and the memory of a rejected signature live in the poller, so each row
        // needs a new one.
        BlockNoticePoller poller;
        std::vector<double> delays;
        for (const FeedOutcome &outcome : c.outcomes)
            delays.push_back(poller.delay(outcome));
        EXPECT_EQ(delays, c.delays) << c.name;
    }
}

} // namespace
