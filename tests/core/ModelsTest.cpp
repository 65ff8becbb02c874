/*
 * Checks how the JSON records are read from and written to bytes. Reading is mostly table-driven:
 * each row pairs a type-erased reader with a JSON text and says whether a record should come out,
 * so one parameterized test covers several record types. Separate tests then look at the values,
 * at the wording of errors and at the rule for a successful check-in. The writing tests mostly
 * compare exact bytes, so key order and the leaving out of unset values are part of what they hold
 * fixed.
 */
#include "core/Models.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

namespace {

// Reads `json` as record R and reports only whether it was readable.
template <typename R>
std::function<bool(const QByteArray &)> readable()
{
    // The conversion to std::function hides R, which lets rows for different record types share
    // one table.
    return [](const QByteArray &json) { return R::fromJson(json).has_value(); };
}

// One row of the reading table. The name becomes the last part of the test's name, so it must be
// unique in the table and made of letters, digits and underscores, as GoogleTest demands.
struct ReadCase {
    const char *name;
    std::function<bool(const QByteArray &)> read;
    QByteArray json;
    bool expectReadable;
};

class RecordReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordReading, FollowsTheKeyRules)
{
    const ReadCase &c = GetParam();
    EXPECT_EQ(c.read(c.json), c.expectReadable) << c.json.constData();
}

const QByteArray offer = R"({"device_secret":"s","doh_token":"t","doh_endpoint":"https://d/dns-query/t","doh_base_url":"https://d"})";

// The two refused dates at the edges look valid until they are moved to UTC:
// 9999-12-31T23:59:59-01:00 becomes 00:59:59 on the first day of year 10000, and
// 0001-01-01T00:00:00+01:00 becomes 23:00 on the last day of year 0. The row "truncated" lacks
// just the closing brace. The lambda at the end gives readable names such as
// Rules/RecordReading.FollowsTheKeyRules/statusNull.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecordReading,
    ::testing::Values(
        // Required keys: missing, null or wrongly typed make the record unreadable.
        ReadCase{"statusMissing", readable<EnrollmentStatusResponse>(), R"({"device_id":"d"})", false},
        ReadCase{"statusNull", readable<EnrollmentStatusResponse>(), R"({"status":null})", false},
        ReadCase{"statusNumber", readable<EnrollmentStatusResponse>(), R"({"status":1})", false},
        ReadCase{"statusOnly", readable<EnrollmentStatusResponse>(), R"({"status":"pending"})", true},
        ReadCase{"isProtectedMissing", readable<DeviceStatus>(), R"({"device_id":"d","device_name":"n"})", false},
        ReadCase{"isProtectedString", readable<DeviceStatus>(), R"({"device_id":"d","device_name":"n","is_protected":"true"})", false},
        ReadCase{"isProtectedFlag", readable<DeviceStatus>(), R"({"device_id":"d","device_name":"n","is_protected":false})", true},
        ReadCase{"apiErrorWithoutError", readable<APIError>(), R"({"message":"m"})", false},
        ReadCase{"apiErrorWithError", readable<APIError>(), R"({"error":"e"})", true},
        ReadCase{"initWithoutCode", readable<InitEnrollmentResponse>(), R"({"device_id":"d"})", false},
        // Optional keys: missing or null give no value; a wrong type is as bad as a bad required key.
        ReadCase{"optionalNull", readable<EnrollmentStatusResponse>(), R"({"status":"s","doh_endpoint":null})", true},
        ReadCase{"optionalWrongType", readable<EnrollmentStatusResponse>(), R"({"status":"s","doh_endpoint":5})", false},
        ReadCase{"optionalFlagWrongType", readable<CheckinResponse>(), R"({"success":"yes"})", false},
        ReadCase{"emptyCheckin", readable<CheckinResponse>(), "{}", true},
        // A nested record counts as a whole: one missing key spoils the outer record, null is no offer.
        ReadCase{"offerComplete", readable<CheckinResponse>(), R"({"upgrade":)" + offer + "}", true},
        ReadCase{"offerNull", readable<CheckinResponse>(), R"({"upgrade":null})", true},
        ReadCase{"offerWithoutBaseUrl", readable<CheckinResponse>(),
                 R"({"upgrade":{"device_secret":"s","doh_token":"t","doh_endpoint":"e"}})", false},
        ReadCase{"offerNotObject", readable<CheckinResponse>(), R"({"upgrade":"yes"})", false},
        // Unknown keys are ignored.
        ReadCase{"unknownKeys", readable<EnrollmentStatusResponse>(), R"({"status":"s","extra":{"a":[1]}})", true},
        // Stored record: the date is required and must be an internet date-time; the upgrade state is optional.
        ReadCase{"storedWithoutDate", readable<StoredDeviceInfo>(), R"({"device_id":"d","device_name":"n"})", false},
        ReadCase{"storedBadDate", readable<StoredDeviceInfo>(), R"({"device_id":"d","device_name":"n","enrolled_at":"yesterday"})", false},
        ReadCase{"storedNumberDate", readable<StoredDeviceInfo>(), R"({"device_id":"d","device_name":"n","enrolled_at":7})", false},
        ReadCase{"storedMinimal", readable<StoredDeviceInfo>(), R"({"device_id":"d","device_name":"n","enrolled_at":"2025-03-01T08:30:00Z"})", true},
        // Only dates whose UTC form keeps a four-digit year, so that the written record reads again.
        ReadCase{"storedLastYear", readable<StoredDeviceInfo>(), R"({"device_id":"d","device_name":"n","enrolled_at":"9999-12-31T23:59:59Z"})", true},
        ReadCase{"storedPastLastYearInUtc", readable<StoredDeviceInfo>(), R"({"device_id":"d","device_name":"n","enrolled_at":"9999-12-31T23:59:59-01:00"})", false},
        ReadCase{"storedBeforeFirstYearInUtc", readable<StoredDeviceInfo>(), R"({"device_id":"d","device_name":"n","enrolled_at":"0001-01-01T00:00:00+01:00"})", false},
        // Not JSON, not an object, or nothing at all.
        ReadCase{"emptyBytes", readable<CheckinResponse>(), "", false},
        ReadCase{"html", readable<CheckinResponse>(), "<html>404</html>", false},
        ReadCase{"array", readable<CheckinResponse>(), "[]", false},
        ReadCase{"truncated", readable<CheckinResponse>(), R"({"status":"ok")", false}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

// The suite name may be used again here because the parameterized tests are registered with their
// prefix, as Rules/RecordReading.
TEST(RecordReading, OptionalValuesAndNestedRecordComeThrough)
{
    // One optional key is absent and the other is null; both must end as an empty optional, not as
    // an empty text.
    const auto status = EnrollmentStatusResponse::fromJson(R"({"status":"completed","doh_endpoint":null})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "completed");
    EXPECT_FALSE(status->deviceId);
    EXPECT_FALSE(status->dohEndpoint);

    const auto checkin = CheckinResponse::fromJson(R"({"success":true,"upgrade":)" + offer + "}");
    // Both levels are asserted before use, since the lines below dereference the reply and the
    // nested offer.
    ASSERT_TRUE(checkin && checkin->upgrade);
    EXPECT_EQ(checkin->upgrade->dohToken, "t");
    EXPECT_EQ(checkin->upgrade->dohBaseUrl, "https://d");
}

TEST(RecordReading, ErrorsNameTheKeyButNeverTheValue)
{
    JsonRecord::CodingError error;
    // A number where a text is expected. The error must give the path through the outer record,
    // while the digits that were read stay out of it.
    EXPECT_FALSE(CheckinResponse::fromJson(R"({"upgrade":{"device_secret":12345678,"doh_token":"t","doh_endpoint":"e","doh_base_url":"b"}})", &error));
    EXPECT_TRUE(error.fullDescription.contains("upgrade.device_secret")) << error.fullDescription.toStdString();
    EXPECT_FALSE(error.fullDescription.contains("12345678"));

    // Here the fault is a missing key, after two keys that hold values. The base URL is missing as
    // well, but the endpoint is the key the error has to name.
    EXPECT_FALSE(CheckinResponse::fromJson(R"({"upgrade":{"device_secret":"c2VjcmV0","doh_token":"tok"}})", &error));
    EXPECT_TRUE(error.fullDescription.contains("upgrade.doh_endpoint"));
    EXPECT_FALSE(error.fullDescription.contains("c2VjcmV0"));
    // The closing quote is part of the searched text because the key name doh_token itself
    // contains "tok".
    EXPECT_FALSE(error.fullDescription.contains("tok\""));
}

TEST(CheckinResponse, IsSuccessful)
{
    // Either sign is enough: a true success flag, or a status of exactly "ok" or "success". So
    // {"success":false,"status":"ok"} counts as successful, while "OK" in capitals does not, and
    // an empty object has neither sign.
    struct Case {
        QByteArray json;
        bool successful;
    };
    const Case cases[] = {
        {"{}", false},
        {R"({"success":true})", true},
        {R"({"success":false})", false},
        {R"({"success":false,"status":"ok"})", true},
        {R"({"status":"success"})", true},
        {R"({"status":"OK"})", false},
        {R"({"status":"failed"})", false},
    };
    for (const Case &c : cases) {
        const auto reply = CheckinResponse::fromJson(c.json);
        ASSERT_TRUE(reply) << c.json.constData();
        EXPECT_EQ(reply->isSuccessful(), c.successful) << c.json.constData();
    }
}

TEST(RecordWriting, KeysInTableOrderCompactAndNoNulls)
{
    // The device type is not set here, yet it is written, so it comes from the record's own
    // default. The unset tunnel state and protection leave no key behind, which keeps "unknown"
    // distinct from false.
    CheckinRequest unknownProtection{.deviceId = "dev-1", .screenState = QString("on")};
    EXPECT_EQ(unknownProtection.toJson(), R"({"device_id":"dev-1","device_type":"macos","screen_state":"on"})");

    CheckinRequest full{.deviceId = "dev-1", .screenState = QString("off"), .tunnelState = QString("up"), .isProtected = true};
    EXPECT_EQ(full.toJson(),
              R"({"device_id":"dev-1","device_type":"macos","screen_state":"off","tunnel_state":"up","protected":true})");

    EXPECT_EQ(DeviceEventRequest({.deviceId = "d", .event = "screen_locked"}).toJson(), R"({"device_id":"d","event":"screen_locked"})");
    EXPECT_EQ(UpgradeConfirmRequest({.deviceId = "d", .dohToken = "t", .urlSwitched = true}).toJson(),
              R"({"device_id":"d","doh_token":"t","url_switched":true})");
    // The quotes in the device name must come out as \" or the text would end early.
    EXPECT_EQ(QRCodeData({.enrollmentCode = "ABC", .deviceId = "d", .deviceName = "Mac \"1\""}).toJson(),
              R"({"enrollment_code":"ABC","device_id":"d","device_name":"Mac \"1\"","device_type":"macos"})");
    EXPECT_EQ(InitEnrollmentRequest({.deviceId = "d", .deviceName = "n"}).toJson(),
              R"({"device_id":"d","device_name":"n","device_type":"macos"})");
    EXPECT_EQ(HeartbeatRequest{.deviceId = "d"}.toJson(), R"({"device_id":"d"})");
}

TEST(RecordWriting, TextsAreEscapedAsJson)
{
    // The text mixes characters that JSON requires to be escaped with é and U+2028, which may
    // stand as they are. Reading the result back, rather than comparing bytes, accepts either
    // spelling of those.
    const QString awkward = QString::fromUtf8("quote\" backslash\\ newline\n tab\t é \u2028");
    const QByteArray json = DeviceEventRequest{.deviceId = awkward, .event = "e"}.toJson();
    const QJsonDocument document = QJsonDocument::fromJson(json);
    ASSERT_TRUE(document.isObject()) << json.constData();
    EXPECT_EQ(document.object().value("device_id").toString(), awkward);
}

TEST(StoredDeviceInfo, RoundTripsWithAnInternetDateTime)
{
    // The 999 milliseconds show that the fraction is cut off and not rounded: 08:30:00.999 is
    // written as 08:30:00Z, and the record read back holds exactly 08:30.
    StoredDeviceInfo info{.deviceId = "d",
                          .deviceName = "n",
                          .enrolledAt = QDateTime(QDate(2025, 3, 1), QTime(8, 30, 0, 999), Qt::UTC),
                          .dohEndpoint = QString("https://dns.example/dns-query/tok"),
                          .upgradeState = QString("pending")};
    const QByteArray json = info.toJson();
    EXPECT_TRUE(json.contains(R"("enrolled_at":"2025-03-01T08:30:00Z")")) << json.constData();
    // Fields left unset, such as the API base URL, must be absent from the stored text and not
    // written as null.
    EXPECT_FALSE(json.contains("null"));
    EXPECT_FALSE(json.contains("api_base_url"));

    const auto back = StoredDeviceInfo::fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->enrolledAt, QDateTime(QDate(2025, 3, 1), QTime(8, 30), Qt::UTC));
    EXPECT_EQ(back->dohEndpoint, info.dohEndpoint);
    EXPECT_EQ(back->effectiveUpgradeState(), "pending");
    EXPECT_FALSE(back->dohToken);
}

TEST(StoredDeviceInfo, NoUpgradeStateCountsAsLegacy)
{
    // The offset must be applied when reading: 09:30 at +01:00 is 08:30 in UTC, as the last check
    // expects.
    const auto info = StoredDeviceInfo::fromJson(R"({"device_id":"d","device_name":"n","enrolled_at":"2025-03-01T09:30:00+01:00"})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->effectiveUpgradeState(), "legacy");
    EXPECT_EQ(info->enrolledAt, QDateTime(QDate(2025, 3, 1), QTime(8, 30), Qt::UTC));
}

} // namespace
