/*
 * Pins down how BlockNoticeState turns a feed reply into stored rows and alerts, using fixed times
 * so that limits are hit to the second. The helpers build notices, requests and replies by age;
 * most tests seed a state's public fields, pass a reply to apply() and compare the returned alerts
 * and what the state then holds. Others call prune(), entries(), request() or the JSON conversion
 * directly. Age limits, list sizes, alert keys and the stored key order are all asserted
 * literally, so changing one in the state means changing the numbers here.
 */
#include "notices/BlockNoticeState.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <gtest/gtest.h>

namespace {

// Fixed in UTC so that ages and the stored time text do not depend on the machine's clock or zone.
const QDateTime serverNow(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);

// Age counts back from serverNow, so a negative age gives a time in the future: -300 is 12:05. An
// empty title is replaced by "Blocked " and the id, so an empty title cannot be built with this
// helper.
BlockedNotice notice(const QString &id, qint64 ageSeconds, bool ask = true, const QString &title = {})
{
    return {.id = id, .at = serverNow.addSecs(-ageSeconds), .title = title.isEmpty() ? "Blocked " + id : title,
            .body = "body " + id, .ask = ask};
}

// Creation lies 60 seconds before the update. A decision aged 86400 by its update is thus 86460
// old by its creation, which lets the boundary cases tell which of the two times is measured.
ChildUnblockRequest request(const QString &id, const QString &noticeId, const QString &status, qint64 updatedAgeSeconds = 0)
{
    return {.id = id, .noticeId = noticeId, .status = status, .createdAt = serverNow.addSecs(-updatedAgeSeconds - 60),
            .updatedAt = serverNow.addSecs(-updatedAgeSeconds), .title = "Request " + status, .body = "why"};
}

// The service time is serverNow in each reply, so the local time passed to apply() alone sets the
// clock offset: passing serverNow gives 0.
BlockNoticeFeedResponse reply(QList<BlockedNotice> notices, QList<ChildUnblockRequest> requests = {})
{
    return {.cursor = "c", .serverTime = serverNow, .notices = std::move(notices), .requests = std::move(requests),
            .requestsEtag = "e"};
}

QStringList ids(const QList<BlockedNotice> &notices)
{
    QStringList out;
    for (const BlockedNotice &n : notices)
        out << n.id;
    return out;
}

QStringList identifiers(const QList<BlockNoticeAlert> &alerts)
{
    QStringList out;
    for (const BlockNoticeAlert &a : alerts)
        out << a.identifier;
    return out;
}

TEST(BlockNoticeState, ApplyTakesPositionClockAndRequests)
{
    BlockNoticeState state;
    // The reply below lists no requests, and the list is replaced rather than merged, so this one
    // has to disappear.
    state.requests = {request("old", "x", "pending")};
    // The local clock is one hour behind the service.
    const QList<BlockNoticeAlert> alerts = state.apply(reply({notice("n1", 10)}), serverNow.addSecs(-3600));
    EXPECT_EQ(state.cursor, "c");
    EXPECT_EQ(state.requestsEtag, "e");
    // The offset is service time minus local time in seconds: 12:00 less 11:00 is 3600, positive
    // when the service is ahead.
    EXPECT_EQ(state.serverClockOffset, 3600);
    EXPECT_TRUE(state.requests.isEmpty());
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0], (BlockNoticeAlert{"n1", "Blocked n1", "body n1", true}));

    // An empty cursor or etag in a reply overwrites the stored one; keeping the old "c" or "e"
    // would fail here.
    BlockNoticeFeedResponse emptyTexts = reply({});
    emptyTexts.cursor.clear();
    emptyTexts.requestsEtag.clear();
    state.apply(emptyTexts, serverNow);
    EXPECT_EQ(state.cursor, "");
    EXPECT_EQ(state.requestsEtag, "");

    // The superseded reply carries cursor "c", a fresh notice and a decision, while the state now
    // has an empty cursor. Comparing the whole state therefore catches a partial merge as well as
    // a full one.
    const BlockNoticeState before = state;
    BlockNoticeFeedResponse superseded = reply({notice("n2", 0)}, {request("r", "n2", "allowed")});
    superseded.superseded = true;
    EXPECT_TRUE(state.apply(superseded, serverNow).isEmpty());
    EXPECT_EQ(state, before);
}

// A notice is announced when it is at most 600 seconds old and its id is not among the alerted
// keys. Storing is separate: a notice of 601 seconds is kept as a row without an alert.
TEST(BlockNoticeState, NoticeAlertsByAgeIdAndKey)
{
    struct Case {
        const char *name;
        QList<BlockedNotice> stored;
        QStringList alerted;
        QList<BlockedNotice> incoming;
        QStringList storedAfter;
        QStringList alertsFor;
    };
    // The last two cases differ only in the alerted key. Having the notice stored does not silence
    // it; the key does, and a changed title under a known key stays silent.
    const Case cases[] = {
        {"exactly600", {}, {}, {notice("n1", 600)}, {"n1"}, {"n1"}},
        {"601IsStoredNotNotified", {}, {}, {notice("n1", 601)}, {"n1"}, {}},
        {"futureTime", {}, {}, {notice("n1", -300)}, {"n1"}, {"n1"}},
        {"emptyIdSkipped", {}, {}, {notice("", 0)}, {}, {}},
        {"sameIdTwiceInOneReply", {}, {}, {notice("n1", 5, true, "first"), notice("n1", 5, true, "second")}, {"n1"}, {"n1"}},
        {"alreadyNotified", {notice("n1", 5)}, {"n1"}, {notice("n1", 5, true, "changed")}, {"n1"}, {}},
        {"keyForgottenIsNotifiedAgain", {notice("n1", 5)}, {}, {notice("n1", 5)}, {"n1"}, {"n1"}},
    };
    for (const Case &c : cases) {
        BlockNoticeState state;
        state.notices = c.stored;
        state.alertedKeys = c.alerted;
        const QList<BlockNoticeAlert> alerts = state.apply(reply(c.incoming), serverNow);
        EXPECT_EQ(ids(state.notices), c.storedAfter) << c.name;
        EXPECT_EQ(identifiers(alerts), c.alertsFor) << c.name;
    }
}

// A known id is updated where it stands, and when a reply repeats an id the later entry wins. The
// time of "b" stays at 20 seconds, so sorting by age cannot move it either.
TEST(BlockNoticeState, MergeReplacesInPlace)
{
    BlockNoticeState state;
    state.notices = {notice("a", 10), notice("b", 20), notice("c", 30)};
    state.alertedKeys = {"a", "b", "c"};
    state.apply(reply({notice("b", 20, false, "Changed"), notice("b", 20, false, "Changed twice")}), serverNow);
    EXPECT_EQ(ids(state.notices), QStringList({"a", "b", "c"}));
    EXPECT_EQ(state.notices[1].title, "Changed twice");
    EXPECT_FALSE(state.notices[1].ask);
}

TEST(BlockNoticeState, PruneKeepsTwentyNewestOfADayInStableOrder)
{
    BlockNoticeState state;
    // Ages run from 1000 seconds for n0 to 2200 for n20, in steps of 60, all older than the 600
    // seconds that would raise an alert.
    for (int i = 0; i < 21; ++i)
        state.notices.append(notice(QStringLiteral("n%1").arg(i), 1000 + i * 60));
    state.notices.append(notice("dayOld", 86400));
    state.notices.append(notice("tooOld", 86401));
    // Ask results live as long as their notice: n20 falls to the limit of twenty, "gone" has no
    // stored notice, and n3 stays.
    state.askResults.insert("n20", request("r20", "n20", "pending"));
    state.askResults.insert("n3", request("r3", "n3", "pending"));
    state.askResults.insert("gone", request("rg", "gone", "pending"));
    state.alertedKeys = {"x"};

    // "same" arrives with the time of a stored notice: the stored one stays first.
    const QList<BlockNoticeAlert> alerts = state.apply(reply({notice("same", 1000 + 5 * 60)}), serverNow);
    EXPECT_EQ(identifiers(alerts), QStringList());
    // With "same" added, 23 notices are within a day. The twenty newest are n0 to n18 plus "same";
    // n19, n20 and "dayOld" go by count and "tooOld" by age.
    ASSERT_EQ(state.notices.size(), 20);
    EXPECT_EQ(state.notices.first().id, "n0");
    // Both are 1300 seconds old (1000 + 5 * 60), so their order rests on the sort being stable.
    EXPECT_EQ(state.notices[5].id, "n5");
    EXPECT_EQ(state.notices[6].id, "same");
    EXPECT_EQ(state.notices.last().id, "n18");
    EXPECT_EQ(state.askResults.keys(), QStringList({"n3"}));

    // Few enough notices that only the age limit acts: 86400 seconds is kept, 86401 is not. The
    // future one moves to the front because pruning also sorts newest first.
    BlockNoticeState boundary;
    boundary.notices = {notice("dayOld", 86400), notice("tooOld", 86401), notice("future", -60)};
    boundary.prune(serverNow);
    EXPECT_EQ(ids(boundary.notices), QStringList({"future", "dayOld"}));
}

// Decisions are requests with the exact status "allowed" or "declined", announced up to 86400
// seconds after their update. They need no stored notice. The alert takes the notice's id, so it
// can replace that notice's notification, or the request's own id when there is none.
TEST(BlockNoticeState, DecisionAlerts)
{
    struct Case {
        const char *name;
        QStringList alerted;
        QList<ChildUnblockRequest> requests;
        QList<BlockNoticeAlert> alerts;
    };
    // The alerted key is "r:", the request id and the status. After "r:r1:declined" the same
    // decision is silent, while r1 turning to "allowed" makes a new key and a new alert.
    const Case cases[] = {
        {"allowed", {}, {request("r1", "n1", "allowed", 60)}, {{"n1", "Request allowed", "why", false}}},
        {"declined", {}, {request("r1", "n1", "declined")}, {{"n1", "Request declined", "why", false}}},
        {"exactlyADay", {}, {request("r1", "n1", "allowed", 86400)}, {{"n1", "Request allowed", "why", false}}},
        {"dayAndASecond", {}, {request("r1", "n1", "allowed", 86401)}, {}},
        {"twentyFiveHours", {}, {request("r1", "n1", "allowed", 25 * 3600)}, {}},
        {"withoutNoticeUsesOwnId", {}, {request("r1", "", "declined")}, {{"r1", "Request declined", "why", false}}},
        {"pendingAndExpiredAreNotDecisions", {}, {request("r1", "n1", "pending"), request("r2", "n2", "expired"),
                                                  request("r3", "n3", "Allowed"), request("r4", "n4", "")}, {}},
        {"sameKeyOnce", {"r:r1:declined"}, {request("r1", "n1", "declined")}, {}},
        {"changedStatusIsNew", {"r:r1:declined"}, {request("r1", "n1", "allowed")}, {{"n1", "Request allowed", "why", false}}},
    };
    for (const Case &c : cases) {
        BlockNoticeState state;
        state.alertedKeys = c.alerted;
        EXPECT_EQ(state.apply(reply({}, c.requests), serverNow), c.alerts) << c.name;
    }

    // Notices first, then decisions; the rows still show a request too old to notify.
    BlockNoticeState state;
    const QList<BlockNoticeAlert> alerts =
        state.apply(reply({notice("n1", 0, true), notice("n2", 0, true)},
                          {request("r9", "n9", "declined"), request("r1", "n1", "allowed", 25 * 3600)}),
                    serverNow);
    EXPECT_EQ(identifiers(alerts), QStringList({"n1", "n2", "n9"}));
    EXPECT_FALSE(alerts[0].askable); // asked about already: its request stands
    EXPECT_TRUE(alerts[1].askable);
    EXPECT_TRUE(state.alertedKeys.contains("r:r9:declined"));
    // Both notices have the same time, so the rows keep reply order and row 0 is n1, whose request
    // r1 was too old at 25 hours to be announced.
    const QList<BlockedEntry> rows = state.entries(serverNow);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].request->status, "allowed");
}

TEST(BlockNoticeState, AlertedKeysKeepTheNewest200)
{
    BlockNoticeState state;
    for (int i = 0; i < 200; ++i)
        state.markAlerted(QStringLiteral("k%1").arg(i));
    // Marking a known key again must not add a second copy: that would make 201 keys and push out
    // k0.
    state.markAlerted("k5");
    EXPECT_EQ(state.alertedKeys.size(), 200);
    EXPECT_EQ(state.alertedKeys.first(), "k0");

    // The 201st key, k200, drops the oldest one, leaving k1 to k200.
    const QList<BlockNoticeAlert> first = state.apply(reply({notice("k200", 10)}), serverNow);
    EXPECT_EQ(identifiers(first), QStringList({"k200"}));
    EXPECT_EQ(state.alertedKeys.size(), 200);
    EXPECT_EQ(state.alertedKeys.first(), "k1");
    EXPECT_EQ(state.alertedKeys.last(), "k200");

    // k0 was pushed out: arriving again within 600 seconds it is notified again.
    EXPECT_EQ(identifiers(state.apply(reply({notice("k0", 10)}), serverNow)), QStringList({"k0"}));
}

// A request listed under the notice's id comes first. Failing that, the ask result for the notice
// is used, in its listed version if the reply lists the same request id. Asking is possible when
// the notice allows it and there is either no request or an "expired" one.
TEST(BlockNoticeState, RequestOfANoticeAndTheAskRule)
{
    struct Case {
        const char *name;
        bool ask;
        QList<ChildUnblockRequest> requests;
        QMap<QString, ChildUnblockRequest> askResults;
        // No value means no request was found, which differs from a request with an empty status:
        // the first allows asking, the second blocks it.
        std::optional<QString> requestStatus;
        bool canAsk;
    };
    const Case cases[] = {
        {"noRequest", true, {}, {}, std::nullopt, true},
        {"noticeDoesNotAllow", false, {}, {}, std::nullopt, false},
        {"expired", true, {request("r1", "n1", "expired")}, {}, "expired", true},
        {"pending", true, {request("r1", "n1", "pending")}, {}, "pending", false},
        {"emptyStatus", true, {request("r1", "n1", "")}, {}, "", false},
        {"expiredButNoticeDoesNotAllow", false, {request("r1", "n1", "expired")}, {}, "expired", false},
        {"listedByNoticeWinsOverAskResult", true, {request("r1", "n1", "declined")}, {{"n1", request("r2", "n1", "pending")}},
         "declined", false},
        {"askResultNotYetListed", true, {request("r7", "other", "allowed")}, {{"n1", request("r2", "n1", "expired")}},
         "expired", true},
        {"askResultListedUnderItsId", true, {request("r2", "", "allowed")}, {{"n1", request("r2", "n1", "pending")}},
         "allowed", false},
    };
    for (const Case &c : cases) {
        BlockNoticeState state;
        state.notices = {notice("n1", 60, c.ask)};
        state.requests = c.requests;
        state.askResults = c.askResults;
        const std::optional<ChildUnblockRequest> found = state.request(state.notices[0]);
        EXPECT_EQ(found ? std::optional(found->status) : std::nullopt, c.requestStatus) << c.name;
        const QList<BlockedEntry> rows = state.entries(serverNow);
        ASSERT_EQ(rows.size(), 1) << c.name;
        EXPECT_EQ(rows[0].canAsk, c.canAsk) << c.name;
        // Rows must find their request by the same lookup as request(), or the row and the ask
        // rule could disagree.
        EXPECT_EQ(rows[0].request, found) << c.name;
    }
}

TEST(BlockNoticeState, EntriesMeasureAgeOnTheServiceClock)
{
    BlockNoticeState state;
    state.notices = {notice("future", -60), notice("n23h30", 23 * 3600 + 1800), notice("n24h30", 24 * 3600 + 1800),
                     notice("n1", 60)};
    // The service is one hour ahead of the local clock.
    state.serverClockOffset = 3600;
    // Local time is 11:00 and the offset brings the reference to 12:00. "n24h30" is then 24.5
    // hours old and left out, though by the local clock it would be 23.5.
    const QDateTime localNow = serverNow.addSecs(-3600);
    QStringList shown;
    for (const BlockedEntry &row : state.entries(localNow))
        shown << row.id();
    // Stored order, not re-sorted; the local clock alone would also have kept "n24h30".
    EXPECT_EQ(shown, QStringList({"future", "n23h30", "n1"}));
}

TEST(BlockNoticeState, AnOffsetNoClockCanHaveLeavesTheLocalClockAsReference)
{
    // A damaged or edited stored state: the reference would leave the range of times.
    for (const double offset : {1e300, -1e300, 1e16}) {
        BlockNoticeState state;
        state.notices = {notice("n1", 60), notice("n25h", 25 * 3600)};
        // 1e300 does not even fit a 64-bit integer. 1e16 seconds does, but as milliseconds it is
        // 1e19, past the limit of about 9.2e18, so checking the seconds alone is not enough.
        state.serverClockOffset = offset;
        QStringList shown;
        for (const BlockedEntry &row : state.entries(serverNow))
            shown << row.id();
        // "n25h" is still left out, so the age limit keeps working against the local clock instead
        // of being skipped.
        EXPECT_EQ(shown, QStringList({"n1"})) << offset;
    }
}

TEST(BlockNoticeState, StoredFormRoundTripsAndNeedsEveryKey)
{
    BlockNoticeState state;
    // The quote in the cursor checks that text is escaped when written.
    state.cursor = "c\"1";
    state.requestsEtag = "e1";
    state.alertedKeys = {"n1", "r:r1:allowed"};
    state.notices = {notice("n1", 0), notice("n2", 10, false)};
    state.notices[0].hosts = {"a.example", "b.example"};
    state.notices[0].alsoCount = 3;
    state.requests = {request("r1", "n1", "allowed")};
    state.askResults = {{"n1", request("r1", "n1", "pending")}, {"n2", request("r2", "n2", "expired")}};
    state.serverClockOffset = -12.5;

    const QByteArray json = state.toJson();
    // The written order is fixed, with the cursor first and the clock offset last. A plain
    // QJsonObject would sort its keys and start with "alertedKeys".
    EXPECT_TRUE(json.startsWith(R"({"cursor":"c\"1","requestsEtag":"e1","alertedKeys":["n1","r:r1:allowed"],"notices":[{"id":"n1",)"))
        << json.constData();
    EXPECT_TRUE(json.endsWith(R"("serverClockOffset":-12.5})")) << json.constData();
    EXPECT_TRUE(json.contains(R"("askResults":{"n1":{"id":"r1","notice_id":"n1")")) << json.constData();
    EXPECT_EQ(BlockNoticeState::fromJson(json), state);
    // Empty values are valid as long as their keys are present.
    EXPECT_EQ(BlockNoticeState::fromJson(BlockNoticeState{}.toJson()), BlockNoticeState{});

    const QJsonObject object = QJsonDocument::fromJson(json).object();
    // A new stored field changes this count, and a state saved without it would then not load if
    // that key is required like the others.
    ASSERT_EQ(object.size(), 7);
    for (const QString &key : object.keys()) {
        QJsonObject without = object;
        without.remove(key);
        EXPECT_FALSE(BlockNoticeState::fromJson(QJsonDocument(without).toJson())) << key.toStdString();
    }
    // One element that does not read spoils the whole state.
    QByteArray badNotice = json;
    // This is the time of n2, ten seconds before 12:00:00.
    badNotice.replace(R"("at":"2025-03-01T11:59:50Z")", R"("at":"later")");
    // Confirms that the replacement matched, so a changed time format is reported here and not as
    // a wrongly accepted state.
    ASSERT_NE(badNotice, json);
    EXPECT_FALSE(BlockNoticeState::fromJson(badNotice));
    QByteArray badKey = json;
    badKey.replace(R"(["n1","r:r1:allowed"])", R"(["n1",2])");
    EXPECT_FALSE(BlockNoticeState::fromJson(badKey));
}

} // namespace

namespace {

// A reply far beyond what the state keeps: tens of thousands of fresh notices and decisions.
TEST(BlockNoticeState, AHugeReplyNotifiesAndStoresOnlyWhatTheStateKeeps)
{
    QList<BlockedNotice> notices;
    QList<ChildUnblockRequest> requests;
    for (int i = 0; i < 30000; ++i) {
        const QString id = QStringLiteral("n%1").arg(i);
        notices.append(notice(id, 30000 - i)); // the last ones are the newest
        requests.append(request(QStringLiteral("r%1").arg(i), id, i % 2 ? "allowed" : "pending"));
    }
    // A request an ask returned for a notice the reply pushes out, and one for a notice it keeps.
    BlockNoticeState state;
    // At 50 seconds this notice is fresh but older than the twenty kept, which are 1 to 20 seconds
    // old, so its ask result must go with it.
    state.notices = {notice("asked", 50)};
    state.askResults.insert("asked", request("r-asked", "asked", "pending"));
    requests.append(request("r-unrelated", "", "declined"));

    const QList<BlockNoticeAlert> alerts = state.apply(reply(notices, requests), serverNow);

    ASSERT_EQ(state.notices.size(), BlockNoticeState::maxNotices);
    EXPECT_EQ(state.notices.first().id, "n29999");
    EXPECT_TRUE(state.askResults.isEmpty());
    // Notice alerts only for the kept notices (600 s at most: the newest 600 of them are fresh,
    // the 20 kept among them), then at most 20 decisions.
    QStringList noticeAlerts;
    int decisionAlerts = 0;
    for (const BlockNoticeAlert &alert : alerts) {
        // Each notice in the reply has a request listed, so its alert is not askable; the "body "
        // prefix tells it from a decision, whose body is "why".
        if (alert.askable || alert.body.startsWith("body "))
            noticeAlerts << alert.identifier;
        else
            ++decisionAlerts;
    }
    QStringList kept = ids(state.notices);
    std::reverse(kept.begin(), kept.end()); // alerts come in reply order, oldest of them first
    EXPECT_EQ(noticeAlerts, kept);
    // About 15000 decisions qualify, and one reply announces at most twenty of them.
    EXPECT_EQ(decisionAlerts, BlockNoticeState::maxNotices);
    EXPECT_LE(state.alertedKeys.size(), BlockNoticeState::maxAlertedKeys);
    // Of the requests, only those of kept notices remain, and the rows still find theirs.
    EXPECT_EQ(state.requests.size(), BlockNoticeState::maxNotices);
    const QList<BlockedEntry> rows = state.entries(serverNow);
    ASSERT_EQ(rows.size(), BlockNoticeState::maxNotices);
    for (const BlockedEntry &row : rows) {
        ASSERT_TRUE(row.request) << row.notice.id.toStdString();
        EXPECT_EQ(row.request->noticeId, row.notice.id);
    }

    // The decisions left out are notified by the next replies, twenty at a time.
    const QList<BlockNoticeAlert> next = state.apply(reply({}, requests), serverNow);
    // Only announced decisions may be marked as alerted. Marking the ones left out as well would
    // make this second reply silent.
    EXPECT_EQ(next.size(), BlockNoticeState::maxNotices);
    const QStringList first = identifiers(alerts);
    const QStringList second = identifiers(next);
    // The first set also holds the ids of the announced notices, so a decision on one of those in
    // the second round would fail here too.
    EXPECT_FALSE(QSet<QString>(first.cbegin(), first.cend()).intersects(QSet<QString>(second.cbegin(), second.cend())));
}

TEST(BlockNoticeState, RequestsStoredAreThoseTheKeptNoticesFind)
{
    BlockNoticeState state;
    state.notices = {notice("a", 100), notice("b", 200)};
    // The request itself names no notice; the map key "b" is what ties it to one.
    state.askResults.insert("b", request("r-b-asked", "", "pending"));
    const QList<ChildUnblockRequest> listed = {request("r-x", "gone", "pending"), request("r-a1", "a", "declined"),
                                               request("r-a2", "a", "allowed"), request("r-b-asked", "", "allowed"),
                                               request("r-b-asked", "", "expired")};
    state.apply(reply({}, listed), serverNow);
    // One request per kept notice is stored, the first match in reply order: r-a1 for "a" by
    // notice id, and the "allowed" r-b-asked for "b" through its ask result. The later duplicates
    // and the request for "gone" are dropped.
    EXPECT_EQ(state.requests, (QList<ChildUnblockRequest>{listed[1], listed[3]}));
    EXPECT_EQ(state.request(state.notices[0])->id, "r-a1");
    EXPECT_EQ(state.request(state.notices[1])->status, "allowed");
}

} // namespace
