#include "notices/BlockNoticeState.h"

#include <algorithm>
#include <cmath>

namespace {

// Seconds from `time` to `reference`; negative for a time in the future, which passes every limit.
double ageSeconds(const QDateTime &time, const QDateTime &reference)
{
    return double(time.msecsTo(reference)) / 1000.0;
}

} // namespace

QList<BlockNoticeAlert> BlockNoticeState::apply(const BlockNoticeFeedResponse &reply, const QDateTime &now)
{
    if (reply.superseded)
        return {};
    cursor = reply.cursor;
    requestsEtag = reply.requestsEtag;
    serverClockOffset = double(now.msecsTo(reply.serverTime)) / 1000.0;
    requests = reply.requests;

    QList<BlockNoticeAlert> alerts;
    for (const BlockedNotice &notice : reply.notices) {
        if (notice.id.isEmpty())
            continue;
        const auto stored = std::find_if(notices.begin(), notices.end(),
                                         [&](const BlockedNotice &known) { return known.id == notice.id; });
        if (stored != notices.end())
            *stored = notice;
        else
            notices.append(notice);
        if (ageSeconds(notice.at, reply.serverTime) <= noticeAlertAgeSeconds && !alertedKeys.contains(notice.id)) {
            markAlerted(notice.id);
            alerts.append({notice.id, notice.title, notice.body, canAsk(notice)});
        }
    }

    prune(reply.serverTime);

    for (const ChildUnblockRequest &decided : reply.requests) {
        if (decided.status != QStringLiteral("allowed") && decided.status != QStringLiteral("declined"))
            continue;
        const QString key = QStringLiteral("r:") + decided.id + QLatin1Char(':') + decided.status;
        if (ageSeconds(decided.updatedAt, reply.serverTime) <= keepAgeSeconds && !alertedKeys.contains(key)) {
            markAlerted(key);
            // Under the notice's identifier, so it replaces that notice's own notification.
            alerts.append({decided.noticeId.isEmpty() ? decided.id : decided.noticeId, decided.title, decided.body, false});
        }
    }
    return alerts;
}

void BlockNoticeState::markAlerted(const QString &key)
{
    if (alertedKeys.contains(key))
        return;
    alertedKeys.append(key);
    if (alertedKeys.size() > maxAlertedKeys)
        alertedKeys.remove(0, alertedKeys.size() - maxAlertedKeys);
}

void BlockNoticeState::prune(const QDateTime &serverNow)
{
    notices.removeIf([&](const BlockedNotice &notice) { return ageSeconds(notice.at, serverNow) > keepAgeSeconds; });
    std::stable_sort(notices.begin(), notices.end(),
                     [](const BlockedNotice &a, const BlockedNotice &b) { return a.at > b.at; });
    if (notices.size() > maxNotices)
        notices.resize(maxNotices);
    askResults.removeIf([&](const QMap<QString, ChildUnblockRequest>::iterator &entry) {
        return std::none_of(notices.cbegin(), notices.cend(),
                            [&](const BlockedNotice &notice) { return notice.id == entry.key(); });
    });
}

std::optional<ChildUnblockRequest> BlockNoticeState::request(const BlockedNotice &notice) const
{
    for (const ChildUnblockRequest &listed : requests) {
        if (listed.noticeId == notice.id)
            return listed;
    }
    const auto asked = askResults.constFind(notice.id);
    if (asked == askResults.cend())
        return std::nullopt;
    for (const ChildUnblockRequest &listed : requests) {
        if (listed.id == asked->id)
            return listed;
    }
    return *asked;
}

bool BlockNoticeState::canAsk(const BlockedNotice &notice) const
{
    if (!notice.ask)
        return false;
    const std::optional<ChildUnblockRequest> standing = request(notice);
    return !standing || standing->status == QStringLiteral("expired");
}

QList<BlockedEntry> BlockNoticeState::entries(const QDateTime &now) const
{
    // Two readable times are never 10^12 seconds apart: a larger offset comes from a damaged stored
    // state, and would leave the range of times (and of the conversion). The local clock stands in.
    const bool plausible = std::abs(serverClockOffset) <= 1e12;
    const QDateTime reference = plausible ? now.addMSecs(qint64(serverClockOffset * 1000)) : now;
    QList<BlockedEntry> rows;
    for (const BlockedNotice &notice : notices) {
        if (ageSeconds(notice.at, reference) <= keepAgeSeconds)
            rows.append({notice, request(notice), canAsk(notice)});
    }
    return rows;
}
