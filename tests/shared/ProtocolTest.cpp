/*
 * Checks the JSON documents that carry helper requests and responses, and the settings and status
 * payloads nested inside them. Round-trip tests encode a value, decode it and compare, while
 * objectOf parses the same bytes with Qt's own reader, so key names and value types are pinned
 * independently of the project's decoders. Tables of handwritten documents then fix which missing,
 * null or mistyped fields make a document unreadable. The last tests cover the status timestamp, a
 * number of seconds counted from the start of 2001 in UTC.
 */
#include "shared/HelperProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <limits>

namespace {

// Bytes that are not a JSON object give an empty object, so a broken encoding shows up as a failed
// comparison.
QJsonObject objectOf(const QByteArray &document)
{
    return QJsonDocument::fromJson(document).object();
}

// The two lists differ and so do the two flags, so a codec that swapped either pair would fail the
// comparisons. The values are positional and must follow the field order of HelperDNSSettings.
HelperDNSSettings sampleSettings()
{
    return {{QStringLiteral("10.0.0.53"), QStringLiteral("fd00::53")},
            {QStringLiteral("10.0.0.53")},
            QStringLiteral("https://family.dns.example/dns-query/abc?x=1&y=2"),
            false,
            true};
}

} // namespace

TEST(HelperProtocol, SettingsTravelAsBase64OfCompactJsonInsideTheRequest)
{
    const HelperRequest request{QStringLiteral("updateSettings"), sampleSettings().encode(), QStringLiteral("token")};
    const QByteArray document = request.encode();
    // JSON escapes a newline inside a string, so a raw one here could only come from indented
    // formatting.
    EXPECT_FALSE(document.contains('\n'));

    const QJsonObject object = objectOf(document);
    // Unwraps the payload by hand, so an encoder and decoder that agreed on some other nesting
    // would still fail.
    const QByteArray nested = QByteArray::fromBase64(object.value(QStringLiteral("data")).toString().toLatin1());
    EXPECT_EQ(objectOf(nested).value(QStringLiteral("dohEndpoint")).toString(), *sampleSettings().dohEndpoint);

    const std::optional<HelperRequest> decoded = HelperRequest::decode(document);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, request);
    EXPECT_EQ(HelperDNSSettings::decode(*decoded->data), sampleSettings());
}

TEST(HelperProtocol, StatusRoundTripsInsideTheResponseWithANumericTimestamp)
{
    HelperStatus status;
    status.isRunning = true;
    status.isFirewallActive = true;
    // Quotes and brackets in the text must survive JSON escaping inside the nested document.
    status.dnsIssues = {QStringLiteral("Wi-Fi: Expected [\"1.1.1.1\"], found []")};
    status.currentDNSServers = {QStringLiteral("1.1.1.1")};
    // One minute and 40.5 seconds after the reference moment, hence the 100.5 expected below; that
    // value is exact in binary.
    status.timestamp = QDateTime(QDate(2001, 1, 1), QTime(0, 1, 40, 500), Qt::UTC);

    HelperResponse response = HelperResponse::ok();
    response.data = status.encode();
    const std::optional<HelperResponse> decoded = HelperResponse::decode(response.encode());
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->data);
    EXPECT_EQ(HelperStatus::decode(*decoded->data), status);

    const QJsonValue timestamp = objectOf(status.encode()).value(QStringLiteral("timestamp"));
    ASSERT_TRUE(timestamp.isDouble());
    EXPECT_DOUBLE_EQ(timestamp.toDouble(), 100.5);
}

TEST(HelperProtocol, OptionalFieldsAreLeftOutAndPingCarriesOnlyItsMessage)
{
    HelperResponse pong = HelperResponse::ok();
    pong.message = QStringLiteral("pong");
    // Whole objects are compared, so an unset field written as null would fail just as an
    // unexpected key would.
    EXPECT_EQ(objectOf(pong.encode()), (QJsonObject{{"success", true}, {"message", "pong"}}));
    EXPECT_EQ(objectOf(HelperResponse::failure("Unauthorized").encode()),
              (QJsonObject{{"success", false}, {"error", "Unauthorized"}}));
    EXPECT_EQ(objectOf(HelperRequest{QStringLiteral("ping"), {}, {}}.encode()), (QJsonObject{{"command", "ping"}}));
}

TEST(HelperProtocol, ReadersAcceptAnEscapedSolidusAndAnyKeyOrder)
{
    // Five "?" in a row hold a whole Base64 group of 0x3F bytes, which encodes to a solidus.
    HelperDNSSettings settings = sampleSettings();
    // Three 0x3F bytes encode to "Pz8/". A Base64 group may start up to two bytes into the run, so
    // five are needed to be sure of three aligned ones.
    settings.dohEndpoint = QStringLiteral("https://family.dns.example/?????");
    QByteArray base64 = settings.encode().toBase64();
    ASSERT_TRUE(base64.contains('/'));
    // JSON allows "/" to be written as "\/", so the reader has to undo the escape before it
    // decodes the Base64.
    base64.replace("/", "\\/");
    const QByteArray document = "{\"authToken\":\"t\",\"data\":\"" + base64 + "\",\"command\":\"updateSettings\"}";
    const std::optional<HelperRequest> request = HelperRequest::decode(document);
    ASSERT_TRUE(request);
    EXPECT_EQ(HelperDNSSettings::decode(*request->data), settings);

    const std::optional<HelperDNSSettings> escapedEndpoint = HelperDNSSettings::decode(
        R"({"dnsServers":[],"dnsServerIPs":[],"dohEndpoint":"https:\/\/a.example\/q","blockOtherDNS":true,"enforceDoH":false})");
    ASSERT_TRUE(escapedEndpoint);
    EXPECT_EQ(escapedEndpoint->dohEndpoint, QStringLiteral("https://a.example/q"));
}

// One row for either reading suite. The name becomes part of the test's name, so it must be unique
// within its suite and hold no spaces or punctuation.
struct ReadCase {
    const char *name;
    const char *document;
    bool readable;
};

class RequestReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RequestReading, MissingNullAndWrongTypeRules)
{
    EXPECT_EQ(HelperRequest::decode(GetParam().document).has_value(), GetParam().readable) << GetParam().document;
}

// Optional fields may be absent or null but not of another type, while command must be a string.
// The dataNotBase64 row needs strict decoding, since Qt's default skips characters outside the
// alphabet. The trailingBytes row shows that a second document after the first spoils both.
INSTANTIATE_TEST_SUITE_P(
    HelperProtocol, RequestReading,
    ::testing::Values(ReadCase{"minimal", R"({"command":"ping"})", true},
                      ReadCase{"unknownKeyIgnored", R"({"command":"ping","extra":[1,2]})", true},
                      ReadCase{"nullOptionals", R"({"command":"ping","data":null,"authToken":null})", true},
                      ReadCase{"missingCommand", R"({"authToken":"t"})", false},
                      ReadCase{"nullCommand", R"({"command":null})", false},
                      ReadCase{"numericCommand", R"({"command":7})", false},
                      ReadCase{"numericToken", R"({"command":"ping","authToken":7})", false},
                      ReadCase{"dataNotBase64", R"({"command":"ping","data":"not base64!"})", false},
                      ReadCase{"notAnObject", R"(["ping"])", false},
                      ReadCase{"cutShort", R"({"command":"pi)", false},
                      ReadCase{"trailingBytes", R"({"command":"ping"}{"command":"ping"})", false},
                      ReadCase{"empty", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

class SettingsReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReading, MissingNullAndWrongTypeRules)
{
    EXPECT_EQ(HelperDNSSettings::decode(GetParam().document).has_value(), GetParam().readable) << GetParam().document;
}

// Only dohEndpoint may be absent (first row) or null (second row). Values are not converted: the
// text "true" is no flag, and one number in a list rejects the whole document.
INSTANTIATE_TEST_SUITE_P(
    HelperProtocol, SettingsReading,
    ::testing::Values(
        ReadCase{"complete", R"({"dnsServers":["1.1.1.1"],"dnsServerIPs":[],"blockOtherDNS":true,"enforceDoH":true})", true},
        ReadCase{"nullEndpoint", R"({"dnsServers":[],"dnsServerIPs":[],"dohEndpoint":null,"blockOtherDNS":true,"enforceDoH":true})", true},
        ReadCase{"missingFlag", R"({"dnsServers":[],"dnsServerIPs":[],"blockOtherDNS":true})", false},
        ReadCase{"nullList", R"({"dnsServers":null,"dnsServerIPs":[],"blockOtherDNS":true,"enforceDoH":true})", false},
        ReadCase{"flagAsText", R"({"dnsServers":[],"dnsServerIPs":[],"blockOtherDNS":"true","enforceDoH":true})", false},
        ReadCase{"listOfNumbers", R"({"dnsServers":[1],"dnsServerIPs":[],"blockOtherDNS":true,"enforceDoH":true})", false},
        ReadCase{"endpointAsNumber", R"({"dnsServers":[],"dnsServerIPs":[],"dohEndpoint":5,"blockOtherDNS":true,"enforceDoH":true})", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HelperProtocol, StatusNeedsEveryFieldAndATimestampNumber)
{
    HelperStatus status;
    status.timestamp = QDateTime::currentDateTimeUtc();
    QJsonObject object = objectOf(status.encode());
    EXPECT_TRUE(HelperStatus::fromJson(object));

    QJsonObject isoTime = object;
    isoTime.insert(QStringLiteral("timestamp"), QStringLiteral("2025-01-31T09:05:00Z"));
    EXPECT_FALSE(HelperStatus::fromJson(isoTime));
    // Removed from the object that was read successfully above, not from isoTime, so the missing
    // key alone explains the refusal.
    object.remove(QStringLiteral("currentDNSServers"));
    EXPECT_FALSE(HelperStatus::fromJson(object));
}

// A time on the socket names a representable moment, rounded to the millisecond; any other number
// makes the status unreadable, like a value of the wrong type.
TEST(HelperProtocol, StatusTimestampRoundsToTheMillisecondAndRefusesNumbersThatNameNoTime)
{
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    struct Case {
        const char *timestamp;
        std::optional<qint64> msecsAfterReference;
    };
    // Rounding, not truncation, is expected: 100.4996 s is 100499.6 ms and gives 100500, and -0.4
    // ms gives 0. Among the refused values, 1e308 overflows to infinity when multiplied by 1000,
    // and 9007199254741 s is 9007199254741000 ms, just past 2^53, where doubles stop holding every
    // whole number.
    for (const Case &c : {
             Case{"1.001", 1001}, // 1.001 * 1000 is just below 1001 in binary
             Case{"100.4996", 100500},
             Case{"-0.0004", 0},
             Case{"788918400.007", 788918400007LL},
             Case{"1e19", std::nullopt},
             Case{"-1e19", std::nullopt},
             Case{"1e308", std::nullopt},
             Case{"9007199254741", std::nullopt},
         }) {
        HelperStatus status;
        QJsonObject object = objectOf(status.encode());
        object.remove(QStringLiteral("timestamp"));
        QByteArray document = QJsonDocument(object).toJson(QJsonDocument::Compact);
        // Drops the closing brace and splices the number in as text, so the decoder sees the
        // digits exactly as the table has them. The leading comma is valid because other fields
        // remain in the object.
        document.chop(1);
        document += QByteArray(",\"timestamp\":") + c.timestamp + "}";
        QString error;
        const std::optional<HelperStatus> decoded = HelperStatus::decode(document, &error);
        if (c.msecsAfterReference) {
            ASSERT_TRUE(decoded) << c.timestamp << ": " << error.toStdString();
            EXPECT_EQ(reference.msecsTo(decoded->timestamp), *c.msecsAfterReference) << c.timestamp;
        } else {
            EXPECT_FALSE(decoded) << c.timestamp;
            // The message must name the timestamp, which proves that the refusal came from the
            // number and not from the spliced document.
            EXPECT_EQ(error, "key \"timestamp\" is not a time") << c.timestamp;
        }
    }
    // JSON has no notation for infinities or NaN, so these go straight to the conversion.
    for (double notFinite : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(HelperTime::fromReferenceSeconds(notFinite));
}
