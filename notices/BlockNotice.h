#pragma once

// What the feed decides from the three things the transport gives it for one request (status,
// body, "Retry-After"): the outcome of a long poll, the outcome of an ask, and the wait until the
// next poll.

#include "notices/NoticeRecords.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace BlockNotice {

inline const QString defaultAskMessage = QStringLiteral("Couldn't ask right now. Try again later.");

FeedOutcome classifyFeed(std::optional<int> status, const std::optional<QByteArray> &body,
                         const std::optional<QString> &retryAfter);
AskOutcome classifyAsk(std::optional<int> status, const std::optional<QByteArray> &body);
// Whole seconds from 1 to 3600; 60 when the header is absent or not a plain integer.
double retryAfterSeconds(const std::optional<QString> &retryAfter);

} // namespace BlockNotice

// The back-off between polls; owned by the feed, not persisted.
struct BlockNoticePoller {
    static constexpr double firstTransientWait = 30;
    static constexpr double maxTransientWait = 600;

    double nextTransient = firstTransientWait;
    bool badSignatureRetried = false;

    // Seconds until the next poll after this outcome; moves the ladder and the retry flag.
    double delay(const FeedOutcome &outcome);
};
