// The stored notice state, and a feed reply merged into it. The input is either a stored state, or
// an object {"state": <stored state>, "reply": <feed reply>}. A state that reads is stored again
// unchanged; after a merge it keeps its bounds and still reads back as itself.

#include "FuzzSupport.h"

#include "notices/BlockNoticeState.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

const QDateTime now(QDate(2025, 3, 1), QTime(8, 30), Qt::UTC);

// The state as the next start reads it back: once written, its text no longer changes.
BlockNoticeState storedAndReadBack(const BlockNoticeState &state)
{
    const std::optional<QByteArray> written = expectStableWrittenForm<BlockNoticeState>(state.toJson());
    FUZZ_EXPECT(written);
    return *BlockNoticeState::fromJson(*written);
}

void checkBounds(const BlockNoticeState &state)
{
    FUZZ_EXPECT(state.notices.size() <= BlockNoticeState::maxNotices);
    FUZZ_EXPECT(state.alertedKeys.size() <= BlockNoticeState::maxAlertedKeys);
    FUZZ_EXPECT(QSet<QString>(state.alertedKeys.begin(), state.alertedKeys.end()).size() == state.alertedKeys.size());
    for (qsizetype i = 1; i < state.notices.size(); ++i)
        FUZZ_EXPECT(state.notices[i - 1].at >= state.notices[i].at);
    for (const QString &noticeId : state.askResults.keys())
        FUZZ_EXPECT(std::any_of(state.notices.begin(), state.notices.end(),
                                [&](const BlockedNotice &notice) { return notice.id == noticeId; }));
}

QByteArray member(const QJsonObject &object, const char *key)
{
    return QJsonDocument(object.value(QLatin1String(key)).toObject()).toJson(QJsonDocument::Compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzInput(data, size);
    const QJsonObject wrapper = QJsonDocument::fromJson(input).object();
    const bool merging = wrapper.contains(QLatin1String("reply"));

    const std::optional<BlockNoticeState> stored = BlockNoticeState::fromJson(merging ? member(wrapper, "state") : input);
    BlockNoticeState state = stored ? storedAndReadBack(*stored) : BlockNoticeState{};
    // The rows shown from a stored state, whatever its clock offset.
    FUZZ_EXPECT(state.entries(now).size() <= state.notices.size());
    if (!merging)
        return 0;

    const std::optional<BlockNoticeFeedResponse> reply = BlockNoticeFeedResponse::fromJson(member(wrapper, "reply"));
    if (!reply)
        return 0;
    const BlockNoticeState before = state;
    const QList<BlockNoticeAlert> alerts = state.apply(*reply, now);
    if (reply->superseded) {
        FUZZ_EXPECT(alerts.isEmpty() && state == before);
        return 0;
    }
    checkBounds(state);
    FUZZ_EXPECT(state.cursor == reply->cursor);
    // Of the reply's requests, at most the one made for each kept notice and the one its ask found.
    FUZZ_EXPECT(state.requests.size() <= 2 * state.notices.size());
    for (const ChildUnblockRequest &kept : state.requests)
        FUZZ_EXPECT(reply->requests.contains(kept));
    // Nothing a row shows is lost by keeping fewer requests.
    BlockNoticeState untrimmed = state;
    untrimmed.requests = reply->requests;
    for (const BlockedNotice &notice : state.notices)
        FUZZ_EXPECT(state.request(notice) == untrimmed.request(notice));
    // Notifications only for kept notices, and twenty decisions at the most.
    FUZZ_EXPECT(alerts.size() <= state.notices.size() + BlockNoticeState::maxNotices);
    FUZZ_EXPECT(state.entries(now).size() <= state.notices.size());
    storedAndReadBack(state);
    return 0;
}
