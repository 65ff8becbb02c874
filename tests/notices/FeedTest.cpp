/*
 * Runs the real feed against the fake HTTPS service to check when it polls, what it sends and
 * stores, and how asking a parent ends. Two clocks are at work: pollsNow moves the manual timers
 * and tells whether a poll is in flight, while finishPoll, waitFor and settle let real time pass
 * for the network. A poll has to be finished before the timers move on, because handling its reply
 * is what sets the next delay. A scripted reply answers one request; after that the service
 * answers by itself. The ask tests start from a running feed that already knows one notice.
 */
#include "FeedTestFixture.h"

#include <QElapsedTimer>

namespace {

using devservice::Reply;

// The given headers replace those of the scripted reply, even when the list is empty. The delay
// passes in real time, so the manual timers cannot skip it.
Reply replyOf(int status, const QByteArray &body, QList<QPair<QByteArray, QByteArray>> headers = {}, int delayMs = 0)
{
    Reply reply = scriptedReply(status, body);
    reply.headers = std::move(headers);
    reply.delayMs = delayMs;
    return reply;
}

TEST_F(FeedTest, ADeviceThatIsNotReadyNeverPolls)
{
    makeDevice(QStringLiteral("pending"));
    auto feed = makeFeed();
    feed->start();
    feed->start();
    EXPECT_FALSE(pollsNow(*feed));
    // 59.5 s and the 0.5 s below add up to exactly the 60 s of the re-check, so both sides of that
    // moment are covered.
    EXPECT_FALSE(pollsNow(*feed, 59.5));
    EXPECT_FALSE(pollsNow(*feed, 0.5)); // the re-check after 60 s sends nothing either
    EXPECT_FALSE(pollsNow(*feed, 600));
    EXPECT_EQ(notifier.authorizations, 0);

    // The upgrade completes: the next re-check polls and asks for permission once.
    state.reset();
    makeDevice();
    feed = makeFeed();
    feed->start();
    EXPECT_TRUE(pollsNow(*feed));
    EXPECT_EQ(notifier.authorizations, 1);
    finishPoll(*feed);
    // The second poll shows that permission is not asked for again with each poll.
    ASSERT_TRUE(pollsNow(*feed, 2));
    finishPoll(*feed);
    EXPECT_EQ(notifier.authorizations, 1);
    EXPECT_EQ(requestsTo(noticesPath).size(), 2u);
}

TEST_F(FeedTest, PollsSendTheStoredPositionAlsoAfterARestart)
{
    makeDevice();
    server.addNotice(deviceId, {{"title", "games.example was blocked"}});
    auto feed = makeFeed();
    feed->start();
    ASSERT_TRUE(pollsNow(*feed));
    finishPoll(*feed);
    ASSERT_EQ(feed->entries().size(), 1);
    EXPECT_EQ(feed->entries()[0].notice.title, "games.example was blocked");
    ASSERT_EQ(notifier.posts.size(), 1u);
    EXPECT_TRUE(notifier.posts[0].askable);

    const QJsonObject first = bodiesTo(noticesPath).at(0);
    // Compares the whole object, so a missing or an additional key fails too. Before the first
    // reply, cursor and tag are sent as empty texts, not left out.
    EXPECT_EQ(first, QJsonObject({{"device_id", deviceId}, {"cursor", ""}, {"requests_etag", ""}, {"wait_seconds", 120}}));
    const QString cursor = feed->state().cursor;
    const QString etag = feed->state().requestsEtag;
    EXPECT_FALSE(cursor.isEmpty());
    EXPECT_FALSE(etag.isEmpty());

    // The next poll, two seconds after an accepted reply, sends them back.
    EXPECT_FALSE(pollsNow(*feed, 1.5));
    ASSERT_TRUE(pollsNow(*feed, 0.5));
    // An in-flight poll may not have reached the service yet, so its body can only be read once
    // the service has logged it.
    ASSERT_TRUE(waitFor([&] { return requestsTo(noticesPath).size() == 2; }));
    // Stopped with the poll still open, so that its reply cannot change the stored position that
    // the restarted feed is compared with.
    feed->stop();
    EXPECT_EQ(bodiesTo(noticesPath).at(1).value("cursor").toString(), cursor);

    // A new run reads them from the defaults.
    feed.reset();
    auto restarted = makeFeed();
    // The entry is there before the new feed has been started, so it can only come from the
    // defaults.
    EXPECT_EQ(restarted->entries().size(), 1);
    restarted->start();
    ASSERT_TRUE(pollsNow(*restarted));
    ASSERT_TRUE(waitFor([&] { return requestsTo(noticesPath).size() == 3; }));
    EXPECT_EQ(bodiesTo(noticesPath).at(2),
              QJsonObject({{"device_id", deviceId}, {"cursor", cursor}, {"requests_etag", etag}, {"wait_seconds", 120}}));
}

TEST_F(FeedTest, EachOutcomeWaitsItsDelayAndWritesItsLine)
{
    struct Case {
        const char *name;
        Reply reply;
        double delay;
        QString line; // empty: none
    };
    // The server time alone is enough for an accepted reply.
    const QByteArray quiet = R"({"server_time":"2026-01-01T12:00:00Z"})";
    const Case cases[] = {
        {"ok", replyOf(200, quiet), 2, {}},
        {"featureOff", replyOf(403, R"({"code":"notices_disabled"})"), 1800, "[BlockNotice] feed unavailable (notices_disabled) — pausing"},
        {"featureOffDefault", replyOf(404, "{}"), 1800, "[BlockNotice] feed unavailable (device_not_found) — pausing"},
        // A code that would end the line and start a forged one, reversed by an override.
        {"featureOffForged", replyOf(403, R"({"code":"x\n[BlockNotice] ask abcdef…: allowed\u202e"})"), 1800,
         "[BlockNotice] feed unavailable (x\\n[BlockNotice] ask abcdef…: allowed\\u{202e}) — pausing"},
        {"featureOffHuge", replyOf(403, "{\"code\":\"" + QByteArray(100000, 'c') + "\"}"), 1800,
         "[BlockNotice] feed unavailable (" + QString(256, QLatin1Char('c')) + "...) — pausing"},
        {"signingUnavailable", replyOf(503, R"({"code":"signing_unavailable"})"), 1800,
         "[BlockNotice] feed unavailable (signing_unavailable) — pausing"},
        {"rateLimited", replyOf(429, "{}", {{"Retry-After", "7"}}), 7, "[BlockNotice] feed rate-limited; retry in 7s"},
        {"superseded", replyOf(200, R"({"server_time":"2026-01-01T12:00:00Z","superseded":true})"), 30,
         "[BlockNotice] superseded by another poll; waiting 30s"},
        {"badRequest", replyOf(400, R"({"code":"bad"})"), 1800, "[BlockNotice] feed rejected the request (400/413) — backing off"},
        {"badSignature", replyOf(401, "{}"), 0, "[BlockNotice] feed signature rejected (401)"},
        {"serverError", replyOf(500, "{}"), 30, {}},
        {"html", replyOf(200, "<html>maintenance</html>"), 30, {}},
    };
    makeDevice();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new feed starts at the bottom of the delay ladder. With a shared one, the html row
        // would wait 60 s after serverError instead of 30.
        auto feed = makeFeed();
        server.scriptOnce("POST", noticesPath, c.reply);
        diagnostics.clear();
        feed->start();
        ASSERT_TRUE(pollsNow(*feed));
        finishPoll(*feed);
        const QStringList lines = diagnostics.lines().filter("[BlockNotice]");
        // Comparing the whole list also catches a line written twice, or one written by a row that
        // expects none.
        EXPECT_EQ(lines, c.line.isEmpty() ? QStringList() : QStringList({c.line}));
        // The poll must not come half a second early: for a delay of 7 that means nothing at 6.5 s
        // and a poll at 7 s. A delay of 0 has no earlier moment to check.
        if (c.delay > 0) {
            EXPECT_FALSE(pollsNow(*feed, c.delay - 0.5));
        }
        EXPECT_TRUE(pollsNow(*feed, c.delay > 0 ? 0.5 : 0));
        // The check above left a second poll in flight, so this loop is stopped before the next
        // row's feed takes over.
        feed->stop();
    }
}

TEST_F(FeedTest, SignatureRejectedTwiceWaitsFiveMinutes)
{
    makeDevice();
    auto feed = makeFeed();
    // Two rejections are queued, one for the first poll and one for its immediate repeat. Only the
    // second leads to the 300 s wait.
    server.scriptOnce("POST", noticesPath, replyOf(401, "{}"));
    server.scriptOnce("POST", noticesPath, replyOf(401, "{}"));
    feed->start();
    ASSERT_TRUE(pollsNow(*feed));
    finishPoll(*feed);
    ASSERT_TRUE(pollsNow(*feed)); // at once, signed anew
    finishPoll(*feed);
    EXPECT_FALSE(pollsNow(*feed, 299.5));
    EXPECT_TRUE(pollsNow(*feed, 0.5));
    ASSERT_TRUE(waitFor([&] { return requestsTo(noticesPath).size() == 3; }));
    const auto polls = requestsTo(noticesPath);
    // Different nonces show that the repeat was signed again and not just resent.
    EXPECT_NE(polls[0].header("X-VQ-Nonce"), polls[1].header("X-VQ-Nonce"));
}

TEST_F(FeedTest, AServiceThatSupersedesThePollIsAnsweredAfterThirtySeconds)
{
    makeDevice();
    auto feed = makeFeed();
    feed->start();
    ASSERT_TRUE(pollsNow(*feed)); // learns the requests tag
    finishPoll(*feed);
    // From here on the service holds a quiet poll for its full wait. That works only because the
    // first poll has already brought the requests tag; with a new tag it would answer at once.
    server.setNoticeWaitScale(1.0);
    ASSERT_TRUE(pollsNow(*feed, 2));
    ASSERT_TRUE(waitFor([&] { return requestsTo(noticesPath).size() == 2; }));
    // Another copy of the device polls: the service ends this one as superseded.
    auto other = makeFeed();
    other->start();
    ASSERT_TRUE(pollsNow(*other));
    finishPoll(*feed);
    EXPECT_TRUE(diagnostics.contains("[BlockNotice] superseded by another poll; waiting 30s"));
    // The newer poll is the one that survives; only the older one is ended.
    EXPECT_TRUE(other->isPollInFlight());
    other->stop();
    EXPECT_FALSE(pollsNow(*feed, 29.5));
    EXPECT_TRUE(pollsNow(*feed, 0.5));
    feed->stop();
}

TEST_F(FeedTest, AReplyToAStoppedLoopIsNeverUsed)
{
    makeDevice();
    auto feed = makeFeed();
    const QByteArray withNotice =
        R"({"server_time":"2026-01-01T12:00:00Z","cursor":"9","notices":[{"id":"stale","at":"2026-01-01T12:00:00Z","title":"Stale"}]})";
    // The delay of 1.5 s lets this reply come due after the loop was stopped, started again and
    // served by another poll.
    server.scriptOnce("POST", noticesPath, replyOf(200, withNotice, {}, 1500));
    feed->start();
    ASSERT_TRUE(pollsNow(*feed));
    ASSERT_TRUE(waitFor([&] { return requestsTo(noticesPath).size() == 1; }));
    feed->stop();
    EXPECT_FALSE(feed->isPollInFlight());
    feed->start();
    ASSERT_TRUE(pollsNow(*feed));
    finishPoll(*feed);
    // Outlasts the 1.5 s, so a stale reply that was still listened to would have shown its effect
    // by now.
    settle(1800);
    EXPECT_TRUE(feed->entries().isEmpty());
    EXPECT_TRUE(notifier.posts.empty());
    // Taking over the stale cursor would change the position sent with the next poll.
    EXPECT_NE(feed->state().cursor, "9");
}

TEST_F(FeedTest, PollSoonOnlyReplacesAWaitingPoll)
{
    makeDevice();
    auto feed = makeFeed();
    feed->pollSoon();
    EXPECT_FALSE(pollsNow(*feed)); // stopped
    server.setNoticeWaitScale(1.0);
    feed->start();
    ASSERT_TRUE(pollsNow(*feed));
    ASSERT_TRUE(waitFor([&] { return requestsTo(noticesPath).size() == 1; }));
    feed->pollSoon(); // in flight: nothing
    // Fires whatever pollSoon might have made due now; settle then gives such a poll time to
    // appear in the service's count.
    timers.advance(0);
    settle();
    EXPECT_EQ(requestsTo(noticesPath).size(), 1u);

    // Waiting 30 s after a transient outcome, pollSoon polls at once instead.
    feed->stop();
    server.setNoticeWaitScale(0);
    server.scriptOnce("POST", noticesPath, replyOf(500, "{}"));
    feed->start();
    ASSERT_TRUE(pollsNow(*feed));
    finishPoll(*feed);
    // Only 10 of the 30 s have passed, so the poll after pollSoon comes 20 s before its time.
    EXPECT_FALSE(pollsNow(*feed, 10));
    feed->pollSoon();
    EXPECT_TRUE(pollsNow(*feed));
    finishPoll(*feed);
    // The replaced poll of the 30 s is gone: the next comes 2 s after this ok reply.
    EXPECT_FALSE(pollsNow(*feed, 1.5));
    EXPECT_TRUE(pollsNow(*feed, 0.5));
    feed->stop();
}

TEST_F(FeedTest, AQuietPollHeldForItsWholeWaitIsNotCut)
{
    // Time-outs scaled by 1/20 (a request's own 60 s would be 3 s, the long-poll session waits 7.5 s
    // idle), the service's hold of 120 s by 1/25: the poll is held for 4.8 s.
    makeNetwork(0.05);
    server.setNoticeWaitScale(0.04);
    makeDevice();
    auto feed = makeFeed();
    feed->start();
    ASSERT_TRUE(pollsNow(*feed)); // answered at once: the requests tag is new to the device
    finishPoll(*feed);
    // This poll sends the tag learned from the first, so the service has nothing new and holds it.
    ASSERT_TRUE(pollsNow(*feed, 2));
    QElapsedTimer held;
    held.start();
    ASSERT_TRUE(waitFor([&] { return !feed->isPollInFlight(); }, 30000));
    // The limit lies between the 3 s time-out and the 4.8 s hold. The clock starts just after the
    // poll was sent, so it may show slightly less than the full hold.
    EXPECT_GE(held.elapsed(), 4000); // the service did hold it past a request's own time-out
    EXPECT_EQ(feed->state().cursor, "0"); // accepted, not a transport failure
    // The 2 s delay is a second proof of acceptance: a transport failure would wait 30 s.
    EXPECT_FALSE(pollsNow(*feed, 1.5));
    EXPECT_TRUE(pollsNow(*feed, 0.5));
    feed->stop();
}

// ---- asking ------------------------------------------------------------------------------------

class FeedAskTest : public FeedTest {
protected:
    // A running feed that knows one askable notice.
    void SetUp() override
    {
        FeedTest::SetUp();
        makeDevice();
        // The id is longer than six characters, so the tests can see that log lines show only
        // "abcdef…".
        noticeId = server.addNotice(deviceId, {{"id", "abcdefgh"}, {"title", "videos.example was blocked"}});
        feed = makeFeed();
        feed->start();
        ASSERT_TRUE(pollsNow(*feed));
        finishPoll(*feed);
        ASSERT_EQ(feed->entries().size(), 1);
        ASSERT_TRUE(feed->showsAsk(feed->entries()[0]));
        // Drops the lines of the first poll, so that a test sees only what its own actions write.
        diagnostics.clear();
    }

    // Stays empty when no completion arrives in time, so callers check the result before they use
    // it.
    std::optional<AskOutcome> askAndWait()
    {
        std::optional<AskOutcome> outcome;
        EXPECT_TRUE(feed->ask(noticeId, [&](const AskOutcome &o) { outcome = o; }));
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        return outcome;
    }

    QString noticeId;
    // Being a member of the derived class, the feed is destroyed before the fixture's timers,
    // defaults and network, which it was built on.
    std::unique_ptr<BlockNoticeFeed> feed;
};

TEST_F(FeedAskTest, ARejectedSignatureIsRetriedOnceWithAFreshOne)
{
    // Only the first attempt is scripted; the service answers the second itself and creates the
    // request.
    server.scriptOnce("POST", askPath, replyOf(401, R"({"code":"invalid_signature"})"));
    const std::optional<AskOutcome> outcome = askAndWait();
    ASSERT_TRUE(outcome && outcome->request);
    EXPECT_EQ(outcome->request->status, "pending");
    const auto asks = requestsTo(askPath);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_NE(asks[0].header("X-VQ-Nonce"), asks[1].header("X-VQ-Nonce"));
    EXPECT_EQ(QJsonDocument::fromJson(asks[1].body).object(), QJsonObject({{"device_id", deviceId}, {"notice_id", noticeId}}));
    // The result is kept under the notice's id, which is how the entry below finds its request.
    EXPECT_EQ(feed->state().askResults.value(noticeId).id, outcome->request->id);
    ASSERT_EQ(feed->entries().size(), 1);
    EXPECT_EQ(feed->entries()[0].request, outcome->request);
    EXPECT_FALSE(feed->entries()[0].canAsk);
    EXPECT_EQ(feed->messages().value(noticeId), "Your parent has been asked.");
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[BlockNotice] ask abcdef…: pending")));
    // Stored: a new run shows the request too.
    auto restarted = makeFeed();
    EXPECT_EQ(restarted->entries()[0].request, outcome->request);
}

TEST_F(FeedAskTest, ASignatureRejectedTwiceEndsWithoutARequest)
{
    server.scriptOnce("POST", askPath, replyOf(401, R"({"message":"first"})"));
    server.scriptOnce("POST", askPath, replyOf(401, R"({"message":"Signature still wrong"})"));
    const std::optional<AskOutcome> outcome = askAndWait();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->request);
    // The caller gets the message of the last attempt; "first" is lost with the retry.
    EXPECT_EQ(outcome->message, "Signature still wrong");
    EXPECT_EQ(requestsTo(askPath).size(), 2u);
    // A rejected signature does not count as feature off, so the notice can be asked about again.
    EXPECT_TRUE(feed->askAvailable());
    EXPECT_TRUE(feed->showsAsk(feed->entries()[0]));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[BlockNotice] ask abcdef…: no request")));
}

TEST_F(FeedAskTest, OneAskPerNoticeAtATime)
{
    // Holds the first ask open for half a second, long enough to try a second one.
    server.scriptOnce("POST", askPath, replyOf(201, R"({"message":"Asked"})", {}, 500));
    int completions = 0;
    EXPECT_TRUE(feed->ask(noticeId, [&](const AskOutcome &) { ++completions; }));
    EXPECT_TRUE(feed->asking().contains(noticeId));
    EXPECT_FALSE(feed->showsAsk(feed->entries()[0]));
    // The refused ask returns false and its callback never runs, which is why completions stays at
    // 1.
    EXPECT_FALSE(feed->ask(noticeId, [&](const AskOutcome &) { ++completions; }));
    ASSERT_TRUE(waitFor([&] { return completions == 1; }));
    settle();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(requestsTo(askPath).size(), 1u);
    EXPECT_TRUE(feed->asking().isEmpty());
}

TEST_F(FeedAskTest, AnAskWhileNotReadyAnswersAtOnceAndSendsNothing)
{
    // Without the secret the device is no longer ready, although the feed is still running.
    keychainService.deleteSecret();
    std::optional<AskOutcome> outcome;
    // The callback runs before ask returns, so the outcome is checked without waiting. The result
    // is still true: the ask was answered, not refused.
    EXPECT_TRUE(feed->ask(noticeId, [&](const AskOutcome &o) { outcome = o; }));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message, "Couldn't ask right now. Try again later.");
    EXPECT_FALSE(outcome->request || outcome->featureOff || outcome->retryWithFreshSignature);
    EXPECT_EQ(feed->messages().value(noticeId), outcome->message);
    EXPECT_TRUE(feed->asking().isEmpty());
    settle();
    EXPECT_TRUE(requestsTo(askPath).empty());
    EXPECT_TRUE(diagnostics.lines().filter("[BlockNotice]").isEmpty());
}

TEST_F(FeedAskTest, FeatureOffHidesAskingUntilAnAcceptedReply)
{
    server.scriptOnce("POST", askPath, replyOf(403, R"({"message":"Asking is off for this device."})"));
    const std::optional<AskOutcome> outcome = askAndWait();
    ASSERT_TRUE(outcome && outcome->featureOff);
    EXPECT_FALSE(feed->askAvailable());
    // The entry itself stays askable. Only the feed-wide switch hides the button, so turning it on
    // again is enough to bring the button back.
    EXPECT_TRUE(feed->entries()[0].canAsk);
    EXPECT_FALSE(feed->showsAsk(feed->entries()[0]));

    // A poll's featureOff keeps it off; the next accepted reply turns it on, messages stay.
    server.scriptOnce("POST", noticesPath, replyOf(403, "{}"));
    ASSERT_TRUE(pollsNow(*feed, 2));
    finishPoll(*feed);
    EXPECT_FALSE(feed->askAvailable());
    // A poll that found the feature off is repeated after 1800 s. This one gets the service's own,
    // accepted reply.
    ASSERT_TRUE(pollsNow(*feed, 1800));
    finishPoll(*feed);
    EXPECT_TRUE(feed->askAvailable());
    EXPECT_TRUE(feed->showsAsk(feed->entries()[0]));
    EXPECT_EQ(feed->messages().value(noticeId), "Asking is off for this device.");
}

TEST_F(FeedAskTest, ResetForgetsEverythingAndAnAskStillInFlightChangesNothing)
{
    bool completed = false;
    // A complete request, so that handling this reply would visibly change the state, the messages
    // and the defaults.
    server.scriptOnce("POST", askPath, replyOf(201, R"({"message":"Asked","request":{"id":"old-req","notice_id":"abcdefgh",)"
                                                   R"("status":"pending","created_at":"2026-01-01T12:00:00Z","updated_at":"2026-01-01T12:00:00Z"}})",
                                                   {}, 800));
    ASSERT_TRUE(feed->ask(noticeId, [&](const AskOutcome &) { completed = true; }));
    // The ask must have reached the service before the reset, or its reply would not be a late
    // one.
    ASSERT_TRUE(waitFor([&] { return requestsTo(askPath).size() == 1; }));
    feed->reset();
    EXPECT_FALSE(defaults->contains(BlockNoticeFeed::defaultsKey));
    EXPECT_TRUE(feed->entries().isEmpty());
    EXPECT_TRUE(feed->messages().isEmpty());
    EXPECT_TRUE(feed->asking().isEmpty());
    EXPECT_FALSE(feed->isRunning());

    settle(1500); // the ask's reply arrives meanwhile
    // After a reset the completion is not called at all, so a caller must not rely on it to finish
    // its own work.
    EXPECT_FALSE(completed);
    EXPECT_EQ(feed->state(), BlockNoticeState());
    // Checked again after the reply's time: a late write would bring the removed key back.
    EXPECT_FALSE(defaults->contains(BlockNoticeFeed::defaultsKey));
    EXPECT_TRUE(feed->messages().isEmpty());
    EXPECT_TRUE(diagnostics.lines().filter("[BlockNotice] ask").isEmpty());
    EXPECT_FALSE(pollsNow(*feed, 3600)); // stopped until the next start
}

} // namespace
