#pragma once

// Which of our notifications a notification server still shows: our identifier, the server's id,
// the title and the action keys each one offered, and the server that issued the ids (the bus's id
// and the server's unique name). Kept in the user's state, because the server keeps showing them
// when the application restarts: a replacement or a removal in a later run reaches them too. The
// ids mean something only to the server that issued them; when another owns the service's name,
// they are forgotten. Answers which signals count as the child's response.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class UserDefaults;

struct NotificationServerIdentity {
    QString busId;
    QString owner; // the unique bus name of the server
    bool operator==(const NotificationServerIdentity &) const = default;
};

class ShownNotifications {
public:
    static inline const QString defaultsKey = QStringLiteral("com.velquist.shownNotifications");
    // A server that never reports closing would make the list grow without end; the oldest go first.
    static constexpr qsizetype maxShown = 500;

    struct Shown {
        QString identifier;
        uint id = 0;
        QString title;
        QStringList actionKeys; // the keys the notification offered, the default one included
        bool operator==(const Shown &) const = default;
    };

    // `store` may be null: nothing outlives the run.
    explicit ShownNotifications(UserDefaults *store);

    // The server that now owns the service's name; ids issued by another are forgotten. Until the
    // first call, what an earlier run stored is held but not used.
    void serverIs(const NotificationServerIdentity &server);
    // No server owns the name: every id is forgotten.
    void serverGone();
    bool isConfirmed() const { return m_confirmed; }

    // The server's id of the notification shown under the identifier, or 0.
    uint idFor(const QString &identifier) const;
    bool contains(const QString &identifier) const { return idFor(identifier) != 0; }
    void shown(const Shown &notification);
    void closed(uint id);
    // Forgets every notification and returns the ids to close (none while unconfirmed).
    QList<uint> takeAll();

    // The trust decision on a signal: taken only from the confirmed server, for a notification it
    // shows, with the default key or a key that notification offered. Nothing otherwise.
    struct Response {
        QString identifier;
        QString title;
        QString key;
    };
    std::optional<Response> response(const QString &sender, uint id, const QString &key) const;

    static inline const QString defaultKey = QStringLiteral("default");

private:
    void load();
    void save();
    const Shown *find(uint id) const;

    UserDefaults *m_store;
    std::optional<NotificationServerIdentity> m_server;
    bool m_confirmed = false;
    QList<Shown> m_shown; // oldest first
};
