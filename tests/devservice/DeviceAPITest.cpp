// The built-in device API and DNS-over-HTTPS route, driven over HTTPS as a device would.
#include "HandSigner.h"
#include "HttpsClient.h"
#include "devservice/DevService.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace devservice;

namespace {

// A body that is not a JSON object gives an empty object, so later lookups compare as undefined
// and fail an expectation instead of crashing.
QJsonObject json(const HttpsClient::Response &response)
{
    return QJsonDocument::fromJson(response.body).object();
}

// signedPost() serialises an object twice, once to sign and once to send. That works because
// QJsonObject keeps its keys sorted, so equal objects give equal bytes.
QByteArray body(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

class DeviceAPITest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a service that
    // did not start.
    void SetUp() override { ASSERT_TRUE(service.start()); }

    // The header list is taken by value, so the content type can be appended without touching the
    // caller's list. Without extra headers the request goes out unsigned.
    HttpsClient::Response post(const QByteArray &route, const QJsonObject &object,
                               QList<QPair<QByteArray, QByteArray>> headers = {})
    {
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        return client.send("POST", service.apiBaseURL() + route, body(object), headers);
    }

    HttpsClient::Response get(const QString &route) { return client.send("GET", service.apiBaseURL() + route); }

    // Signs as kDevice whatever device_id the object carries, which lets a test make the two
    // disagree. The nonce comes from the caller, so a test can repeat one on purpose to provoke a
    // replay.
    HttpsClient::Response signedPost(const QByteArray &route, const QJsonObject &object, const QByteArray &secret,
                                     const QByteArray &nonce)
    {
        // The signed path is the absolute path on the server, without scheme and host, so the
        // "/api/v1" prefix is added to the route by hand. The timestamp keeps its default, the
        // current time.
        HandSigned s{kDevice.toUtf8(), secret, "POST", "/api/v1" + route, body(object)};
        s.nonce = nonce;
        return post(route, object, s.headers());
    }

    QJsonObject checkinBody() const { return {{"device_id", kDevice}, {"device_type", "macos"}}; }

    const QString kDevice = QStringLiteral("dev-0001");
    DevService service;
    // Must stay declared after service: members are initialised in declaration order, and this
    // initialiser reads the service's CA certificate. It also runs before SetUp() starts the
    // service.
    HttpsClient client{service.certificates().caCertPem};
};

} // namespace

TEST_F(DeviceAPITest, EnrollmentPendsUntilCompletedThenHandsOutTheServiceURLs)
{
    const auto init = post("/enrollment/init",
                           {{"device_id", "PROPOSED-ID"}, {"device_name", "Kid's Mac"}, {"device_type", "macos"}});
    ASSERT_EQ(init.status, 200) << init.body.constData();
    const QString deviceId = json(init)["device_id"].toString();
    EXPECT_FALSE(deviceId.isEmpty());
    // The id sent by the device is just a proposal. The service answers with one of its own, and
    // the later calls have to use that one.
    EXPECT_NE(deviceId, "PROPOSED-ID");
    EXPECT_FALSE(json(init)["enrollment_code"].toString().isEmpty());
    // Internet date-time without fractional seconds, as the device reads it.
    EXPECT_TRUE(QDateTime::fromString(json(init)["expires_at"].toString(), Qt::ISODate).isValid());
    EXPECT_FALSE(json(init)["expires_at"].toString().contains('.'));
    EXPECT_EQ(service.pendingEnrollments(), QStringList{deviceId});

    EXPECT_EQ(json(get("/enrollment/status/" + deviceId))["status"], "pending");
    EXPECT_TRUE(service.completeEnrollment(deviceId));
    // A second completion reports false because the enrollment is no longer pending.
    EXPECT_FALSE(service.completeEnrollment(deviceId));

    const QJsonObject completed = json(get("/enrollment/status/" + deviceId));
    EXPECT_EQ(completed["status"], "completed");
    EXPECT_EQ(completed["device_id"], deviceId);
    EXPECT_EQ(completed["doh_endpoint"], service.origin() + "/dns-query");
    EXPECT_EQ(completed["doh_base_url"], service.origin());
    EXPECT_EQ(completed["api_base_url"], service.apiBaseURL());

    // The enrolled device is the one the status route describes.
    const QJsonObject status = json(get("/devices/me"));
    // This request names no device in its path or headers, so the answer depends on the single
    // enrollment completed above.
    EXPECT_EQ(status["device_id"], deviceId);
    EXPECT_EQ(status["device_name"], "Kid's Mac");
    EXPECT_EQ(status["is_protected"], false);
}

TEST_F(DeviceAPITest, EnrollmentEndsExpiredByCommandOrByTheClockAndAutoCompletes)
{
    const QJsonObject request{{"device_id", "X"}, {"device_name", "Mac"}, {"device_type", "macos"}};
    const QString byCommand = json(post("/enrollment/init", request))["device_id"].toString();
    // Left alone by the command below, so that its end can be put down to the clock.
    const QString byClock = json(post("/enrollment/init", request))["device_id"].toString();
    EXPECT_TRUE(service.expireEnrollment(byCommand));
    EXPECT_EQ(json(get("/enrollment/status/" + byCommand))["status"], "expired");

    // The offset is in seconds. One second past the lifetime makes the enrollment overdue at once,
    // so the test needs no waiting.
    service.setClockOffset(DeviceAPI::enrollmentLifetimeSeconds + 1);
    EXPECT_EQ(json(get("/enrollment/status/" + byClock))["status"], "expired");
    // An expired enrollment can't be completed afterwards.
    EXPECT_FALSE(service.completeEnrollment(byClock));

    service.setClockOffset(0);
    // Set after the two cases above, because a zero delay could have completed those enrollments
    // before they expired. With zero, the first status query already finds the new one completed.
    service.setAutoCompleteAfter(0);
    const QString automatic = json(post("/enrollment/init", request))["device_id"].toString();
    EXPECT_EQ(json(get("/enrollment/status/" + automatic))["status"], "completed");
}

TEST_F(DeviceAPITest, BadEnrollmentRequestsGetErrorBodies)
{
    // Valid JSON that lacks device_name, whereas the "<html>" request further down is not JSON at
    // all. Both end in 400.
    const auto missingName = post("/enrollment/init", {{"device_id", "X"}, {"device_type", "macos"}});
    EXPECT_EQ(missingName.status, 400);
    EXPECT_EQ(json(missingName)["error"], "invalid_request");
    EXPECT_EQ(client.send("POST", service.apiBaseURL() + "/enrollment/init", "<html>").status, 400);
    const auto unknown = get("/enrollment/status/nobody");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(json(unknown)["error"], "not_found");
    // No enrollment has succeeded in this test, so there is no device to describe.
    EXPECT_EQ(get("/devices/me").status, 404);
}

TEST_F(DeviceAPITest, CheckinHeartbeatAndEventsOfALegacyDevice)
{
    // The same body is sent before and after the device is added, which ties the 404 to the
    // unknown device and not to the content.
    EXPECT_EQ(post("/device/checkin", checkinBody()).status, 404);
    // Adds the device without the enrollment exchange and without a secret, which is why the
    // unsigned posts below are accepted.
    service.addEnrolledDevice(kDevice);

    QJsonObject checkin = checkinBody();
    checkin["protected"] = true;
    checkin["tunnel_state"] = "up";
    const auto reply = post("/device/checkin", checkin);
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    EXPECT_EQ(json(reply)["status"], "ok");
    EXPECT_EQ(json(reply)["success"], true);
    EXPECT_EQ(json(reply)["doh_endpoint"], service.plainDoHEndpoint());
    // Offering the upgrade has not been switched on here, so the key must be absent and not merely
    // empty.
    EXPECT_FALSE(json(reply).contains("upgrade"));
    // The "protected" flag of the check-in comes back under another name, is_protected, in the
    // device status.
    EXPECT_EQ(json(get("/devices/me"))["is_protected"], true);

    EXPECT_EQ(post("/devices/heartbeat", {{"device_id", kDevice}}).status, 200);
    EXPECT_EQ(post("/devices/heartbeat", {{"device_id", "stranger"}}).status, 404);
    EXPECT_EQ(post("/device/event", {{"device_id", kDevice}, {"event", "screen_locked"}}).status, 200);
    // The device is known, so this 400 is due to the missing event field.
    EXPECT_EQ(post("/device/event", {{"device_id", kDevice}}).status, 400);
}

TEST_F(DeviceAPITest, SigningUpgradeIsOfferedUntilConfirmedAndThenSignaturesAreRequired)
{
    service.addEnrolledDevice(kDevice);
    service.setOfferUpgrade(true);

    const QJsonObject offer = json(post("/device/checkin", checkinBody()))["upgrade"].toObject();
    const QByteArray secret = QByteArray::fromBase64(offer["device_secret"].toString().toLatin1());
    const QString token = offer["doh_token"].toString();
    EXPECT_EQ(secret.size(), 32);
    // The alphabet has 32 symbols, 5 bits each, so 26 characters carry up to 130 bits.
    EXPECT_TRUE(QRegularExpression("^[0-9a-v]{26}$").match(token).hasMatch()) << token.toStdString();
    EXPECT_EQ(offer["doh_endpoint"], service.origin() + "/dns-query/" + token);
    EXPECT_EQ(offer["doh_base_url"], service.origin());
    // Has to be fatal, since the next line dereferences the result.
    ASSERT_TRUE(service.issuedUpgrade(kDevice));
    EXPECT_EQ(service.issuedUpgrade(kDevice)->secret, secret);

    // The same offer again until the device confirms; unsigned check-ins still pass meanwhile.
    EXPECT_EQ(json(post("/device/checkin", checkinBody()))["upgrade"].toObject(), offer);

    // An unsigned check-in still passes at this stage, but a signature that is present and wrong
    // is refused. Signing is optional before confirmation; a bad signature is not ignored.
    const auto forged = signedPost("/device/checkin", checkinBody(), QByteArray(32, 'x'), "nonce-forged-0000000000");
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(json(forged)["error"], "invalid_signature");

    const QJsonObject confirm{{"device_id", kDevice}, {"doh_token", token}, {"url_switched", true}};
    EXPECT_EQ(post("/device/upgrade/confirm", confirm).status, 401); // needs the secret
    QJsonObject wrongToken = confirm;
    // Well formed, with 26 characters of the right alphabet, but not the token issued. The
    // signature is correct, so the request gets past that check and fails with 400 on its content.
    wrongToken["doh_token"] = "0123456789abcdefghijklmnop";
    EXPECT_EQ(signedPost("/device/upgrade/confirm", wrongToken, secret, "nonce-confirm-000000001").status, 400);
    // Takes a nonce of its own, because repeating the one from the refused confirmation could be
    // rejected as a replay.
    EXPECT_EQ(signedPost("/device/upgrade/confirm", confirm, secret, "nonce-confirm-000000002").status, 200);
    EXPECT_TRUE(service.issuedUpgrade(kDevice)->confirmed);

    // The same unsigned body that was accepted before the confirmation. The error is now
    // signature_required, as distinct from invalid_signature for the forged one.
    const auto unsignedCheckin = post("/device/checkin", checkinBody());
    EXPECT_EQ(unsignedCheckin.status, 401);
    EXPECT_EQ(json(unsignedCheckin)["error"], "signature_required");
    const auto signedCheckin = signedPost("/device/checkin", checkinBody(), secret, "nonce-checkin-000000001");
    ASSERT_EQ(signedCheckin.status, 200);
    EXPECT_FALSE(json(signedCheckin).contains("upgrade"));
    // After confirmation the check-in reports the endpoint with the token, where a legacy device
    // gets the plain one.
    EXPECT_EQ(json(signedCheckin)["doh_endpoint"], offer["doh_endpoint"]);
    // The very same signed request a second time is a replay.
    EXPECT_EQ(signedPost("/device/checkin", checkinBody(), secret, "nonce-checkin-000000001").status, 401);
}

TEST_F(DeviceAPITest, SignedRequestMustNameTheDeviceOfItsBody)
{
    service.addEnrolledDevice(kDevice);
    service.addEnrolledDevice("other-device");
    // Only kDevice gets a secret. The other device is enrolled too, so the refusal below can't be
    // blamed on an unknown device.
    service.setDeviceSecret(kDevice, QByteArray(32, 's'));
    const QJsonObject otherBody{{"device_id", "other-device"}, {"device_type", "macos"}};
    // The signature is correct for kDevice and covers this body, yet the body speaks for
    // other-device. The mismatch alone must lead to 401.
    const auto reply = signedPost("/device/checkin", otherBody, QByteArray(32, 's'), "nonce-mismatch-00000001");
    EXPECT_EQ(reply.status, 401);
}

namespace {

// "example.test" IN A, id 0xBEEF, recursion desired; written out byte by byte.
const QByteArray kQuery = QByteArray::fromHex("beef01000001000000000000"
                                              "076578616d706c65"
                                              "0474657374"
                                              "00"
                                              "00010001");

} // namespace

TEST_F(DeviceAPITest, DoHRouteAnswersTheVeryQuery)
{
    const QList<QPair<QByteArray, QByteArray>> dnsMessage{{"Content-Type", "application/dns-message"},
                                                          {"Accept", "application/dns-message"}};
    const auto reply = client.send("POST", service.plainDoHEndpoint(), kQuery, dnsMessage);
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    EXPECT_EQ(reply.header("Content-Type"), "application/dns-message");
    const QByteArray expected = QByteArray::fromHex("beef81800001000100000000"
                                                    "076578616d706c65047465737400" "00010001"
                                                    "c00c" "0001" "0001" "0000003c" "0004" "7f000001");
    // Compared as hex so that a failure prints readable bytes. The whole message is checked,
    // including the id and question repeated from the query.
    EXPECT_EQ(reply.body.toHex(), expected.toHex());

    // An AAAA question is answered with no records, still NOERROR.
    QByteArray aaaa = kQuery;
    // The query is 12 header bytes, 14 name bytes (8 + 5 + 1), 2 for the type and 2 for the class,
    // 30 in all. Index 30 - 3 = 27 is therefore the low byte of the type.
    aaaa[aaaa.size() - 3] = 28;
    const auto empty = client.send("POST", service.plainDoHEndpoint(), aaaa, dnsMessage);
    ASSERT_EQ(empty.status, 200);
    // The 12 header bytes are enough here, as they hold the record counts, with zero answers.
    EXPECT_EQ(empty.body.left(12).toHex(), QByteArray("beef81800001000000000000"));
}

TEST_F(DeviceAPITest, DoHRouteRefusesWhatIsNotAQueryForAKnownToken)
{
    const QList<QPair<QByteArray, QByteArray>> dnsMessage{{"Content-Type", "application/dns-message"}};
    // The query itself is good, so the 404 comes from a token that was not issued.
    const QString unknownToken = service.plainDoHEndpoint() + "/0123456789abcdefghijklmnop";
    EXPECT_EQ(client.send("POST", unknownToken, kQuery, dnsMessage).status, 404);

    service.addEnrolledDevice(kDevice);
    service.setOfferUpgrade(true);
    // The reply is ignored; the check-in is made so that an upgrade is issued and the next line
    // has an endpoint to read.
    post("/device/checkin", checkinBody());
    const QString tokenised = service.issuedUpgrade(kDevice)->endpoint;
    EXPECT_EQ(client.send("POST", tokenised, kQuery, dnsMessage).status, 200);

    struct Case {
        const char *name;
        QByteArray method;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int status;
    };
    // Each case spoils one thing about a request that was just answered with 200. Eleven bytes is
    // one short of a DNS header, and dropping the last two cuts off the class. Replacing byte 2
    // sets the top flag bit, which marks a reply, and byte 5 is the low half of the question
    // count. The zero byte is built with QByteArray(1, '\0') because a "\0" literal would be taken
    // as an empty string.
    const std::vector<Case> cases = {
        {"GET", "GET", {}, {}, 405},
        {"not a DNS message", "POST", kQuery, {{"Content-Type", "application/json"}}, 415},
        {"short", "POST", kQuery.left(11), dnsMessage, 400},
        {"question cut off", "POST", kQuery.left(kQuery.size() - 2), dnsMessage, 400},
        {"a reply, not a query", "POST", QByteArray(kQuery).replace(2, 1, "\x81"), dnsMessage, 400},
        {"no question", "POST", QByteArray(kQuery).replace(5, 1, QByteArray(1, '\0')), dnsMessage, 400},
        {"HTML", "POST", "<html><body>hello</body></html>", dnsMessage, 400},
    };
    for (const Case &c : cases)
        EXPECT_EQ(client.send(c.method, tokenised, c.body, c.headers).status, c.status) << c.name;

    // The request below is the one that got 200 earlier, so the 503 is due to this switch alone.
    service.setDoHFailing(true);
    EXPECT_EQ(client.send("POST", tokenised, kQuery, dnsMessage).status, 503);
}
