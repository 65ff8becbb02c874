// The service's check of the device-signing headers, against requests signed by hand.
#include "devservice/DevService.h"

#include "HandSigner.h"

#include <gtest/gtest.h>

using namespace devservice;
using Verdict = DevService::SignatureVerdict;

namespace {

const QString kDevice = QStringLiteral("3f2c9a10-device");
const QByteArray kSecret = QByteArray(32, '\x5a');

struct Signed {
    QByteArray method = "POST";
    QByteArray path = "/api/v1/device/checkin";
    QByteArray body = R"({"device_id":"3f2c9a10-device","device_type":"macos"})";
    qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    QByteArray nonce = "AAECAwQFBgcICQoLDA0ODw";
    QByteArray secret = kSecret;
};

RecordedRequest sign(const Signed &s)
{
    RecordedRequest request;
    request.method = s.method;
    request.path = s.path;
    request.body = s.body;
    request.headers = HandSigned{kDevice.toUtf8(), s.secret, s.method, s.path, s.body, s.timestamp, s.nonce}.headers();
    return request;
}

class SignatureVerifierTest : public ::testing::Test {
protected:
    void SetUp() override { service.setDeviceSecret(kDevice, kSecret); }
    DevService service;
};

} // namespace

TEST_F(SignatureVerifierTest, VerdictsForAlteredStaleReplayedAndForeignRequests)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *name;
        std::function<RecordedRequest()> make;
        Verdict expected;
    };
    int nonce = 0;
    // Each case its own nonce, so that only the replay case meets a nonce twice.
    const auto fresh = [&nonce](Signed s) {
        s.nonce = "nonce-" + QByteArray::number(++nonce) + "-abcdefghijklmn";
        return s;
    };
    const std::vector<Case> cases = {
        {"valid", [&] { return sign(fresh({})); }, Verdict::valid},
        {"altered body",
         [&] {
             auto request = sign(fresh({}));
             request.body.replace("macos", "linux");
             return request;
         },
         Verdict::badSignature},
        {"altered path",
         [&] {
             auto request = sign(fresh({}));
             request.path = "/api/v1/device/event";
             return request;
         },
         Verdict::badSignature},
        {"wrong secret",
         [&] {
             Signed s = fresh({});
             s.secret = QByteArray(32, '\x01');
             return sign(s);
         },
         Verdict::badSignature},
        {"lower-case method signed as such",
         [&] {
             Signed s = fresh({});
             s.method = "post";
             return sign(s);
         },
         Verdict::badSignature},
        {"stale by 301 s",
         [&] {
             Signed s = fresh({});
             s.timestamp = now - 301;
             return sign(s);
         },
         Verdict::staleTimestamp},
        {"from the future by 301 s",
         [&] {
             Signed s = fresh({});
             s.timestamp = now + 301;
             return sign(s);
         },
         Verdict::staleTimestamp},
        {"old but within 300 s",
         [&] {
             Signed s = fresh({});
             s.timestamp = now - 250;
             return sign(s);
         },
         Verdict::valid},
        {"missing nonce",
         [&] {
             auto request = sign(fresh({}));
             request.headers.removeAt(2);
             return request;
         },
         Verdict::missingHeaders},
        {"unknown device",
         [&] {
             auto request = sign(fresh({}));
             request.headers[0].second = "someone-else";
             return request;
         },
         Verdict::unknownDevice},
    };
    for (const Case &c : cases)
        EXPECT_EQ(service.verifySignature(c.make()), c.expected) << c.name;
}

TEST_F(SignatureVerifierTest, NonceIsSpentOnlyByAnAuthenticRequest)
{
    const RecordedRequest request = sign({});
    RecordedRequest forged = request;
    forged.body = "{}";
    EXPECT_EQ(service.verifySignature(forged), Verdict::badSignature);
    EXPECT_EQ(service.verifySignature(request), Verdict::valid);
    EXPECT_EQ(service.verifySignature(request), Verdict::replayedNonce);
}

TEST_F(SignatureVerifierTest, PathIsCheckedPercentDecodedAndClockOffsetMovesFreshness)
{
    Signed s;
    s.path = "/api/v1/enrollment/status/a b";
    RecordedRequest request = sign(s);
    request.path = "/api/v1/enrollment/status/a%20b";
    EXPECT_EQ(service.verifySignature(request), Verdict::valid);

    service.setClockOffset(400);
    s.nonce = "another-nonce-abcdefgh";
    EXPECT_EQ(service.verifySignature(sign(s)), Verdict::staleTimestamp);
}
