/*
 * Carries data between JSON and the code that uses it, as plain value types. A record's static
 * fields() pairs each JSON key with a member pointer, and that one table drives both reading and
 * writing, so a new member needs an entry there as well. NetworkService fills the request records
 * and serialises them before it signs and sends the bytes. It parses a reply into its record only
 * after the transport and status checks have passed. Members that may be absent are std::optional,
 * which keeps "not given" apart from an empty text or false.
 */
#pragma once

// The records exchanged with the service's device API, the stored device record, the enrollment
// QR payload and the result of the resolver check. Each JSON record keeps its key table beside
// its fields; JsonRecord.h holds the reading and writing rules for all of them.

#include "core/JsonRecord.h"

#include <QDateTime>
#include <QString>

#include <optional>

// Gives a record `fromJson` and `toJson` over its key table.
#define VELQUIST_JSON_RECORD(Type)                                                                          \
    static std::optional<Type> fromJson(const QByteArray &json, JsonRecord::CodingError *error = nullptr)   \
    {                                                                                                       \
        return JsonRecord::read<Type>(json, error);                                                         \
    }                                                                                                       \
    QByteArray toJson() const { return JsonRecord::write(*this); }

// A plain const here would give each source file its own copy; inline makes them share one object.
inline const QString deviceTypeMacOS = QStringLiteral("macos");

struct InitEnrollmentRequest {
    QString deviceId{};
    QString deviceName{};
    // NetworkService::initEnrollment sets only the id and the name, so this default is what goes
    // out, as "device_type": "macos".
    QString deviceType = deviceTypeMacOS;

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &InitEnrollmentRequest::deviceId),
                          jsonField("device_name", &InitEnrollmentRequest::deviceName),
                          jsonField("device_type", &InitEnrollmentRequest::deviceType));
    }
    // Adds functions but no data member or constructor, so the struct stays an aggregate and can
    // still be built with designated initialisers.
    VELQUIST_JSON_RECORD(InitEnrollmentRequest)
};

struct InitEnrollmentResponse {
    QString enrollmentCode{};
    QString deviceId{};
    // Kept as the text received; unlike StoredDeviceInfo::enrolledAt it is not turned into a
    // QDateTime.
    std::optional<QString> expiresAt{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("enrollment_code", &InitEnrollmentResponse::enrollmentCode),
                          jsonField("device_id", &InitEnrollmentResponse::deviceId),
                          jsonField("expires_at", &InitEnrollmentResponse::expiresAt));
    }
    VELQUIST_JSON_RECORD(InitEnrollmentResponse)
};

struct EnrollmentStatusResponse {
    // The one member here that is not optional: a reply can report a status without yet naming a
    // device or endpoints.
    QString status{};
    std::optional<QString> deviceId{};
    std::optional<QString> dohEndpoint{};
    std::optional<QString> dohBaseUrl{};
    std::optional<QString> apiBaseUrl{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("status", &EnrollmentStatusResponse::status),
                          jsonField("device_id", &EnrollmentStatusResponse::deviceId),
                          jsonField("doh_endpoint", &EnrollmentStatusResponse::dohEndpoint),
                          jsonField("doh_base_url", &EnrollmentStatusResponse::dohBaseUrl),
                          jsonField("api_base_url", &EnrollmentStatusResponse::apiBaseUrl));
    }
    VELQUIST_JSON_RECORD(EnrollmentStatusResponse)
};

struct DeviceStatus {
    QString deviceId{};
    QString deviceName{};
    bool isProtected = false;
    std::optional<QString> lastSeen{};
    std::optional<QString> dnsServer{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &DeviceStatus::deviceId),
                          jsonField("device_name", &DeviceStatus::deviceName),
                          jsonField("is_protected", &DeviceStatus::isProtected),
                          jsonField("last_seen", &DeviceStatus::lastSeen),
                          jsonField("dns_server", &DeviceStatus::dnsServer));
    }
    VELQUIST_JSON_RECORD(DeviceStatus)
};

struct CheckinRequest {
    // NetworkService::checkin names these members in declaration order, as C++ designated
    // initialisers require; reordering them here breaks that call.
    QString deviceId{};
    QString deviceType = deviceTypeMacOS;
    std::optional<QString> screenState{};
    std::optional<QString> tunnelState{};
    // Has three states: true, false, and no value when the caller passes none. The JSON key is
    // "protected", which is a C++ keyword and so cannot be the member's name.
    std::optional<bool> isProtected{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &CheckinRequest::deviceId),
                          jsonField("device_type", &CheckinRequest::deviceType),
                          jsonField("screen_state", &CheckinRequest::screenState),
                          jsonField("tunnel_state", &CheckinRequest::tunnelState),
                          jsonField("protected", &CheckinRequest::isProtected));
    }
    VELQUIST_JSON_RECORD(CheckinRequest)
};

// None of the four members is optional; the choice lies one level up, where
// CheckinResponse::upgrade holds a whole offer or no value.
struct UpgradeOffer {
    // Still text at this point, while KeychainService stores raw bytes: a 32-byte secret is 44
    // characters in padded base64, so it has to be decoded before it is stored.
    QString deviceSecret{}; // standard base64; never log it
    QString dohToken{};     // never log it
    QString dohEndpoint{};  // its path carries the DNS token
    QString dohBaseUrl{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_secret", &UpgradeOffer::deviceSecret),
                          jsonField("doh_token", &UpgradeOffer::dohToken),
                          jsonField("doh_endpoint", &UpgradeOffer::dohEndpoint),
                          jsonField("doh_base_url", &UpgradeOffer::dohBaseUrl));
    }
    VELQUIST_JSON_RECORD(UpgradeOffer)
};

// All members are optional, so an empty JSON object can still describe this record; isSuccessful()
// then returns false, because neither "success" nor "status" has a value.
struct CheckinResponse {
    std::optional<QString> status{};
    // A false here does not veto the status: with "success": false and "status": "ok",
    // isSuccessful() returns true. The status text is compared case-sensitively, so "OK" alone
    // does not count.
    std::optional<bool> success{};
    std::optional<QString> dohEndpoint{};
    std::optional<QString> dohBaseUrl{};
    std::optional<QString> serverTime{};
    // A nested record with its own key table. Since it can bring secrets, NetworkService::checkin
    // leaves body logging off for this reply.
    std::optional<UpgradeOffer> upgrade{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("status", &CheckinResponse::status),
                          jsonField("success", &CheckinResponse::success),
                          jsonField("doh_endpoint", &CheckinResponse::dohEndpoint),
                          jsonField("doh_base_url", &CheckinResponse::dohBaseUrl),
                          jsonField("server_time", &CheckinResponse::serverTime),
                          jsonField("upgrade", &CheckinResponse::upgrade));
    }
    VELQUIST_JSON_RECORD(CheckinResponse)

    // "success": true wins; otherwise a "status" of exactly "ok" or "success".
    bool isSuccessful() const;
};

// Has no matching response record: NetworkService::confirmUpgrade judges the outcome by transport
// error and HTTP status alone and does not parse the reply body.
struct UpgradeConfirmRequest {
    QString deviceId{};
    QString dohToken{};
    bool urlSwitched = false;

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &UpgradeConfirmRequest::deviceId),
                          jsonField("doh_token", &UpgradeConfirmRequest::dohToken),
                          jsonField("url_switched", &UpgradeConfirmRequest::urlSwitched));
    }
    VELQUIST_JSON_RECORD(UpgradeConfirmRequest)
};

// Built by both NetworkService::sendEvent and the blocking sendEventSync, which post it to the
// same signed route, so a change to the keys affects both.
struct DeviceEventRequest {
    QString deviceId{};
    QString event{};
    std::optional<QString> reason{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &DeviceEventRequest::deviceId),
                          jsonField("event", &DeviceEventRequest::event),
                          jsonField("reason", &DeviceEventRequest::reason));
    }
    VELQUIST_JSON_RECORD(DeviceEventRequest)
};

struct HeartbeatRequest {
    // The heartbeat is sent without the signature headers, so this body is where the request names
    // its device.
    QString deviceId{};

    static constexpr auto fields() { return std::tuple(jsonField("device_id", &HeartbeatRequest::deviceId)); }
    VELQUIST_JSON_RECORD(HeartbeatRequest)
};

// The error body the service sends with a status of 400 or more. It has no description of its
// own: neither text becomes one.
struct APIError {
    // NetworkService tries this record first for a failed record request. If the body does not
    // parse, for example an HTML page sent with status 503, the caller gets a server error holding
    // just the 503.
    QString error{};
    std::optional<QString> message{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("error", &APIError::error), jsonField("message", &APIError::message));
    }
    VELQUIST_JSON_RECORD(APIError)
};

// Combines the "enrollment_code" key of InitEnrollmentResponse with the three keys of
// InitEnrollmentRequest. Each table spells its keys out separately, so renaming one means changing
// every table that has it.
struct QRCodeData {
    QString enrollmentCode{};
    QString deviceId{};
    QString deviceName{};
    QString deviceType = deviceTypeMacOS;

    static constexpr auto fields()
    {
        return std::tuple(jsonField("enrollment_code", &QRCodeData::enrollmentCode),
                          jsonField("device_id", &QRCodeData::deviceId),
                          jsonField("device_name", &QRCodeData::deviceName),
                          jsonField("device_type", &QRCodeData::deviceType));
    }
    VELQUIST_JSON_RECORD(QRCodeData)
};

// The enrolled-device record kept in the user defaults; "enrolled_at" is written as an ISO 8601
// internet date-time in UTC without fractional seconds.
struct StoredDeviceInfo {
    QString deviceId{};
    QString deviceName{};
    // Null until set. Writing drops the fraction, so a time ending in 05.750 seconds comes back
    // without its 750 ms; do not expect a reloaded record to equal the one in memory.
    QDateTime enrolledAt{};
    std::optional<QString> dohEndpoint{};
    std::optional<QString> dohBaseUrl{};
    std::optional<QString> apiBaseUrl{};
    // Read it through effectiveUpgradeState() when deciding what to do. Only a missing value
    // becomes "legacy" there; an empty text is a value and is returned unchanged.
    std::optional<QString> upgradeState{};
    // Has the same key as UpgradeOffer::dohToken, and toJson() includes it, so neither this member
    // nor the serialised record belongs in a log.
    std::optional<QString> dohToken{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &StoredDeviceInfo::deviceId),
                          jsonField("device_name", &StoredDeviceInfo::deviceName),
                          jsonField("enrolled_at", &StoredDeviceInfo::enrolledAt),
                          jsonField("doh_endpoint", &StoredDeviceInfo::dohEndpoint),
                          jsonField("doh_base_url", &StoredDeviceInfo::dohBaseUrl),
                          jsonField("api_base_url", &StoredDeviceInfo::apiBaseUrl),
                          jsonField("upgrade_state", &StoredDeviceInfo::upgradeState),
                          jsonField("doh_token", &StoredDeviceInfo::dohToken));
    }
    VELQUIST_JSON_RECORD(StoredDeviceInfo)

    // The upgrade state, where no value counts as "legacy".
    QString effectiveUpgradeState() const;
};

// The in-memory outcome of comparing the system resolvers with the endpoint; no JSON form.
struct DoHVerificationResult {
    // Starts as false, so a result that is returned before the comparison has been made counts as
    // not valid.
    bool isValid = false;
    std::optional<QString> currentDNS{};
    std::optional<QString> expectedDNS{};
    std::optional<QString> errorMessage{};
};
