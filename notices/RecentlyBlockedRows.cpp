/*
 * Keeps its own copy of the feed's entries and, on a change, edits that copy step by step into the
 * new list, announcing each step to the views. Ask state is not copied: data() reads messages and
 * asks in flight from the feed, so a change there only needs the affected roles announced. The
 * feed is held by reference and must outlive the model's use.
 */
#include "notices/RecentlyBlockedRows.h"

#include "notices/BlockNoticeFeed.h"
#include "notices/ShownText.h"

RecentlyBlockedRows::RecentlyBlockedRows(const BlockNoticeFeed &feed, QObject *parent)
    : QAbstractListModel(parent), m_feed(feed), m_rows(feed.entries())
{
    connect(&feed, &BlockNoticeFeed::entriesChanged, this, &RecentlyBlockedRows::entriesChanged);
    connect(&feed, &BlockNoticeFeed::messagesChanged, this, &RecentlyBlockedRows::askStateChanged);
    connect(&feed, &BlockNoticeFeed::askingChanged, this, &RecentlyBlockedRows::askStateChanged);
    connect(&feed, &BlockNoticeFeed::askAvailableChanged, this, &RecentlyBlockedRows::askStateChanged);
}

int RecentlyBlockedRows::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant RecentlyBlockedRows::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const BlockedEntry &entry = m_rows.at(index.row());
    const std::optional<ChildUnblockRequest> &request = entry.request;
    switch (role) {
    case noticeIdRole: return entry.notice.id;
    case titleRole: return ShownText::title(entry.notice.title);
    case bodyRole: return ShownText::body(entry.notice.body);
    case atRole: return entry.notice.at;
    case canAskRole: return entry.canAsk;
    case hasRequestRole: return request.has_value();
    case requestTitleRole: return request ? ShownText::title(request->title) : QString();
    case requestBodyRole: return request ? ShownText::body(request->body) : QString();
    case requestStatusRole: return request ? request->status : QString();
    // Looked up by notice id at each call, so the answer is current even when the stored entry has
    // not changed.
    case hasMessageRole: return m_feed.messages().contains(entry.notice.id);
    case messageRole: return ShownText::body(m_feed.messages().value(entry.notice.id));
    case askingRole: return m_feed.asking().contains(entry.notice.id);
    case showsAskRole: return m_feed.showsAsk(entry);
    default: return {};
    }
}

QHash<int, QByteArray> RecentlyBlockedRows::roleNames() const
{
    return {{noticeIdRole, "noticeId"},       {titleRole, "title"},
            {bodyRole, "body"},               {atRole, "at"},
            {canAskRole, "canAsk"},           {hasRequestRole, "hasRequest"},
            {requestTitleRole, "requestTitle"}, {requestBodyRole, "requestBody"},
            {requestStatusRole, "requestStatus"}, {hasMessageRole, "hasMessage"},
            {messageRole, "message"},         {askingRole, "asking"},
            {showsAskRole, "showsAsk"}};
}

void RecentlyBlockedRows::entriesChanged()
{
    // Before each step, the rows ahead of the current place already equal the new list. Example: A
    // B C D becoming X C D inserts X at 0, then finds C at 3 and removes rows 1 to 2, after which
    // D matches.
    const QList<BlockedEntry> &next = m_feed.entries();
    const int before = count();
    // Walk the new rows in order: a row whose notice stands at the same place is updated in
    // place; rows before the next kept notice are gone; a new notice is inserted.
    for (qsizetype at = 0; at < next.size(); ++at) {
        const QString &id = next.at(at).notice.id;
        if (at < m_rows.size() && m_rows.at(at).notice.id == id) {
            if (!(m_rows.at(at) == next.at(at))) {
                m_rows[at] = next.at(at);
                emit dataChanged(index(int(at)), index(int(at)));
            }
            continue;
        }
        qsizetype found = -1;
        // The search starts past the current place, whose row is already known to differ. A notice
        // that moved down is removed and later inserted as new: A B becoming B A drops A, then
        // adds it after B.
        for (qsizetype later = at + 1; later < m_rows.size(); ++later) {
            if (m_rows.at(later).notice.id == id) {
                found = later;
                break;
            }
        }
        if (found >= 0) {
            beginRemoveRows({}, int(at), int(found - 1));
            m_rows.remove(at, found - at);
            endRemoveRows();
            // The removal has brought the kept row to this place; its contents may still differ.
            if (!(m_rows.at(at) == next.at(at))) {
                m_rows[at] = next.at(at);
                emit dataChanged(index(int(at)), index(int(at)));
            }
        } else {
            beginInsertRows({}, int(at), int(at));
            m_rows.insert(at, next.at(at));
            endInsertRows();
        }
    }
    // What remains past the new list's end has no counterpart in it. An empty new list skips the
    // loop and removes every row here.
    if (m_rows.size() > next.size()) {
        beginRemoveRows({}, int(next.size()), int(m_rows.size() - 1));
        m_rows.resize(next.size());
        endRemoveRows();
    }
    // Compared once at the end, so an insertion balanced by a removal does not signal a new count.
    if (count() != before)
        emit countChanged();
}

void RecentlyBlockedRows::askStateChanged()
{
    if (m_rows.isEmpty())
        return;
    emit dataChanged(index(0), index(count() - 1), {hasMessageRole, messageRole, askingRole, showsAskRole});
}
