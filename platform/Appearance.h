#pragma once

// The desktop's colour scheme: dark or light. Read from the freedesktop settings portal
// ("org.freedesktop.appearance" "color-scheme") where the desktop publishes it, followed while it
// changes; light wherever the desktop says nothing (no bus, no portal, no preference).
//
// The portal is never waited on unbounded: it is asked asynchronously, its answer is taken
// whenever it comes, and the one wait, for the first frame, has a deadline of its caller's.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>

class QDBusMessage;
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

    // Waits until the portal has answered (or is known to say nothing) or `deadline` passes, so
    // that the first frame is drawn in the desktop's colours. Only the portal's answers and timers
    // are handled meanwhile: input and sockets (a stop signal, another copy's request) wait for the
    // application's own loop. True when the answer came; a later one is still applied.
    bool waitForAnswer(QDeadlineTimer deadline);

Q_SIGNALS:
    void isDarkChanged(bool isDark);
    // The read under way has its answer (or failed).
    void answered();

private Q_SLOTS:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void read(const QString &method, quint64 generation);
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
};
