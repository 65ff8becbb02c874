// The rows the views list, against the feed fed by the fake service: a row stays while its notice
// stays, whatever else changes.
#include "FeedTestFixture.h"

#include "notices/RecentlyBlockedRows.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace {

TEST_F(FeedTest, RowsStayWhileTheirNoticesStay)
{
    makeDevice();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto minutesAgo = [&](int minutes) { return now.addSecs(-60 * minutes).toString(Qt::ISODate); };
    const QString older = server.addNotice(deviceId, {{"at", minutesAgo(10)}, {"title", "older"}});
    const QString newer = server.addNotice(deviceId, {{"at", minutesAgo(5)}, {"title", "newer"}});
    auto feed = makeFeed();
    auto *rows = qobject_cast<RecentlyBlockedRows *>(feed->property("rows").value<QObject *>());
    ASSERT_TRUE(rows);
    QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    feed->start();
    ASSERT_TRUE(pollsNow(*feed));
    finishPoll(*feed);
    ASSERT_EQ(rows->count(), 2);
    const QPersistentModelIndex newerRow(rows->index(0));
    const QPersistentModelIndex olderRow(rows->index(1));
    EXPECT_EQ(newerRow.data(RecentlyBlockedRows::noticeIdRole).toString(), newer);
    EXPECT_EQ(olderRow.data(RecentlyBlockedRows::titleRole).toString(), "older");

    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);

    // A newer notice arrives: one row is inserted above, the others stay.
    const QString newest = server.addNotice(deviceId, {{"at", minutesAgo(1)}, {"title", "newest"}});
    ASSERT_TRUE(pollsNow(*feed, 2));
    finishPoll(*feed);
    ASSERT_EQ(rows->count(), 3);
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(rows->index(0).data(RecentlyBlockedRows::noticeIdRole).toString(), newest);
    EXPECT_EQ(newerRow.row(), 1);
    EXPECT_EQ(olderRow.row(), 2);

    // An ask runs and ends with a request: the row changes in place.
    ASSERT_TRUE(feed->ask(older));
    EXPECT_TRUE(olderRow.data(RecentlyBlockedRows::askingRole).toBool());
    EXPECT_FALSE(olderRow.data(RecentlyBlockedRows::showsAskRole).toBool());
    ASSERT_TRUE(waitFor([&] { return feed->asking().isEmpty(); }));
    EXPECT_FALSE(olderRow.data(RecentlyBlockedRows::askingRole).toBool());
    EXPECT_TRUE(olderRow.data(RecentlyBlockedRows::hasRequestRole).toBool());
    EXPECT_TRUE(olderRow.data(RecentlyBlockedRows::hasMessageRole).toBool());
    EXPECT_FALSE(newerRow.data(RecentlyBlockedRows::hasMessageRole).toBool());
    EXPECT_GT(changed.size(), 0);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_TRUE(reset.isEmpty());

    // Forgetting everything removes the rows.
    feed->reset();
    EXPECT_EQ(rows->count(), 0);
    EXPECT_FALSE(olderRow.isValid());
}

} // namespace
