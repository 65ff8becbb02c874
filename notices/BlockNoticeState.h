#pragma once

// The device's memory of the notice feed: where the feed stands, the notices and unblock requests
// it knows, what the child's own asks returned, which notices and decisions were already notified,
// and how far the service's clock is from the local one. Stored by the feed as one JSON object
// with lower camel case keys, all of them required on reading.

#include "notices/NoticeRecords.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

struct BlockNoticeState {
    static constexpr qsizetype maxAlertedKeys = 200;
    static constexpr qsizetype maxNotices = 20;
    static constexpr qint64 noticeAlertAgeSeconds = 600;
    static constexpr qint64 keepAgeSeconds = 86400;

    QString cursor{};
    QString requestsEtag{};
    QStringList alertedKeys{}; // oldest first
    QList<BlockedNotice> notices{};
    QList<ChildUnblockRequest> requests{};
    QMap<QString, ChildUnblockRequest> askResults{}; // notice id to the request its ask returned
    double serverClockOffset = 0;                    // service time minus local time, in seconds

    static constexpr auto fields()
    {
        return std::tuple(jsonField("cursor", &BlockNoticeState::cursor),
                          jsonField("requestsEtag", &BlockNoticeState::requestsEtag),
                          jsonField("alertedKeys", &BlockNoticeState::alertedKeys),
                          jsonField("notices", &BlockNoticeState::notices),
                          jsonField("requests", &BlockNoticeState::requests),
                          jsonField("askResults", &BlockNoticeState::askResults),
                          jsonField("serverClockOffset", &BlockNoticeState::serverClockOffset));
    }
    VELQUIST_JSON_RECORD(BlockNoticeState)
    bool operator==(const BlockNoticeState &) const = default;

    // Merges an accepted feed reply; returns the notifications to post, notices first, then
    // decisions, each in reply order. A superseded reply changes nothing. Its cost grows with the
    // reply's length, and it notifies only notices the state keeps and at most 20 decisions;
    // of the reply's requests it stores those its kept notices refer to.
    QList<BlockNoticeAlert> apply(const BlockNoticeFeedResponse &reply, const QDateTime &now);
    void markAlerted(const QString &key);
    // Keeps the 20 newest notices of the last 24 hours (service clock) and their ask results.
    void prune(const QDateTime &serverNow);
    std::optional<ChildUnblockRequest> request(const BlockedNotice &notice) const;
    // The rows of the last 24 hours on the service's clock, in stored order.
    QList<BlockedEntry> entries(const QDateTime &now) const;

private:
    void keepRequestsOfKeptNotices();
    // A notice may be asked about when the service allows it and no request, or only an expired
    // one, stands for it.
    bool canAsk(const BlockedNotice &notice) const;
};
