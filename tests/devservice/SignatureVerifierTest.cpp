// The service's check of the device-signing headers, against requests signed by hand.
#include "devservice/DevService.h"

#include "HandSigner.h"

#include <gtest/gtest.h>

using namespace devservice;
using Verdict = DevService::SignatureVerdict;

namespace {

const QString kDevice = QStringLiteral("3f2c9a10-device");
const QByteArray kSecret = QByteArray(32, '\x5a');

// The defaults describe a valid request, so a test changes just the field it is about.
struct Signed {
    QByteArray method = "POST";
    QByteArray path = "/api/v1/device/checkin";
    QByteArray body = R"({"device_id":"3f2c9a10-device","device_type":"macos"})";
    qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    QByteArray nonce = "AAECAwQFBgcICQoLDA0ODw";
    QByteArray secret = kSecret;
};

// The headers are computed from the fields as they stand now. Changing the returned request later
// leaves them as they were, which is how the tests imitate tampering.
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
    // The service is not started: verifySignature() is called directly on a recorded request, so
    // no network is involved.
    void SetUp() override { service.setDeviceSecret(kDevice, kSecret); }
    DevService service;
};

} // namespace

TEST_F(SignatureVerifierTest, VerdictsForAlteredStaleAndForeignRequests)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *name;
        // A change made here is covered by the signature, while one made in afterSigning is not.
        // That separates a request signed with odd values from one altered on the way.
        std::function<void(Signed &)> beforeSigning;
        std::function<void(RecordedRequest &)> afterSigning;
        Verdict expected;
    };
    // Generic, so that one lambda fits both function types.
    const auto nothing = [](auto &) {};
    // The limit is 300 seconds either way, so 301 fails, while 250 leaves 50 seconds of slack for
    // a slow run. Index 2 is the nonce and index 0 the device, in the order HandSigned::headers()
    // returns them. The lower-case method is in the request as well as in the signature and is
    // still refused.
    const std::vector<Case> cases = {
        {"valid", nothing, nothing, Verdict::valid},
        {"altered body", nothing, [](RecordedRequest &r) { r.body.replace("macos", "linux"); }, Verdict::badSignature},
        {"altered path", nothing, [](RecordedRequest &r) { r.path = "/api/v1/device/event"; }, Verdict::badSignature},
        {"wrong secret", [](Signed &s) { s.secret = QByteArray(32, '\x01'); }, nothing, Verdict::badSignature},
        {"method signed in lower case", [](Signed &s) { s.method = "post"; }, nothing, Verdict::badSignature},
        {"stale by 301 s", [&](Signed &s) { s.timestamp = now - 301; }, nothing, Verdict::staleTimestamp},
        {"ahead by 301 s", [&](Signed &s) { s.timestamp = now + 301; }, nothing, Verdict::staleTimestamp},
        {"old but within 300 s", [&](Signed &s) { s.timestamp = now - 250; }, nothing, Verdict::valid},
        {"missing nonce", nothing, [](RecordedRequest &r) { r.headers.removeAt(2); }, Verdict::missingHeaders},
        {"unknown device", nothing, [](RecordedRequest &r) { r.headers[0].second = "someone-else"; },
         Verdict::unknownDevice},
    };
    int count = 0;
    for (const Case &c : cases) {
        Signed s;
        s.nonce = "nonce-" + QByteArray::number(++count) + "-abcdefghijklmn"; // no case replays another
        c.beforeSigning(s);
        RecordedRequest request = sign(s);
        c.afterSigning(request);
        EXPECT_EQ(service.verifySignature(request), c.expected) << c.name;
    }
}

TEST_F(SignatureVerifierTest, NonceIsSpentOnlyByAnAuthenticRequest)
{
    const RecordedRequest request = sign({});
    // Keeps the headers, and so the nonce, of the genuine request.
    RecordedRequest forged = request;
    forged.body = "{}";
    EXPECT_EQ(service.verifySignature(forged), Verdict::badSignature);
    // The order matters: the forged request came first with the same nonce, and had it used that
    // nonce up, this would be a replay.
    EXPECT_EQ(service.verifySignature(request), Verdict::valid);
    EXPECT_EQ(service.verifySignature(request), Verdict::replayedNonce);
}

TEST_F(SignatureVerifierTest, PathIsCheckedPercentDecodedAndClockOffsetMovesFreshness)
{
    Signed s;
    s.path = "/api/v1/enrollment/status/a b";
    RecordedRequest request = sign(s);
    // The signature was made over the path with a plain space, while the request carries it
    // encoded.
    request.path = "/api/v1/enrollment/status/a%20b";
    EXPECT_EQ(service.verifySignature(request), Verdict::valid);

    // The timestamp in s is about the present, so a clock 400 seconds ahead puts it past the 300
    // second limit. The new nonce rules out a replay as the cause.
    service.setClockOffset(400);
    s.nonce = "another-nonce-abcdefgh";
    EXPECT_EQ(service.verifySignature(sign(s)), Verdict::staleTimestamp);
}
