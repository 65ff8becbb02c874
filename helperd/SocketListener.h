#pragma once

#include "PeerCheck.h"
#include "platform/SerialQueue.h"

#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

struct XPCError {
    enum class Kind { bindFailed, listenFailed, socketCreationFailed };
    Kind kind;
    int errorNumber = 0;

    QString description() const;
    // As the daemon's log lines write a failure: the case name, then its value in parentheses.
    QString writtenOut() const;
};

// How many connections the listener takes on at once. Past these, a new connection is closed at
// once, so that neither a crowd of silent clients nor one user can keep others from being served.
// Only connections that passed the peer check count: a refused one is closed as soon as it is
// accepted.
struct ListenerLimits {
    int threads = 64;  // connections served at once
    int waiting = 256; // accepted connections waiting for a thread
    int perUser = 8;   // connections of one user id other than root, waiting or served
};

// The listening socket, its accept loop and the table of open connections; each connection is
// checked as soon as it is accepted, served on a pool thread when it passed and closed exactly
// once, by the listener.
class SocketListener {
public:
    enum class Shed { userLimit, queueFull };

    // What the handler decided about a connection as soon as it was accepted.
    struct Admission {
        bool allowed = false;
        // Whether the connection's lines, its end included, are written; its security and failure
        // lines are the handler's to bound.
        bool logged = true;
    };

    class Handler {
    public:
        virtual ~Handler() = default;
        // On the accept thread, at once: decides whether the connection is served. A refused one has
        // had its answer here and is closed right after, holding no place.
        virtual Admission admit(int socket, const std::optional<PeerCredentials> &peer) = 0;
        // Serves an allowed connection on a pool thread.
        virtual void serve(int socket, const std::optional<PeerCredentials> &peer, bool logged) = 0;
        // After a logged connection is closed.
        virtual void ended() = 0;
        // An allowed connection the limits closed at once, without serving it.
        virtual void shed(const std::optional<PeerCredentials> &peer, Shed reason) = 0;
        // Runs on the accept thread whenever it wakes; returns how long it may sleep at most.
        virtual std::optional<std::chrono::milliseconds> housekeeping() { return std::nullopt; }
    };

    SocketListener(QString socketPath, Handler &handler, ListenerLimits limits = {});
    ~SocketListener(); // stops and waits for the connections being served
    SocketListener(const SocketListener &) = delete;
    SocketListener &operator=(const SocketListener &) = delete;

    // Binds (replacing a stale file at the path), opens the socket file to every user and starts
    // accepting.
    std::optional<XPCError> start();
    // Stops accepting, closes the connections no thread has begun, removes the socket file.
    // Returns false when it was not running.
    bool stop();
    bool isRunning() const { return m_isRunning; }

    const QString socketPath;

private:
    struct Connection;

    void acceptConnections();
    void admit(int socket);
    void finish(int socket, const std::shared_ptr<Connection> &connection);

    Handler &m_handler;
    const ListenerLimits m_limits;
    int m_serverSocket = -1;
    int m_wakeAccept = -1; // an eventfd that ends the accept loop's wait
    std::atomic<bool> m_isRunning{false};
    std::mutex m_handlersLock; // guards the three below
    std::map<int, std::shared_ptr<Connection>> m_connections;
    std::map<uid_t, int> m_perUser;
    int m_waiting = 0;
    QThreadPool m_clientQueue;
    SerialQueue m_acceptQueue{"com.velquist.helper.xpc.accept"};
};
