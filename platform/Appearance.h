#pragma once

// The desktop's colour scheme: dark or light. Read from the freedesktop settings portal
// ("org.freedesktop.appearance" "color-scheme") where the desktop publishes it, followed while it
// changes; light wherever the desktop says nothing (no bus, no portal, no preference).
//
// The portal is never waited on: it is asked asynchronously and its answer is taken whenever it
// comes. The first frame may be held back for it until a deadline of its caller's, without a
// nested event loop: the caller is called back from its own.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>

#include <functional>
#include <optional>

class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

class Appearance : public QObject {
    Q_OBJECT
public:
    // Asks for the setting at once and follows the portal's signals; light until an answer says
    // otherwise.
    explicit Appearance(QDBusConnection bus, QObject *parent = nullptr);
    ~Appearance() override;

    // The one instance over the session bus, made on first use.
    static Appearance &session();

    bool isDark() const { return m_isDark; }

    // Calls `then` once, from the event loop, as soon as the portal has answered (or is known to
    // say nothing) or when `deadline` passes, whichever comes first, so that the first frame can
    // be drawn in the desktop's colours; `answered` tells whether the answer came. A later answer
    // is still applied. Never called once `context` is gone.
    void whenAnswered(QDeadlineTimer deadline, QObject *context, std::function<void(bool answered)> then);

    // Takes the answer of the read under way if it has already come, without waiting and without
    // running the event loop; otherwise does nothing. The answer reaches the program on the bus's
    // own thread and is otherwise taken only when the event loop gets to it, which a frame drawn
    // first would miss. Each answer is taken once.
    void takeArrivedAnswer();

Q_SIGNALS:
    void isDarkChanged(bool isDark);
    // The read under way has its answer (or failed).
    void answered();

private Q_SLOTS:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void read(quint64 generation);
    // Takes the answer of the read under way once it has come, unless taken already.
    void settle();
    void take(const QDBusMessage &reply);
    void setDark(bool isDark);

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    bool m_isDark = false;
    bool m_answered = false;
    // The portal announced the setting after the read under way was asked.
    bool m_toldSinceAsked = false;
    bool m_failureLogged = false;
    // Answers to reads made before the portal last changed owner are not taken.
    quint64 m_readGeneration = 0;
    // The read whose answer is still to be taken: "ReadOne", and the older "Read" asked alongside,
    // whose answer counts only where the portal refuses "ReadOne".
    struct Reading {
        QDBusPendingCallWatcher *readOne;
        QDBusPendingCallWatcher *read;
        quint64 generation;
    };
    std::optional<Reading> m_reading;
};
