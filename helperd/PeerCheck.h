#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/types.h>

// Who is at the other end of a connection, as the kernel recorded it when the peer connected.
struct PeerCredentials {
    uid_t uid = 0;
    std::optional<pid_t> pid; // unknown when the kernel gives none

    // Nothing when the credentials cannot be read.
    static std::optional<PeerCredentials> of(int socket);
};

struct RefusalLogLimits {
    int burst = 5;
    std::chrono::seconds window{10};
};

// Connections (or lines) of one kind are logged at a bounded rate per user id: in each window the
// first `burst` are logged in full, the rest only counted, and when the window is over (or the log
// is closed) one line says how many were left out. A user looping connect-and-close thus adds a few
// lines per window, not a few per connection.
class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Limits = RefusalLogLimits;

    // `leftOutLine` is the count line, with %1 for the count and %2 for the user id.
    explicit RefusalLog(Limits limits = {}, Clock clock = &std::chrono::steady_clock::now,
                        QString leftOutLine = QStringLiteral("SECURITY: %1 more refused connections from UID %2 were not logged"));

    // True when this refusal of `uid` may be logged; otherwise it is counted as left out.
    bool admit(uid_t uid);
    // Writes the count line of every window that is over; returns how long until it should be
    // called again: when the next open window ends, and at most a window's length.
    std::chrono::milliseconds flush();
    // For a stop: writes the count line of every window, over or not, and from then on leaves
    // nothing out until reopen(), since no later count line would say what was.
    void close();
    void reopen();

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        int logged = 0;
        qint64 leftOut = 0;
    };
    void writeLeftOut(uid_t uid, qint64 leftOut) const;
    // Under m_lock: writes and forgets the windows that are over at `now`, or all of them.
    std::chrono::milliseconds flushLocked(std::chrono::steady_clock::time_point now, bool all);

    const Limits m_limits;
    const QString m_leftOutLine;
    const Clock m_clock;
    std::mutex m_lock;
    std::map<uid_t, Window> m_windows;
    bool m_closed = false;
};

// What the peer check found, with its lines in the order they are written.
struct PeerVerdict {
    bool allowed = false;
    // False when the rate limit leaves this connection out: none of its lines is written but its
    // security and failure lines, which have a budget of their own.
    bool logged = true;
    QStringList lines;
};

// Root passes; any other user only while the process that holds the peer's recorded pid runs the
// application's installed executable (that very file, by device and inode, not only a path that
// names it), a file owned by root that no one else can write, in the daemon's own user namespace,
// where no one but root can make a path lead elsewhere or repoint a process's executable. The pid
// is the one the kernel recorded at the connect: the process looked at is the one that connected,
// unless that one ended and its pid went to another before the look, and it need not be the one
// that speaks on the connection: the connecting process may have passed the socket on, or forked a
// child that holds it. Lines that carry the peer's path are escaped and cut. Refused connections,
// and allowed ones of users other than root, are logged at a bounded rate per user id, each kind
// within its own budget: even the application's user is the child. The security and failure lines
// of those allowed connections have a third budget, so that spending the others never hides a
// refusal or a failure: what it leaves out is counted in a security line.
class PeerCheck {
public:
    explicit PeerCheck(QString trustedExecutable, RefusalLog::Limits limits = {},
                       RefusalLog::Clock clock = &std::chrono::steady_clock::now);

    PeerVerdict check(const PeerCredentials &peer);
    RefusalLog &refusals() { return m_refusals; }
    // The security and failure lines written while an allowed connection of a user other than root
    // is served.
    RefusalLog &records() { return m_records; }
    // Writes the count lines of the three logs' windows that are over; returns how long until it
    // should be called again.
    std::chrono::milliseconds flush();
    // Once no connection is taken on any more: writes every count line of the three logs, whatever
    // its window's age, and leaves nothing out of them until openLogs(). The lines that still come
    // are those of the connections being served at that moment.
    void closeLogs();
    void openLogs();

    static QString pidText(std::optional<pid_t> pid);

private:
    // Why the process is not the application; an empty text when only its path says so.
    std::optional<QString> refusalReason(int process, const QByteArray &path) const;

    const QString m_trustedExecutable;
    RefusalLog m_refusals;
    RefusalLog m_served;
    RefusalLog m_records;
};
