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

// Refused connections are logged at a bounded rate per user id: in each window the first `burst`
// are logged in full, the rest only counted, and when the window is over one line says how many
// were left out. A user looping connect-and-close thus adds a few lines per window, not a few per
// connection.
class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Limits = RefusalLogLimits;

    explicit RefusalLog(Limits limits = {}, Clock clock = &std::chrono::steady_clock::now);

    // True when this refusal of `uid` may be logged; otherwise it is counted as left out.
    bool admit(uid_t uid);
    // Writes the count line of every window that is over; returns how long until it should be
    // called again: when the next open window ends, and at most a window's length.
    std::chrono::milliseconds flush();

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        int logged = 0;
        qint64 leftOut = 0;
    };
    static void writeLeftOut(uid_t uid, qint64 leftOut);

    const Limits m_limits;
    const Clock m_clock;
    std::mutex m_lock;
    std::map<uid_t, Window> m_windows;
};

// What the peer check found, with its lines in the order they are written.
struct PeerVerdict {
    bool allowed = false;
    // False for a refusal that the rate limit leaves out: nothing about the connection is logged.
    bool logged = true;
    QStringList lines;
};

// Root passes; any other user only while running the application's installed executable, a file
// owned by root that no one else can write. Lines that carry the peer's path are escaped and cut.
class PeerCheck {
public:
    explicit PeerCheck(QString trustedExecutable, RefusalLog::Limits limits = {},
                       RefusalLog::Clock clock = &std::chrono::steady_clock::now);

    PeerVerdict check(const PeerCredentials &peer);
    RefusalLog &refusals() { return m_refusals; }

    static QString pidText(std::optional<pid_t> pid);

private:
    const QString m_trustedExecutable;
    RefusalLog m_refusals;
};
