#pragma once

// A settings portal of our own ("org.freedesktop.portal.Settings" at the portal's name and path)
// on a private bus, answering from a thread of its own. It tells the colour scheme it is given; an
// older portal knows only "Read", whose answer is wrapped in one more variant; a slow one answers
// its reads after a delay, only once the test lets it, or never.

#include <QDBusConnection>
#include <QString>
#include <QThread>

#include <memory>
#include <optional>

class FakeSettingsPortalObject;

class FakeSettingsPortal {
public:
    struct Options {
        uint scheme = 0; // 0 no preference, 1 prefer dark, 2 prefer light
        bool knowsReadOne = true;
        // How long a read waits for its answer; no value: it is never answered.
        std::optional<int> answerDelayMs = 0;
        // Every answer waits, in order, until release(); from then on they go out at once.
        bool heldUntilReleased = false;
    };

    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString interface = QStringLiteral("org.freedesktop.portal.Settings");

    FakeSettingsPortal();
    ~FakeSettingsPortal(); // withdraws it
    FakeSettingsPortal(const FakeSettingsPortal &) = delete;
    FakeSettingsPortal &operator=(const FakeSettingsPortal &) = delete;

    // Takes the portal's name and object on the bus at `address`; false when that fails.
    bool offer(const QString &address, Options options);
    // Gives up the name and the object; the reads still waiting are never answered.
    void withdraw();

    // Sets the value and emits SettingChanged for it, as the desktop does.
    void change(const QString &group, const QString &key, uint scheme);
    // Sends the answers held so far, in the order asked, and every later one at once; among them
    // the answers to every read that `client` has asked by now.
    void release(QDBusConnection client);
    // Reads asked so far.
    int readsAsked() const;
    // Waits, without running the calling thread's event loop, until `count` answers (refusals
    // included) have gone out and reached `client`'s connection, where their events may still be
    // queued; false when they have not within `timeoutMs`.
    bool waitUntilAnswersReached(QDBusConnection client, int count, int timeoutMs = 20000) const;

private:
    QString m_connectionName;
    std::unique_ptr<QThread> m_thread;
    FakeSettingsPortalObject *m_object = nullptr;
};
