#pragma once

// The recently-blocked rows as the views list them: one row per notice, kept while its notice
// stays, so that a change of the feed's rows or ask state updates a row in place instead of
// building every row again (a press in progress and a running progress indicator survive).
// Texts are cut to a readable length; the feed keeps them whole.

#include "notices/NoticeRecords.h"

#include <QAbstractListModel>
#include <QList>

class BlockNoticeFeed;

class RecentlyBlockedRows final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        noticeIdRole = Qt::UserRole + 1,
        titleRole,
        bodyRole,
        atRole,
        canAskRole,
        hasRequestRole,
        requestTitleRole,
        requestBodyRole,
        requestStatusRole,
        hasMessageRole, // a message of an earlier ask is held for the notice
        messageRole,
        askingRole,     // an ask for the notice is in flight
        showsAskRole,   // the row offers "Ask a parent"
    };

    explicit RecentlyBlockedRows(const BlockNoticeFeed &feed, QObject *parent = nullptr);

    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    void entriesChanged();
    void askStateChanged();

    const BlockNoticeFeed &m_feed;
    QList<BlockedEntry> m_rows;
};
