#pragma once

// The records of blocked-site notices: the bodies and replies of the service's two notice routes,
// the notices and unblock requests the feed keeps, and the in-memory results passed between the
// feed, its state, the notifications and the views. Their key tables sit beside their fields; the
// rules for missing, null and wrongly typed keys are JsonRecord's (core/JsonRecord.h): a notice
// record is lenient, so only its identifier and its times can make it unreadable.

#include "core/JsonRecord.h"
#include "core/Models.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// Times of the notice routes: RFC 3339 texts, read with or without fractional seconds and written
// in UTC without them. It is the codec of every time field below.
struct BlockNoticeTime {
    static std::optional<QDateTime> parse(const QString &text);
    static QString format(const QDateTime &time);

    // A time that is not a text fails like a missing one; a text that no form reads fails with
    // "not RFC 3339: " and the text as received.
    static bool read(const QJsonValue &value, QDateTime &out, const QString &path, JsonRecord::CodingError &error);
    static QByteArray write(const QDateTime &time);
};

struct BlockedNotice {
    QString id{};
    QString kind{};
    QDateTime at{};
    QString site{};
    QStringList hosts{};
    QStringList also{};
    qint64 alsoCount = 0;
    QString reason{};
    QString category{};
    QString title{};
    QString body{};
    bool ask = false;

    static constexpr auto fields()
    {
        return std::tuple(jsonField("id", &BlockedNotice::id),
                          jsonLenientField("kind", &BlockedNotice::kind),
                          jsonField<BlockNoticeTime>("at", &BlockedNotice::at),
                          jsonLenientField("site", &BlockedNotice::site),
                          jsonLenientField("hosts", &BlockedNotice::hosts),
                          jsonLenientField("also", &BlockedNotice::also),
                          jsonLenientField("also_count", &BlockedNotice::alsoCount),
                          jsonLenientField("reason", &BlockedNotice::reason),
                          jsonLenientField("category", &BlockedNotice::category),
                          jsonLenientField("title", &BlockedNotice::title),
                          jsonLenientField("body", &BlockedNotice::body),
                          jsonLenientField("ask", &BlockedNotice::ask));
    }
    VELQUIST_JSON_RECORD(BlockedNotice)
    bool operator==(const BlockedNotice &) const = default;
};

struct ChildUnblockRequest {
    QString id{};
    QString noticeId{};
    QString site{};
    QString status{};
    QDateTime createdAt{};
    QDateTime updatedAt{};
    QString title{};
    QString body{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("id", &ChildUnblockRequest::id),
                          jsonLenientField("notice_id", &ChildUnblockRequest::noticeId),
                          jsonLenientField("site", &ChildUnblockRequest::site),
                          jsonLenientField("status", &ChildUnblockRequest::status),
                          jsonField<BlockNoticeTime>("created_at", &ChildUnblockRequest::createdAt),
                          jsonField<BlockNoticeTime>("updated_at", &ChildUnblockRequest::updatedAt),
                          jsonLenientField("title", &ChildUnblockRequest::title),
                          jsonLenientField("body", &ChildUnblockRequest::body));
    }
    VELQUIST_JSON_RECORD(ChildUnblockRequest)
    bool operator==(const ChildUnblockRequest &) const = default;
};

// The body of one long poll of "/device/notices".
struct BlockNoticeFeedRequest {
    QString deviceId{};
    QString cursor{};
    QString requestsEtag{};
    qint64 waitSeconds = 120;

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &BlockNoticeFeedRequest::deviceId),
                          jsonField("cursor", &BlockNoticeFeedRequest::cursor),
                          jsonField("requests_etag", &BlockNoticeFeedRequest::requestsEtag),
                          jsonField("wait_seconds", &BlockNoticeFeedRequest::waitSeconds));
    }
    VELQUIST_JSON_RECORD(BlockNoticeFeedRequest)
    bool operator==(const BlockNoticeFeedRequest &) const = default;
};

// The reply of "/device/notices" with status 200. One notice or request that does not read spoils
// the whole reply.
struct BlockNoticeFeedResponse {
    QString cursor{};
    QDateTime serverTime{};
    bool reset = false;
    bool superseded = false;
    QList<BlockedNotice> notices{};
    QList<ChildUnblockRequest> requests{};
    QString requestsEtag{};

    static constexpr auto fields()
    {
        return std::tuple(jsonLenientField("cursor", &BlockNoticeFeedResponse::cursor),
                          jsonField<BlockNoticeTime>("server_time", &BlockNoticeFeedResponse::serverTime),
                          jsonLenientField("reset", &BlockNoticeFeedResponse::reset),
                          jsonLenientField("superseded", &BlockNoticeFeedResponse::superseded),
                          jsonDefaultedField("notices", &BlockNoticeFeedResponse::notices),
                          jsonDefaultedField("requests", &BlockNoticeFeedResponse::requests),
                          jsonLenientField("requests_etag", &BlockNoticeFeedResponse::requestsEtag));
    }
    VELQUIST_JSON_RECORD(BlockNoticeFeedResponse)
    bool operator==(const BlockNoticeFeedResponse &) const = default;
};

// The body of "/device/unblock-requests".
struct AskParentRequest {
    QString deviceId{};
    QString noticeId{};

    static constexpr auto fields()
    {
        return std::tuple(jsonField("device_id", &AskParentRequest::deviceId),
                          jsonField("notice_id", &AskParentRequest::noticeId));
    }
    VELQUIST_JSON_RECORD(AskParentRequest)
    bool operator==(const AskParentRequest &) const = default;
};

// The reply of "/device/unblock-requests", whatever its status: it fails only when the body is not
// a JSON object.
struct AskParentResponse {
    QString error{};
    QString code{};
    std::optional<ChildUnblockRequest> request{};
    bool duplicate = false;
    QString message{};

    static constexpr auto fields()
    {
        return std::tuple(jsonLenientField("error", &AskParentResponse::error),
                          jsonLenientField("code", &AskParentResponse::code),
                          jsonLenientField("request", &AskParentResponse::request),
                          jsonLenientField("duplicate", &AskParentResponse::duplicate),
                          jsonLenientField("message", &AskParentResponse::message));
    }
    VELQUIST_JSON_RECORD(AskParentResponse)
    bool operator==(const AskParentResponse &) const = default;
};

// The error body that may come with any other status of "/device/notices".
struct BlockNoticeErrorBody {
    QString error{};
    QString code{};

    static constexpr auto fields()
    {
        return std::tuple(jsonLenientField("error", &BlockNoticeErrorBody::error),
                          jsonLenientField("code", &BlockNoticeErrorBody::code));
    }
    VELQUIST_JSON_RECORD(BlockNoticeErrorBody)
    bool operator==(const BlockNoticeErrorBody &) const = default;
};

// ---- in-memory records ----------------------------------------------------------------------------

// One row of the recently-blocked list; its identity is the notice's id.
struct BlockedEntry {
    BlockedNotice notice{};
    std::optional<ChildUnblockRequest> request{};
    bool canAsk = false;

    QString id() const { return notice.id; }
    bool operator==(const BlockedEntry &) const = default;
};

// One user notification to post.
struct BlockNoticeAlert {
    QString identifier{};
    QString title{};
    QString body{};
    bool askable = false;

    bool operator==(const BlockNoticeAlert &) const = default;
};

// The result of one ask-a-parent attempt.
struct AskOutcome {
    QString message{}; // never empty
    std::optional<ChildUnblockRequest> request{};
    bool retryWithFreshSignature = false;
    bool featureOff = false;

    bool operator==(const AskOutcome &) const = default;
};

// The classified result of one long poll.
struct FeedOutcome {
    enum class Kind { ok, featureOff, rateLimited, superseded, badRequest, badSignature, transient };

    Kind kind = Kind::transient;
    std::optional<BlockNoticeFeedResponse> response{}; // ok
    QString code{};                                     // featureOff
    double seconds = 0;                                 // rateLimited

    static FeedOutcome ok(BlockNoticeFeedResponse response) { return {Kind::ok, std::move(response), {}, 0}; }
    static FeedOutcome featureOff(QString code) { return {Kind::featureOff, std::nullopt, std::move(code), 0}; }
    static FeedOutcome rateLimited(double seconds) { return {Kind::rateLimited, std::nullopt, {}, seconds}; }
    static FeedOutcome of(Kind kind) { return {kind, std::nullopt, {}, 0}; }

    bool operator==(const FeedOutcome &) const = default;
};
