/*
 * Remembers which notifications a server is showing, so that a later one can reuse an id and a
 * reaction can be traced to its notification, also after a restart. The list belongs to one server
 * identity, made of a bus id and an owner, and changes to it are saved as compact JSON in the
 * defaults store. Loading does not confirm the list; serverIs does. While unconfirmed, no ids or
 * responses are given out and nothing new is recorded.
 */
#include "platform/ShownNotifications.h"

#include "platform/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

ShownNotifications::ShownNotifications(UserDefaults *store) : m_store(store)
{
    load();
}

void ShownNotifications::load()
{
    if (!m_store)
        return;
    const std::optional<QByteArray> data = m_store->data(defaultsKey);
    if (!data)
        return;
    // Anything unreadable counts as nothing shown.
    const QJsonObject stored = QJsonDocument::fromJson(*data).object();
    const QString busId = stored.value(QStringLiteral("busId")).toString();
    const QString owner = stored.value(QStringLiteral("owner")).toString();
    // Ids mean nothing without the server that issued them, so a record lacking either part is
    // ignored whole.
    if (busId.isEmpty() || owner.isEmpty())
        return;
    m_server = NotificationServerIdentity{busId, owner};
    for (const QJsonValue &value : stored.value(QStringLiteral("shown")).toArray()) {
        const QJsonObject entry = value.toObject();
        const qint64 id = entry.value(QStringLiteral("id")).toInteger();
        const QString identifier = entry.value(QStringLiteral("identifier")).toString();
        // A missing id reads as 0, which idFor uses for none, and a larger one would be cut by the
        // cast to uint. Only the bad entry is skipped.
        if (id <= 0 || id > qint64(UINT_MAX) || identifier.isEmpty())
            continue;
        QStringList keys;
        for (const QJsonValue &key : entry.value(QStringLiteral("actions")).toArray())
            keys << key.toString();
        m_shown.append({identifier, uint(id), entry.value(QStringLiteral("title")).toString(), keys});
    }
    // New entries are appended, so the oldest stand in front and go first: two over the limit
    // removes the first two.
    if (m_shown.size() > maxShown)
        m_shown.remove(0, m_shown.size() - maxShown);
}

void ShownNotifications::save()
{
    if (!m_store)
        return;
    // With nothing shown the record is removed, identity included.
    if (!m_server || m_shown.isEmpty()) {
        m_store->remove(defaultsKey);
        return;
    }
    QJsonArray shown;
    for (const Shown &notification : std::as_const(m_shown)) {
        shown.append(QJsonObject{{QStringLiteral("identifier"), notification.identifier},
                                 {QStringLiteral("id"), qint64(notification.id)},
                                 {QStringLiteral("title"), notification.title},
                                 {QStringLiteral("actions"), QJsonArray::fromStringList(notification.actionKeys)}});
    }
    const QJsonObject stored{{QStringLiteral("busId"), m_server->busId},
                             {QStringLiteral("owner"), m_server->owner},
                             {QStringLiteral("shown"), shown}};
    // A failed save costs only the replacement after a restart; the notifications still work.
    m_store->set(defaultsKey, QJsonDocument(stored).toJson(QJsonDocument::Compact));
}

void ShownNotifications::serverIs(const NotificationServerIdentity &server)
{
    const bool same = m_server && *m_server == server;
    m_confirmed = true;
    // The same server as the stored one: its loaded list becomes usable unchanged, without a
    // write.
    if (same)
        return;
    m_server = server;
    // Ids of the former server could name unrelated notifications on the new one, so they go
    // before any can be reused.
    m_shown.clear();
    save();
}

void ShownNotifications::serverGone()
{
    m_confirmed = false;
    // Worked out before the reset, so that repeated calls do not touch the store.
    const bool had = m_server.has_value() || !m_shown.isEmpty();
    m_server.reset();
    m_shown.clear();
    if (had)
        save();
}

// The pointer leads into the list and holds only until the list changes.
const ShownNotifications::Shown *ShownNotifications::find(uint id) const
{
    for (const Shown &notification : m_shown) {
        if (notification.id == id)
            return &notification;
    }
    return nullptr;
}

uint ShownNotifications::idFor(const QString &identifier) const
{
    if (!m_confirmed)
        return 0;
    for (const Shown &notification : m_shown) {
        if (notification.identifier == identifier)
            return notification.id;
    }
    return 0;
}

void ShownNotifications::shown(const Shown &notification)
{
    if (!m_confirmed)
        return;
    // A replacement may come back under a new id; either way one entry per identifier and id.
    m_shown.removeIf([&](const Shown &known) {
        // With (a, 5) and (b, 7) known, recording (a, 7) removes both, leaving one entry that owns
        // identifier a and id 7.
        return known.identifier == notification.identifier || known.id == notification.id;
    });
    m_shown.append(notification);
    if (m_shown.size() > maxShown)
        m_shown.remove(0, m_shown.size() - maxShown);
    save();
}

void ShownNotifications::closed(uint id)
{
    // Works on an unconfirmed list too; an unknown id causes no write.
    if (m_shown.removeIf([&](const Shown &known) { return known.id == id; }) > 0)
        save();
}

QList<uint> ShownNotifications::takeAll()
{
    if (!m_confirmed)
        return {};
    QList<uint> ids;
    for (const Shown &notification : std::as_const(m_shown))
        ids.append(notification.id);
    // Emptied before the ids are returned, so a second call yields none.
    m_shown.clear();
    save();
    return ids;
}

std::optional<ShownNotifications::Response> ShownNotifications::response(const QString &sender, uint id,
                                                                         const QString &key) const
{
    // Only the connection that owns the confirmed server may answer; the same id from another
    // sender is ignored.
    if (!m_confirmed || !m_server || sender != m_server->owner)
        return std::nullopt;
    const Shown *notification = find(id);
    // The key must be among the actions recorded for this notification.
    if (!notification || !notification->actionKeys.contains(key))
        return std::nullopt;
    return Response{notification->identifier, notification->title, key};
}
