#include "notices/BlockNoticeState.h"

#include <QHash>
#include <QSet>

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

    // A reply may carry any number of notices: each is found by id, and only those the state
    // keeps once pruned are notified (each with the texts and ask flag of its first copy).
    QHash<QString, qsizetype> storedAt;
    storedAt.reserve(notices.size());
    for (qsizetype at = notices.size() - 1; at >= 0; --at)
        storedAt.insert(notices.at(at).id, at); // of equal ids, the first is the one replaced
    QSet<QString> alerted(alertedKeys.cbegin(), alertedKeys.cend());
    // markAlerted(), with the set following the keys it pushes out (a few hundred at most, and at
    // most one call for each notification this reply posts).
    const auto remember = [&](const QString &key) {
        markAlerted(key);
        alerted = QSet<QString>(alertedKeys.cbegin(), alertedKeys.cend());
    };
    QList<BlockedNotice> candidates;
    QSet<QString> candidateIds;
    for (const BlockedNotice &notice : reply.notices) {
        if (notice.id.isEmpty())
            continue;
        if (const auto stored = storedAt.constFind(notice.id); stored != storedAt.cend()) {
            notices[*stored] = notice;
        } else {
            storedAt.insert(notice.id, notices.size());
            notices.append(notice);
        }
        if (ageSeconds(notice.at, reply.serverTime) <= noticeAlertAgeSeconds && !alerted.contains(notice.id) &&
            !candidateIds.contains(notice.id)) {
            candidateIds.insert(notice.id);
            candidates.append(notice);
        }
    }

    prune(reply.serverTime);
    keepRequestsOfKeptNotices();

    // The ask rule of a kept notice reads only what pruning kept for it.
    QSet<QString> kept;
    for (const BlockedNotice &notice : notices)
        kept.insert(notice.id);
    QList<BlockNoticeAlert> alerts;
    for (const BlockedNotice &candidate : std::as_const(candidates)) {
        if (kept.contains(candidate.id)) {
            remember(candidate.id);
            alerts.append({candidate.id, candidate.title, candidate.body, canAsk(candidate)});
        }
    }

    qsizetype decisions = 0;
    for (const ChildUnblockRequest &decided : reply.requests) {
        if (decisions == maxNotices)
            break; // the rest are notified by the next replies
        if (decided.status != QStringLiteral("allowed") && decided.status != QStringLiteral("declined"))
            continue;
        const QString key = QStringLiteral("r:") + decided.id + QLatin1Char(':') + decided.status;
        if (ageSeconds(decided.updatedAt, reply.serverTime) <= keepAgeSeconds && !alerted.contains(key)) {
            remember(key);
            ++decisions;
            // Under the notice's identifier, so it replaces that notice's own notification.
            alerts.append({decided.noticeId.isEmpty() ? decided.id : decided.noticeId, decided.title, decided.body, false});
        }
    }
    return alerts;
}

void BlockNoticeState::keepRequestsOfKeptNotices()
{
    // What request() can return for a kept notice: the first request made for it, and the first
    // with the id of its ask result. Nothing else reads the list.
    QSet<QString> noticeIds;
    for (const BlockedNotice &notice : notices)
        noticeIds.insert(notice.id);
    QSet<QString> askedIds;
    for (const ChildUnblockRequest &asked : askResults)
        askedIds.insert(asked.id);
    QList<ChildUnblockRequest> keptRequests;
    for (const ChildUnblockRequest &listed : std::as_const(requests)) {
        const bool firstForNotice = noticeIds.remove(listed.noticeId);
        const bool firstWithAskedId = askedIds.remove(listed.id);
        if (firstForNotice || firstWithAskedId)
            keptRequests.append(listed);
    }
    requests = std::move(keptRequests);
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
