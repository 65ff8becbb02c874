/*
 * Fixes how the notice records are read from JSON and written back. A notice needs its id and time
 * and falls back to defaults for the rest. In a feed reply one unreadable element rejects the
 * whole, while an ask reply merely loses an unreadable request. Written records are compared as
 * exact text, so key order, written-out defaults and times without a fraction are all part of the
 * format. The tests are independent of each other and work on literal text alone.
 */
#include "notices/NoticeRecords.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

// The day is fixed to the one used in the JSON texts, so a row only has to name the time of day.
QDateTime utc(int h, int m, int s, int ms = 0)
{
    return QDateTime(QDate(2025, 3, 1), QTime(h, m, s, ms), Qt::UTC);
}

TEST(BlockNoticeTime, ReadsBothFormsAndWritesWithoutFraction)
{
    struct Case {
        QString text;
        std::optional<QDateTime> time;
    };
    // A fraction is read as decimals: ".2" is 200 ms, and nine digits are cut to 123 ms. An offset
    // is converted, so 09:15+01:00 equals 08:15 UTC. The zone, the "T" and at least one digit
    // after a dot are required, and month 13 is refused.
    const Case cases[] = {
        {"2025-03-01T08:15:00Z", utc(8, 15, 0)},
        {"2025-03-01T08:15:00.250Z", utc(8, 15, 0, 250)},
        {"2025-03-01T08:15:00.2Z", utc(8, 15, 0, 200)},
        {"2025-03-01T08:15:00.123456789Z", utc(8, 15, 0, 123)},
        {"2025-03-01T09:15:00+01:00", utc(8, 15, 0)},
        {"2025-03-01T09:15:00.5+01:00", utc(8, 15, 0, 500)},
        {"2025-03-01T08:15:00", std::nullopt},
        {"2025-03-01 08:15:00Z", std::nullopt},
        {"2025-03-01T08:15:00.Z", std::nullopt},
        {"2025-13-01T08:15:00Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BlockNoticeTime::parse(c.text), c.time) << c.text.toStdString();

    // The fraction is cut off, not rounded: 999 ms do not turn the second into 01.
    EXPECT_EQ(BlockNoticeTime::format(utc(8, 15, 0, 999)), "2025-03-01T08:15:00Z");
    // A time one hour east of UTC is converted before writing, so the result always ends in Z.
    EXPECT_EQ(BlockNoticeTime::format(QDateTime(QDate(2025, 3, 1), QTime(9, 15), QTimeZone(3600))), "2025-03-01T08:15:00Z");
}

TEST(BlockedNotice, FractionReadsAndIsDroppedOnWriting)
{
    const auto notice = BlockedNotice::fromJson(R"({"id":"n1","at":"2025-03-01T08:15:00.250Z"})");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->at, utc(8, 15, 0, 250));
    // The 250 ms exist only in memory. A notice that is written and read again can therefore
    // differ from the original in its time.
    EXPECT_TRUE(notice->toJson().contains(R"("at":"2025-03-01T08:15:00Z")")) << notice->toJson().constData();
}

TEST(BlockedNotice, OnlyIdAndTimeAreRequiredAndTheRestIsLenient)
{
    const BlockedNotice bare{.id = "n1", .at = utc(8, 15, 0)};
    struct Case {
        const char *name;
        QByteArray json;
        std::optional<BlockedNotice> expected;
    };
    // Copies the bare notice and changes one field, so a row shows just what differs from the
    // defaults.
    auto with = [&](auto change) {
        BlockedNotice n = bare;
        change(n);
        return std::optional<BlockedNotice>(n);
    };
    // A value of the wrong type costs only its own field. In hostsWithNumber the 3 empties the
    // whole hosts list, yet "also" is still read. A count must be a whole number: "3" and 1.5 both
    // leave 0. The large count is 2^53 + 1, which a double cannot hold, so it has to be read as an
    // integer. Id and time have no default, and without either there is no notice.
    const Case cases[] = {
        {"idAndTimeOnly", R"({"id":"n1","at":"2025-03-01T08:15:00Z"})", bare},
        {"nullsTakeDefaults", R"({"id":"n1","at":"2025-03-01T08:15:00Z","kind":null,"hosts":null,"ask":null})", bare},
        {"hostsWithNumber", R"({"id":"n1","at":"2025-03-01T08:15:00Z","hosts":["a.example",3],"also":["b"]})",
         with([](BlockedNotice &n) { n.also = {"b"}; })},
        {"askAsText", R"({"id":"n1","at":"2025-03-01T08:15:00Z","ask":"true","title":"T"})",
         with([](BlockedNotice &n) { n.title = "T"; })},
        {"alsoCountAsText", R"({"id":"n1","at":"2025-03-01T08:15:00Z","also_count":"3"})", bare},
        {"alsoCountFraction", R"({"id":"n1","at":"2025-03-01T08:15:00Z","also_count":1.5})", bare},
        {"alsoCountLarge", R"({"id":"n1","at":"2025-03-01T08:15:00Z","also_count":9007199254740993})",
         with([](BlockedNotice &n) { n.alsoCount = 9007199254740993LL; })},
        {"titleAsObject", R"({"id":"n1","at":"2025-03-01T08:15:00Z","title":{"a":1},"body":"B"})",
         with([](BlockedNotice &n) { n.body = "B"; })},
        {"allFields",
         R"({"id":"n1","kind":"block","at":"2025-03-01T08:15:00Z","site":"s.example","hosts":["h"],"also":["a1","a2"],)"
         R"("also_count":2,"reason":"r","category":"games","title":"T","body":"B","ask":true})",
         BlockedNotice{"n1", "block", utc(8, 15, 0), "s.example", {"h"}, {"a1", "a2"}, 2, "r", "games", "T", "B", true}},
        {"noId", R"({"at":"2025-03-01T08:15:00Z"})", std::nullopt},
        {"idNumber", R"({"id":7,"at":"2025-03-01T08:15:00Z"})", std::nullopt},
        {"noTime", R"({"id":"n1"})", std::nullopt},
        {"timeNull", R"({"id":"n1","at":null})", std::nullopt},
        {"timeNumber", R"({"id":"n1","at":1740816900})", std::nullopt},
        {"timeNotRfc3339", R"({"id":"n1","at":"1 March"})", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BlockedNotice::fromJson(c.json), c.expected) << c.name;
}

TEST(BlockedNotice, UnreadableTimeSaysSoWithTheText)
{
    JsonRecord::CodingError error;
    EXPECT_FALSE(BlockedNotice::fromJson(R"({"id":"n1","at":"1 March 2025"})", &error));
    // The offending text comes last in the message, so the end of the description shows what was
    // received.
    EXPECT_TRUE(error.fullDescription.endsWith("not RFC 3339: 1 March 2025")) << error.fullDescription.toStdString();
    EXPECT_TRUE(error.fullDescription.contains("\"at\""));

    // The same error object is used again, so this also checks that the second failure replaces
    // the first description.
    EXPECT_FALSE(BlockNoticeFeedResponse::fromJson(
        R"({"server_time":"2025-03-01T08:15:00Z","requests":[{"id":"r","created_at":"2025-03-01T08:15:00Z","updated_at":"soon"}]})",
        &error));
    EXPECT_TRUE(error.fullDescription.endsWith("not RFC 3339: soon")) << error.fullDescription.toStdString();
    // For nested records the path names the list, the index and the key, which tells which element
    // made the reply unreadable.
    EXPECT_TRUE(error.fullDescription.contains("requests[0].updated_at"));
}

TEST(BlockedNotice, WritesAllTwelveKeysInOrder)
{
    const BlockedNotice notice{.id = "n1", .at = utc(8, 15, 0, 250), .title = "Blocked \"x\""};
    // Fields that were never set are written as empty texts, empty lists, 0 or false; none is left
    // out.
    EXPECT_EQ(notice.toJson(),
              R"({"id":"n1","kind":"","at":"2025-03-01T08:15:00Z","site":"","hosts":[],"also":[],"also_count":0,)"
              R"("reason":"","category":"","title":"Blocked \"x\"","body":"","ask":false})");
    // The quotes escaped for JSON must come back as plain quotes.
    EXPECT_EQ(BlockedNotice::fromJson(notice.toJson())->title, notice.title);

    const ChildUnblockRequest request{.id = "r1", .noticeId = "n1", .status = "pending", .createdAt = utc(8, 0, 0),
                                      .updatedAt = utc(8, 1, 0, 5)};
    // Requests follow the same rules: eight keys in a fixed order, and the 5 ms of updatedAt are
    // dropped.
    EXPECT_EQ(request.toJson(),
              R"({"id":"r1","notice_id":"n1","site":"","status":"pending","created_at":"2025-03-01T08:00:00Z",)"
              R"("updated_at":"2025-03-01T08:01:00Z","title":"","body":""})");
}

TEST(BlockNoticeFeedResponse, ReadingRules)
{
    // Has only the id and the two dates, which is enough for a request; notice id and status may
    // be missing.
    const QByteArray request = R"({"id":"r1","created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T08:00:00Z"})";
    struct Case {
        const char *name;
        QByteArray json;
        bool readable;
        // Rows that name no counts expect empty lists, so a null list must read like a missing
        // one.
        qsizetype notices = 0;
        qsizetype requests = 0;
    };
    // Reading is stricter here than inside a notice: a list given as {} makes the reply unreadable
    // instead of empty. In oneBadNotice the second element has no id, and the good first one is
    // lost with it.
    const Case cases[] = {
        {"serverTimeOnly", R"({"server_time":"2025-03-01T08:15:00Z"})", true},
        {"nullLists", R"({"server_time":"2025-03-01T08:15:00Z","notices":null,"requests":null})", true},
        {"withElements",
         R"({"server_time":"2025-03-01T08:15:00Z","notices":[{"id":"n","at":"2025-03-01T08:00:00Z"}],"requests":[)" + request + "]}",
         true, 1, 1},
        {"noServerTime", R"({"notices":[]})", false},
        {"requestWithoutUpdatedAt",
         R"({"server_time":"2025-03-01T08:15:00Z","requests":[{"id":"r1","created_at":"2025-03-01T08:00:00Z"}]})", false},
        {"oneBadNotice",
         R"({"server_time":"2025-03-01T08:15:00Z","notices":[{"id":"n","at":"2025-03-01T08:00:00Z"},{"at":"2025-03-01T08:00:00Z"}]})",
         false},
        {"noticesNotAList", R"({"server_time":"2025-03-01T08:15:00Z","notices":{}})", false},
    };
    for (const Case &c : cases) {
        const auto reply = BlockNoticeFeedResponse::fromJson(c.json);
        // Stops at the first row that differs, before the counts of a reply that should not exist
        // are looked at.
        ASSERT_EQ(reply.has_value(), c.readable) << c.name;
        if (reply) {
            EXPECT_EQ(reply->notices.size(), c.notices) << c.name;
            EXPECT_EQ(reply->requests.size(), c.requests) << c.name;
        }
    }

    const auto full = BlockNoticeFeedResponse::fromJson(
        R"({"cursor":"c9","server_time":"2025-03-01T08:15:00.5Z","reset":true,"superseded":"yes","requests_etag":"e2"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->cursor, "c9");
    EXPECT_EQ(full->serverTime, utc(8, 15, 0, 500));
    EXPECT_TRUE(full->reset);
    // The text "yes" is not a boolean and leaves the flag false, but the reply stays readable.
    EXPECT_FALSE(full->superseded);
    EXPECT_EQ(full->requestsEtag, "e2");
}

TEST(AskParentResponse, EverythingIsOptionalButTheObject)
{
    // The request lacks its dates and is dropped, while message and code survive. In a feed reply
    // the same gap would reject everything.
    const auto noDates = AskParentResponse::fromJson(R"({"code":"c","request":{"id":"r1","status":"pending"},"message":"Sent"})");
    ASSERT_TRUE(noDates);
    EXPECT_FALSE(noDates->request);
    EXPECT_EQ(noDates->message, "Sent");
    EXPECT_EQ(noDates->code, "c");

    // A null request and a number under "duplicate" give a record equal to a default one, not an
    // error.
    const auto bare = AskParentResponse::fromJson(R"({"request":null,"duplicate":1})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, AskParentResponse{});

    // The outermost value has to be an object. An array or a plain text is refused even though it
    // may be valid JSON.
    for (const QByteArray &body : {QByteArray("[]"), QByteArray("<html></html>"), QByteArray(""), QByteArray("\"text\"")})
        EXPECT_FALSE(AskParentResponse::fromJson(body)) << body.constData();
}

TEST(NoticeRequests, AlwaysWriteEveryKey)
{
    // The wait of 120 s is the default and is written although the caller did not set it.
    EXPECT_EQ(BlockNoticeFeedRequest{.deviceId = "dev"}.toJson(),
              R"({"device_id":"dev","cursor":"","requests_etag":"","wait_seconds":120})");
    // The round brackets are needed: the preprocessor does not group by braces, so the comma
    // between the two fields would split the macro's argument.
    EXPECT_EQ(AskParentRequest({.deviceId = "dev", .noticeId = "n1"}).toJson(), R"({"device_id":"dev","notice_id":"n1"})");
}

} // namespace
