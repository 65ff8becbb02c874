#include "XPCServer.h"

#include "Logger.h"
#include "VelquistDNSPolicy.h"
#include "platform/AtomicFile.h"
#include "shared/HelperDNSAddresses.h"

#include <QFile>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int maximumRequestSize = 8192;
constexpr int receiveTimeoutSeconds = 5;
constexpr int listenBacklog = 5;
// Enough threads for many slow "status" requests at once without one thread per connection.
constexpr int maximumClientThreads = 64;

std::optional<QByteArray> systemRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(count - filled), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        filled += got;
    }
    return bytes;
}

std::optional<gid_t> adminGroup()
{
    group entry{};
    group *found = nullptr;
    char buffer[4096];
    if (::getgrnam_r("admin", &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

QString pidText(std::optional<pid_t> pid)
{
    return pid ? QString::number(*pid) : QStringLiteral("unknown");
}

struct Peer {
    uid_t uid = 0;
    std::optional<pid_t> pid;
};

std::optional<Peer> peerOf(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    Peer peer;
    peer.uid = credentials.uid;
    if (credentials.pid >= 1)
        peer.pid = credentials.pid;
    return peer;
}

std::optional<QByteArray> executablePath(pid_t pid)
{
    char path[1024];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t length = ::readlink(link.constData(), path, sizeof path - 1);
    if (length <= 0)
        return std::nullopt;
    return QByteArray(path, length);
}

// The running file itself (not whatever now sits at its path) must be owned by root and writable
// by nobody else, or anyone who could replace its contents could speak for the application.
bool isProtectedFile(pid_t pid)
{
    struct stat info{};
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    return ::stat(link.constData(), &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void logUnauthorized(std::optional<pid_t> pid, uid_t uid)
{
    Logger::log(QStringLiteral("SECURITY: Unauthorized connection attempt from PID %1, UID %2").arg(pidText(pid)).arg(uid));
}

// Root passes; anyone else only while running the application's installed executable. A refusal is
// logged here.
bool isAllowed(const Peer &peer, const QString &trustedExecutable)
{
    if (peer.uid == 0)
        return true;
    if (!peer.pid) {
        logUnauthorized(peer.pid, peer.uid);
        return false;
    }
    const std::optional<QByteArray> path = executablePath(*peer.pid);
    if (!path) {
        Logger::log(QStringLiteral("Could not get path for PID ") + QString::number(*peer.pid));
        logUnauthorized(peer.pid, peer.uid);
        return false;
    }
    const QString shown = Logger::escapeField(*path);
    Logger::log(QStringLiteral("Process path for PID %1: %2").arg(*peer.pid).arg(shown));
    if (*path != QFile::encodeName(trustedExecutable) || !isProtectedFile(*peer.pid)) {
        Logger::log(QStringLiteral("SECURITY: Process at %1 is not a Velquist application").arg(shown));
        logUnauthorized(peer.pid, peer.uid);
        return false;
    }
    return true;
}

} // namespace

struct XPCServer::ClientHandler {
    enum State { pending, begun, cancelled };
    std::atomic<int> state{pending};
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

XPCServer::XPCServer(XPCServerPaths paths)
    : resolveHosts(&HelperDNSAddresses::resolve)
    , randomBytes(&systemRandomBytes)
    , socketPath(paths.socketPath)
    , m_paths(std::move(paths))
{
    m_clientQueue.setObjectName(QStringLiteral("com.velquist.helper.xpc.clients"));
    m_clientQueue.setMaxThreadCount(maximumClientThreads);
}

XPCServer::~XPCServer()
{
    stop();
    m_clientQueue.waitForDone();
}

std::optional<XPCError> XPCServer::start()
{
    if (m_isRunning) {
        Logger::log(QStringLiteral("XPC server already running"));
        return std::nullopt;
    }
    loadOrGenerateAuthToken();

    const QByteArray path = QFile::encodeName(socketPath);
    ::unlink(path.constData());
    sockaddr_un address{};
    if (size_t(path.size()) >= sizeof address.sun_path)
        return XPCError{XPCError::Kind::bindFailed, ENAMETOOLONG};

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
    Logger::log(QStringLiteral("XPC server started on ") + socketPath);
    return std::nullopt;
}

void XPCServer::loadOrGenerateAuthToken()
{
    const QString stored = onGetAuthToken ? onGetAuthToken() : QString();
    if (!stored.isEmpty()) {
        m_authToken = stored;
        Logger::log(QStringLiteral("Auth token loaded from configuration"));
        return;
    }
    m_authToken = generateSecureToken();
    if (onSetAuthToken)
        onSetAuthToken(m_authToken);
    Logger::log(QStringLiteral("New auth token generated and saved"));
}

QString XPCServer::generateSecureToken()
{
    if (const std::optional<QByteArray> bytes = randomBytes(32))
        return QString::fromLatin1(bytes->toHex());
    const auto uuidText = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); };
    return uuidText() + uuidText();
}

void XPCServer::writeAuthTokenFile()
{
    std::optional<QString> error = AtomicFile::makeFolder(m_paths.tokenDirectory);
    if (!error)
        error = AtomicFile::write(m_paths.tokenFile, m_authToken.toUtf8(), 0640, adminGroup());
    if (error)
        Logger::log(QStringLiteral("Failed to write auth token file: ") + *error);
    else
        Logger::log(QStringLiteral("Auth token file written to ") + m_paths.tokenFile);
}

void XPCServer::stop()
{
    if (!m_isRunning.exchange(false))
        return;
    // Wake the accept loop and wait for it, so the listening descriptor is closed by nobody else.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(m_wakeAccept, &one, sizeof one);
    m_acceptQueue.sync([] {});
    {
        std::lock_guard<std::mutex> lock(m_handlersLock);
        for (const auto &[socket, handler] : m_clientHandlers) {
            int expected = ClientHandler::pending;
            if (handler->state.compare_exchange_strong(expected, ClientHandler::cancelled))
                ::close(socket);
        }
        m_clientHandlers.clear();
    }
    ::close(m_serverSocket);
    m_serverSocket = -1;
    ::close(m_wakeAccept);
    m_wakeAccept = -1;
    ::unlink(QFile::encodeName(socketPath).constData());
    Logger::log(QStringLiteral("XPC server stopped"));
}

void XPCServer::acceptConnections()
{
    pollfd waits[2] = {{m_serverSocket, POLLIN, 0}, {m_wakeAccept, POLLIN, 0}};
    while (m_isRunning) {
        const bool readable = ::poll(waits, 2, -1) > 0 && (waits[0].revents & POLLIN);
        if (!m_isRunning)
            break;
        const int socket = readable ? ::accept4(m_serverSocket, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (socket < 0) {
            if (!readable || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            Logger::log(QStringLiteral("Accept failed: ") + QString::number(errno));
            // Out of descriptors, say: let handlers finish instead of spinning on the same failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        Logger::log(QStringLiteral("Client connected"));
        auto handler = std::make_shared<ClientHandler>();
        {
            std::lock_guard<std::mutex> lock(m_handlersLock);
            m_clientHandlers[socket] = handler;
        }
        m_clientQueue.start([this, socket, handler] {
            int expected = ClientHandler::pending;
            if (!handler->state.compare_exchange_strong(expected, ClientHandler::begun))
                return; // cancelled by stop(), which closed the connection
            handleClient(socket);
            finishClient(socket, handler);
        });
    }
}

void XPCServer::finishClient(int socket, const std::shared_ptr<ClientHandler> &handler)
{
    // The entry goes before the descriptor is closed, so a new connection that gets the same number
    // never loses its own entry.
    {
        std::lock_guard<std::mutex> lock(m_handlersLock);
        const auto entry = m_clientHandlers.find(socket);
        if (entry != m_clientHandlers.end() && entry->second == handler)
            m_clientHandlers.erase(entry);
    }
    ::close(socket);
    Logger::log(QStringLiteral("Client disconnected"));
}

void XPCServer::handleClient(int socket)
{
    const std::optional<Peer> peer = peerOf(socket);
    if (!peer) {
        Logger::log(QStringLiteral("SECURITY: Could not verify peer credentials, rejecting connection"));
        sendError(socket, QStringLiteral("Credential verification failed"));
        return;
    }
    Logger::log(QStringLiteral("Connection from PID: %1, UID: %2").arg(pidText(peer->pid)).arg(peer->uid));

    if (!isAllowed(*peer, m_paths.trustedExecutable)) {
        sendError(socket, QStringLiteral("Unauthorized"));
        return;
    }

    const timeval timeout{receiveTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray bytes(maximumRequestSize, Qt::Uninitialized);
    const ssize_t received = ::recv(socket, bytes.data(), size_t(bytes.size()), 0);
    if (received <= 0)
        return;
    bytes.truncate(received);

    const std::optional<HelperRequest> request = HelperRequest::decode(bytes);
    if (!request) {
        Logger::log(QStringLiteral("Failed to decode XPC request"));
        sendError(socket, QStringLiteral("Invalid request format"));
        return;
    }
    const bool isAdmin = !m_authToken.isEmpty() && request->authToken == m_authToken;
    if (request->command == QLatin1String("disableProtection") && !isAdmin) {
        Logger::log(QStringLiteral("SECURITY: '%1' without the admin token from PID %2, UID %3")
                        .arg(Logger::escapeField(request->command), pidText(peer->pid))
                        .arg(peer->uid));
        sendError(socket, QStringLiteral("Authentication required"));
        return;
    }
    sendResponse(socket, handleRequest(*request, isAdmin));
}

HelperResponse XPCServer::handleRequest(const HelperRequest &request, bool isAdmin)
{
    Logger::log(QStringLiteral("Handling XPC request: ") + Logger::escapeField(request.command));
    const QString &command = request.command;
    if (command == QLatin1String("status")) {
        if (!onStatusRequest)
            return HelperResponse::failure(QStringLiteral("Status unavailable"));
        HelperResponse response = HelperResponse::ok();
        response.data = onStatusRequest().encode();
        return response;
    }
    if (command == QLatin1String("updateSettings"))
        return updateSettings(request, isAdmin);
    if (command == QLatin1String("enableProtection")) {
        if (onEnableProtection)
            onEnableProtection();
        return HelperResponse::ok();
    }
    if (command == QLatin1String("disableProtection")) {
        if (onDisableProtection)
            onDisableProtection();
        return HelperResponse::ok();
    }
    if (command == QLatin1String("ping")) {
        HelperResponse response = HelperResponse::ok();
        response.message = QStringLiteral("pong");
        return response;
    }
    return HelperResponse::failure(QStringLiteral("Unknown command: ") + command);
}

HelperResponse XPCServer::updateSettings(const HelperRequest &request, bool isAdmin)
{
    const std::optional<HelperDNSSettings> sent =
        request.data ? HelperDNSSettings::decode(*request.data) : std::nullopt;
    if (!sent)
        return HelperResponse::failure(QStringLiteral("Invalid settings data"));
    if (isAdmin) {
        if (onSettingsUpdate)
            onSettingsUpdate(*sent);
        return HelperResponse::ok();
    }
    const std::optional<QString> host = VelquistDNSPolicy::velquistHost(sent->dohEndpoint);
    if (!host) {
        Logger::log(QStringLiteral("SECURITY: rejected non-Velquist DNS settings without the admin token"));
        return HelperResponse::failure(QStringLiteral("Only Velquist DNS can be set without an administrator"));
    }
    const QStringList addresses = resolveHosts({*host});
    if (addresses.isEmpty())
        return HelperResponse::failure(QStringLiteral("Could not look up ") + *host);
    if (onSettingsUpdate)
        onSettingsUpdate(HelperDNSSettings{addresses, addresses, sent->dohEndpoint, true, true});
    return HelperResponse::ok();
}

void XPCServer::sendResponse(int socket, const HelperResponse &response)
{
    const QByteArray bytes = response.encode();
    // MSG_NOSIGNAL: a peer that went away fails this write only, never the process.
    [[maybe_unused]] const ssize_t sent = ::send(socket, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}

void XPCServer::sendError(int socket, const QString &message)
{
    sendResponse(socket, HelperResponse::failure(message));
}
