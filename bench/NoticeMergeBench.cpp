// What one accepted reply of the notice feed costs the main thread: merging it into the notice state
// (apply, the stored form written, the rows built) beside the bare decoding of the same reply, the
// least any reader pays for it. Replies of tens of thousands of fresh notices and decisions, rounds
// alternating the two, medians compared.  Run:  build/bench/bench_notice_merge
#include "notices/BlockNoticeState.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QDateTime serverNow = QDateTime::currentDateTimeUtc();

QByteArray replyOf(int count)
{
    QJsonArray notices;
    QJsonArray requests;
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("ntc-%1").arg(i);
        // Every notice fresh enough to be notified, the newest last.
        notices.append(QJsonObject{{"id", id},
                                   {"at", serverNow.addSecs(-(i % 600)).toString(Qt::ISODate)},
                                   {"kind", "block"},
                                   {"site", "games.example"},
                                   {"hosts", QJsonArray{"games.example"}},
                                   {"title", "games.example was blocked"},
                                   {"body", "Your family's settings block this site."},
                                   {"ask", true}});
        requests.append(QJsonObject{{"id", QStringLiteral("req-%1").arg(i)},
                                    {"notice_id", id},
                                    {"status", i % 2 ? "allowed" : "pending"},
                                    {"created_at", serverNow.addSecs(-60).toString(Qt::ISODate)},
                                    {"updated_at", serverNow.toString(Qt::ISODate)},
                                    {"title", "A parent allowed games.example"}});
    }
    return QJsonDocument(QJsonObject{{"cursor", "c"},
                                     {"server_time", serverNow.toString(Qt::ISODate)},
                                     {"notices", notices},
                                     {"requests", requests},
                                     {"requests_etag", "e"}})
        .toJson(QJsonDocument::Compact);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    constexpr int rounds = 7;
    std::printf("%8s %8s %12s %12s %8s %7s\n", "notices", "MB", "decode ms", "merge ms", "ratio", "alerts");
    for (const int count : {10000, 30000, 90000}) {
        const QByteArray body = replyOf(count);
        std::vector<double> decode;
        std::vector<double> merge;
        qsizetype alerts = 0;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            const std::optional<BlockNoticeFeedResponse> bare = BlockNoticeFeedResponse::fromJson(body);
            decode.push_back(timer.nsecsElapsed() / 1e6);
            if (!bare || bare->notices.size() != count)
                return 1;

            // The merge of the same decoded reply: what the feed does with an accepted one.
            BlockNoticeState state;
            timer.restart();
            alerts = state.apply(*bare, serverNow).size();
            const QByteArray stored = state.toJson();
            const QList<BlockedEntry> rows = state.entries(serverNow);
            merge.push_back(timer.nsecsElapsed() / 1e6);
            if (stored.isEmpty() || rows.size() != BlockNoticeState::maxNotices)
                return 1;
        }
        const double decodeMs = median(decode);
        const double mergeMs = median(merge);
        std::printf("%8d %8.1f %12.1f %12.1f %8.3f %7lld\n", count, body.size() / 1e6, decodeMs, mergeMs,
                    mergeMs / decodeMs, static_cast<long long>(alerts));
    }
    return 0;
}
