/*
 * Takes connections on a Unix domain socket in one accept loop, has the handler judge each one
 * there, and hands those within the limits to a thread pool. The connection table, per-user counts
 * and waiting count change under m_handlersLock, while each connection's atomic state settles
 * whether its pool task or stop() closes the descriptor. stop() clears the running flag, wakes the
 * loop and waits for it before touching the table, so no connection is added meanwhile.
 */
#include "SocketListener.h"

#include "Logger.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int listenBacklog = 5;

} // namespace

// The state leaves waiting once: the pool task moves it to begun, or stop() to cancelled.
// Whichever compare-exchange succeeds owns the descriptor, so it is closed once.
struct SocketListener::Connection {
    enum State { waiting, begun, cancelled };
    std::atomic<int> state{waiting};
    std::optional<PeerCredentials> peer;
    bool logged = true;
};

QString XPCError::description() const
{
    switch (kind) {
    case Kind::bindFailed: return QStringLiteral("Failed to bind socket: ") + QString::number(errorNumber);
    case Kind::listenFailed: return QStringLiteral("Failed to listen on socket: ") + QString::number(errorNumber);
    case Kind::socketCreationFailed: return QStringLiteral("Failed to create socket");
    }
    return {};
}

QString XPCError::writtenOut() const
{
    switch (kind) {
    case Kind::bindFailed: return QStringLiteral("bindFailed(%1)").arg(errorNumber);
    case Kind::listenFailed: return QStringLiteral("listenFailed(%1)").arg(errorNumber);
    case Kind::socketCreationFailed: return QStringLiteral("socketCreationFailed");
    }
    return {};
}

SocketListener::SocketListener(QString path, Handler &handler, ListenerLimits limits)
    : socketPath(std::move(path)), m_handler(handler), m_limits(limits)
{
    m_clientQueue.setObjectName(QStringLiteral("com.velquist.helper.xpc.clients"));
    m_clientQueue.setMaxThreadCount(m_limits.threads);
}

SocketListener::~SocketListener()
{
    stop();
    // stop() leaves connections already begun to their tasks, and those tasks use this object, so
    // the pool must drain before the members go.
    m_clientQueue.waitForDone();
}

std::optional<XPCError> SocketListener::start()
{
    const QByteArray path = QFile::encodeName(socketPath);
    ::unlink(path.constData());
    sockaddr_un address{};
    // The byte count must leave room for the terminating null that the zeroed address supplies:
    // with Linux's 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return XPCError{XPCError::Kind::bindFailed, ENAMETOOLONG};

    // Non-blocking, because a client can vanish between poll() and accept4(); a blocking accept
    // could then hold the loop where m_wakeAccept cannot reach it.
    m_serverSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_serverSocket < 0)
        return XPCError{XPCError::Kind::socketCreationFailed};
    m_wakeAccept = ::eventfd(0, EFD_CLOEXEC);
    if (m_wakeAccept < 0) {
        ::close(m_serverSocket);
        m_serverSocket = -1;
        return XPCError{XPCError::Kind::socketCreationFailed};
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const auto failWith = [this](XPCError::Kind kind) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        ::close(m_serverSocket);
        ::close(m_wakeAccept);
        m_serverSocket = m_wakeAccept = -1;
        return XPCError{kind, error};
    };
    if (::bind(m_serverSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return failWith(XPCError::Kind::bindFailed);
    // Anyone may connect; who may do what is decided per connection.
    ::chmod(path.constData(), 0666);
    if (::listen(m_serverSocket, listenBacklog) != 0)
        return failWith(XPCError::Kind::listenFailed);

    m_isRunning = true;
    m_acceptQueue.async([this] { acceptConnections(); });
    return std::nullopt;
}

bool SocketListener::stop()
{
    // The exchange lets one caller do the teardown; a later call, such as the destructor's after
    // an explicit stop(), returns here.
    if (!m_isRunning.exchange(false))
        return false;
    // Wake the accept loop and wait for it, so the listening descriptor is closed by nobody else.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(m_wakeAccept, &one, sizeof one);
    m_acceptQueue.sync([] {});
    {
        std::lock_guard<std::mutex> lock(m_handlersLock);
        for (const auto &[socket, connection] : m_connections) {
            // A connection already begun fails the exchange and stays open until finish(). A
            // cancelled one's task still runs later, but returns at once.
            int expected = Connection::waiting;
            if (connection->state.compare_exchange_strong(expected, Connection::cancelled))
                ::close(socket);
        }
        // Connections still being served find their entries gone and only close themselves.
        m_connections.clear();
        m_perUser.clear();
        m_waiting = 0;
    }
    ::close(m_serverSocket);
    m_serverSocket = -1;
    ::close(m_wakeAccept);
    m_wakeAccept = -1;
    ::unlink(QFile::encodeName(socketPath).constData());
    return true;
}

void SocketListener::acceptConnections()
{
    pollfd waits[2] = {{m_serverSocket, POLLIN, 0}, {m_wakeAccept, POLLIN, 0}};
    std::optional<std::chrono::milliseconds> sleep = m_handler.housekeeping();
    while (m_isRunning) {
        // No value means wait without limit; a longer wait is cut to a minute, so 90000 ms becomes
        // 60000 and 10000 ms stays.
        const int timeout = sleep ? int(std::min<qint64>(sleep->count(), 60000)) : -1;
        const bool readable = ::poll(waits, 2, timeout) > 0 && (waits[0].revents & POLLIN);
        if (!m_isRunning)
            break;
        sleep = m_handler.housekeeping();
        const int socket = readable ? ::accept4(m_serverSocket, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (socket < 0) {
            // errno counts only after a failed accept4(); when the socket was not readable no
            // accept was tried, and its value would be stale.
            if (!readable || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            Logger::log(QStringLiteral("Accept failed: ") + QString::number(errno));
            // Out of descriptors, say: let handlers finish instead of spinning on the same failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        admit(socket);
    }
}

void SocketListener::admit(int socket)
{
    auto connection = std::make_shared<Connection>();
    connection->peer = PeerCredentials::of(socket);
    const Admission admission = m_handler.admit(socket, connection->peer);
    connection->logged = admission.logged;
    if (!admission.allowed) {
        ::close(socket);
        if (admission.logged)
            m_handler.ended();
        return;
    }
    // finish() must use the same condition, or the counts would drift: root and peers with
    // unreadable credentials hold no per-user place.
    const bool limited = connection->peer && connection->peer->uid != 0;
    const uid_t user = connection->peer ? connection->peer->uid : 0;
    std::optional<Shed> shed;
    {
        std::lock_guard<std::mutex> lock(m_handlersLock);
        // With the default of 8 per user, the eighth connection finds 7 counted and gets in, the
        // ninth finds 8 and is shed. When both limits are reached, queueFull is the reason given.
        if (m_waiting >= m_limits.waiting)
            shed = Shed::queueFull;
        else if (limited && m_perUser[user] >= m_limits.perUser)
            shed = Shed::userLimit;
        else {
            m_connections[socket] = connection;
            ++m_waiting;
            if (limited)
                ++m_perUser[user];
        }
    }
    if (shed) {
        ::close(socket);
        m_handler.shed(connection->peer, *shed);
        if (admission.logged)
            m_handler.ended();
        return;
    }
    m_clientQueue.start([this, socket, connection] {
        int expected = Connection::waiting;
        if (!connection->state.compare_exchange_strong(expected, Connection::begun))
            return; // cancelled by stop(), which closed the connection
        {
            std::lock_guard<std::mutex> lock(m_handlersLock);
            // stop() may have cleared the table since the state changed; m_waiting is then already
            // reset, and a decrement could make it negative.
            if (m_connections.count(socket) && m_connections[socket] == connection)
                --m_waiting;
        }
        m_handler.serve(socket, connection->peer, connection->logged);
        finish(socket, connection);
        if (connection->logged)
            m_handler.ended();
    });
}

void SocketListener::finish(int socket, const std::shared_ptr<Connection> &connection)
{
    // The entry goes before the descriptor is closed, so a new connection that gets the same number
    // never loses its own entry.
    {
        std::lock_guard<std::mutex> lock(m_handlersLock);
        const auto entry = m_connections.find(socket);
        // After a stop() the entry is gone and the per-user counts were reset, so taking one off
        // here would free a place held by a connection accepted after a restart.
        if (entry != m_connections.end() && entry->second == connection) {
            m_connections.erase(entry);
            if (connection->peer && connection->peer->uid != 0) {
                const auto user = m_perUser.find(connection->peer->uid);
                if (user != m_perUser.end() && --user->second <= 0)
                    m_perUser.erase(user);
            }
        }
    }
    ::close(socket);
}
