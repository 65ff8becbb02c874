// The notice routes as a device uses them: signed long polls of "/device/notices" and asks on
// "/device/unblock-requests", with the parent's side driven by the service's controls.
#include "HandSigner.h"
#include "HttpsClient.h"
#include "devservice/DevService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace devservice;

namespace {

// An empty or malformed body becomes an empty object, so a poll that timed out shows up as missing
// values in the expectations.
QJsonObject json(const HttpsClient::Response &response)
{
    return QJsonDocument::fromJson(response.body).object();
}

class NoticeRoutesTest : public ::testing::Test {
protected:
    // The device gets its secret straight away, without an upgrade exchange, so the routes expect
    // signed requests from the first call.
    void SetUp() override
    {
        ASSERT_TRUE(service.start());
        service.addEnrolledDevice(kDevice);
        service.setDeviceSecret(kDevice, kSecret);
    }

    // Signs as kDevice with kSecret whatever the object says. With sign set to false the same
    // request goes out without the signing headers.
    HttpsClient::Response signedPost(const QByteArray &route, const QJsonObject &object, bool sign = true)
    {
        // Serialised once and used for both signing and sending, so the signature covers exactly
        // the bytes sent.
        const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        HandSigned s{kDevice.toUtf8(), kSecret, "POST", "/api/v1" + route, body};
        // The counter makes the nonce unique within a test, so no request counts as a replay. It
        // is padded on the left to 22 characters: the first is 21 times "A" followed by "1".
        s.nonce = QByteArray::number(++m_nonce).rightJustified(22, 'A');
        QList<QPair<QByteArray, QByteArray>> headers = sign ? s.headers() : QList<QPair<QByteArray, QByteArray>>();
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        return client.send("POST", service.apiBaseURL() + route, body, headers);
    }

    // The defaults ask from the beginning and don't wait, so a plain poll() is answered at once. A
    // long wait needs an action that ends it within the client's 10 second limit.
    HttpsClient::Response poll(const QString &cursor = {}, const QString &etag = {}, int wait = 0)
    {
        return signedPost("/device/notices",
                          {{"device_id", kDevice}, {"cursor", cursor}, {"requests_etag", etag}, {"wait_seconds", wait}});
    }

    HttpsClient::Response ask(const QString &noticeId)
    {
        return signedPost("/device/unblock-requests", {{"device_id", kDevice}, {"notice_id", noticeId}});
    }

    // Runs `action` once the service has seen `count` requests, from inside a blocking send.
    void whenRequestsReach(size_t count, std::function<void()> action)
    {
        // The timer can fire during a blocking send because HttpsClient::send() keeps the event
        // loop running while it waits.
        auto *timer = new QTimer;
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [this, timer, count, action] {
            // The count covers every request since the service started, including those already
            // answered, so callers have to count the earlier ones in their test.
            if (service.requests().size() < count)
                return;
            // Stopped before the action runs, because the action may itself send a request and run
            // the event loop, and a live timer would then start it again.
            timer->stop();
            timer->deleteLater();
            action();
        });
        timer->start();
    }

    const QString kDevice = QStringLiteral("dev-notices-1");
    const QByteArray kSecret = QByteArray(32, '\x07');
    int m_nonce = 0;
    DevService service;
    // Declared after service, whose CA certificate it needs when it is constructed.
    HttpsClient client{service.certificates().caCertPem};
};

TEST_F(NoticeRoutesTest, PollDeliversNoticesAfterTheCursorAndTheRequestsTag)
{
    const QString first = service.addNotice(kDevice, {{"title", "First"}});
    const auto reply = poll();
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    const QJsonObject body = json(reply);
    ASSERT_EQ(body.value("notices").toArray().size(), 1);
    EXPECT_EQ(body.value("notices").toArray()[0].toObject().value("id").toString(), first);
    EXPECT_EQ(body.value("notices").toArray()[0].toObject().value("title").toString(), "First");
    EXPECT_TRUE(QDateTime::fromString(body.value("server_time").toString(), Qt::ISODate).isValid());
    const QString cursor = body.value("cursor").toString();
    const QString etag = body.value("requests_etag").toString();
    EXPECT_FALSE(cursor.isEmpty());
    EXPECT_FALSE(etag.isEmpty());

    // Nothing new: answered empty once the (zero) wait ends.
    const QJsonObject quiet = json(poll(cursor, etag));
    EXPECT_TRUE(quiet.value("notices").toArray().isEmpty());
    // With nothing delivered the cursor stays where it was, so a device can go on polling from the
    // same place.
    EXPECT_EQ(quiet.value("cursor").toString(), cursor);

    // A held poll is answered when a notice arrives.
    service.setNoticeWaitScale(1.0);
    // The two polls above were requests 1 and 2, so the third is the held one and the notice
    // arrives while it waits. If it did not wake the poll, the client would give up after 10
    // seconds and the size check would fail on an empty body.
    whenRequestsReach(3, [&] { service.addNotice(kDevice, {{"title", "Second"}}); });
    const QJsonObject woken = json(poll(cursor, etag, 120));
    ASSERT_EQ(woken.value("notices").toArray().size(), 1);
    EXPECT_EQ(woken.value("notices").toArray()[0].toObject().value("title").toString(), "Second");

    // A request made or decided changes the tag and ends the hold too.
    const QString cursor2 = woken.value("cursor").toString();
    // Request 4. It changes the requests tag, so the etag taken from the first poll is now out of
    // date.
    const QJsonObject created = json(ask(first));
    const QString requestId = created.value("request").toObject().value("id").toString();
    // Request 5. It may wait 120 seconds but has nothing to wait for, since its tag is already
    // stale.
    const QJsonObject listed = json(poll(cursor2, etag, 120));
    ASSERT_EQ(listed.value("requests").toArray().size(), 1);
    EXPECT_EQ(listed.value("requests").toArray()[0].toObject().value("status").toString(), "pending");
    // Request 6 is the poll on the next line, which carries the current cursor and tag and is
    // therefore held until this decision.
    whenRequestsReach(6, [&] { EXPECT_TRUE(service.decideRequest(requestId, "declined")); });
    const QJsonObject decided = json(poll(cursor2, listed.value("requests_etag").toString(), 120));
    // No notice was added, so the changed tag alone must have ended the hold.
    EXPECT_TRUE(decided.value("notices").toArray().isEmpty());
    EXPECT_EQ(decided.value("requests").toArray()[0].toObject().value("status").toString(), "declined");
}

TEST_F(NoticeRoutesTest, ANewerPollSupersedesTheHeldOne)
{
    service.setNoticeWaitScale(1.0);
    // Request 1, answered without waiting. It supplies a current cursor and tag, without which the
    // next poll would have no reason to be held.
    const QJsonObject first = json(poll());
    const QString cursor = first.value("cursor").toString();
    const QString etag = first.value("requests_etag").toString();
    HttpsClient::Response newer;
    // Runs inside the send of the held poll, which is request 2. The nested send finishes first,
    // and the outer one returns afterwards with the superseded answer.
    whenRequestsReach(2, [&] {
        // A separate client gives the newer poll its own connection while the fixture's client is
        // still waiting on the held one.
        HttpsClient other(service.certificates().caCertPem);
        const QByteArray body = QJsonDocument(QJsonObject{{"device_id", kDevice}, {"cursor", cursor},
                                                          {"requests_etag", etag}, {"wait_seconds", 0}})
                                    .toJson(QJsonDocument::Compact);
        HandSigned s{kDevice.toUtf8(), kSecret, "POST", "/api/v1/device/notices", body};
        // Differs from the fixture's nonces, which are padded with "A" and end in a number.
        s.nonce = "BBBBBBBBBBBBBBBBBBBBBB";
        auto headers = s.headers();
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        newer = other.send("POST", service.apiBaseURL() + "/device/notices", body, headers);
    });
    const QJsonObject held = json(poll(cursor, etag, 120));
    EXPECT_TRUE(held.value("superseded").toBool());
    EXPECT_TRUE(held.contains("server_time"));
    EXPECT_EQ(newer.status, 200);
    // An absent key also reads as false, so the newer poll need not carry the field.
    EXPECT_FALSE(json(newer).value("superseded").toBool());
}

TEST_F(NoticeRoutesTest, RoutesNeedAKnownDeviceAndItsSignature)
{
    const QJsonObject pollBody{{"device_id", kDevice}, {"cursor", ""}, {"requests_etag", ""}, {"wait_seconds", 0}};
    EXPECT_EQ(signedPost("/device/notices", pollBody, false).status, 401);
    EXPECT_EQ(signedPost("/device/unblock-requests", {{"device_id", kDevice}, {"notice_id", "x"}}, false).status, 401);
    // Signed correctly but without cursor, tag and wait, so it fails on its content with 400.
    EXPECT_EQ(signedPost("/device/notices", {{"device_id", kDevice}}).status, 400);
    // Changes the secret on the service's side only. The client keeps signing with kSecret, so a
    // complete body is now refused.
    service.setDeviceSecret(kDevice, QByteArray(32, '\x08'));
    EXPECT_EQ(signedPost("/device/notices", pollBody).status, 401);
    QJsonObject stranger = pollBody;
    stranger.insert("device_id", "someone-else");
    // The signature no longer matches the stored secret either, yet the answer is 404: an unknown
    // device in the body is reported ahead of that.
    EXPECT_EQ(signedPost("/device/notices", stranger).status, 404);
}

TEST_F(NoticeRoutesTest, AskMakesOnePendingRequestPerNotice)
{
    const QString notice = service.addNotice(kDevice, {{"site", "videos.example"}});
    const auto created = ask(notice);
    EXPECT_EQ(created.status, 201);
    const QJsonObject request = json(created).value("request").toObject();
    EXPECT_EQ(request.value("notice_id").toString(), notice);
    EXPECT_EQ(request.value("status").toString(), "pending");
    EXPECT_FALSE(json(created).value("message").toString().isEmpty());

    // Asking again is no error. It returns 200 instead of 201, flags the duplicate and refers to
    // the request already made.
    const auto again = ask(notice);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(json(again).value("duplicate").toBool());
    EXPECT_EQ(json(again).value("request").toObject().value("id"), request.value("id"));

    const auto unknown = ask("no-such-notice");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(json(unknown).value("code").toString(), "notice_expired");

    for (const char *status : {"allowed", "declined", "expired"}) {
        // Takes the notice's id here, while the poll test passes the request's id; both find the
        // request. A request already decided can be decided again, as the loop does.
        EXPECT_TRUE(service.decideRequest(notice, status));
        const QJsonObject decided = service.unblockRequests(kDevice)[0].toObject();
        EXPECT_EQ(decided.value("status").toString(), status);
        // The notice was added with a site and no title, so the title is filled in by the service.
        EXPECT_FALSE(decided.value("title").toString().isEmpty());
    }
    EXPECT_FALSE(service.decideRequest("nothing", "allowed"));
}

TEST_F(NoticeRoutesTest, ScriptedOnceRepliesComeFirstAndOnlyOnce)
{
    const QString notice = service.addNotice(kDevice);
    Reply refusal;
    refusal.status = 401;
    refusal.body = R"({"code":"invalid_signature"})";
    // The script is matched by method and full path, with the "/api/v1" prefix that the route
    // argument of signedPost() leaves out.
    service.scriptOnce("POST", "/api/v1/device/unblock-requests", refusal);
    EXPECT_EQ(ask(notice).status, 401);
    // The 201, and not 200 for a duplicate, shows that the scripted refusal replaced the built-in
    // route and left no request behind.
    EXPECT_EQ(ask(notice).status, 201);
}

} // namespace
