#include "XPCServer.h"

#include "Logger.h"
#include "shared/HelperDNSAddresses.h"

#include <sys/socket.h>

namespace {

constexpr int maximumRequestSize = 8192;
constexpr int receiveTimeoutSeconds = 5;

void sendResponse(int socket, const HelperResponse &response, int flags = 0)
{
    const QByteArray bytes = response.encode();
    // MSG_NOSIGNAL: a peer that went away fails this write only, never the process.
    [[maybe_unused]] const ssize_t sent = ::send(socket, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | flags);
}

void sendError(int socket, const QString &message)
{
    sendResponse(socket, HelperResponse::failure(message));
}

// A refusal, on the accept thread: a new connection's empty send buffer takes the few bytes at
// once, and whatever the peer does the accept loop must not wait on it.
void sendRefusal(int socket, const QString &message)
{
    sendResponse(socket, HelperResponse::failure(message), MSG_DONTWAIT);
}

} // namespace

XPCServer::XPCServer(XPCServerHandler &handler, XPCServerPaths paths, XPCServerOptions options)
    : socketPath(paths.socketPath)
    , m_paths(std::move(paths))
    , m_handler(handler)
    , m_token(std::move(options.randomBytes))
    , m_peerCheck(m_paths.trustedExecutable, options.refusalLog, std::move(options.clock))
    , m_commands(handler, options.resolveHosts ? std::move(options.resolveHosts) : &HelperDNSAddresses::resolve)
    , m_listener(m_paths.socketPath, *this, options.limits)
{
}

XPCServer::~XPCServer()
{
    stop();
}

std::optional<XPCError> XPCServer::start()
{
    if (m_listener.isRunning()) {
        Logger::log(QStringLiteral("XPC server already running"));
        return std::nullopt;
    }
    loadOrGenerateAuthToken();
    if (std::optional<XPCError> error = m_listener.start())
        return error;
    // Only a running listener flushes the logs' windows and has a stop to write their counts: a
    // start that failed leaves them closed, and the connections a stop left being served write whole.
    m_peerCheck.openLogs();
    Logger::log(QStringLiteral("XPC server started on ") + socketPath);
    return std::nullopt;
}

void XPCServer::loadOrGenerateAuthToken()
{
    m_token.loadOrGenerate(m_handler);
}

void XPCServer::writeAuthTokenFile()
{
    m_token.writeFile(m_paths.tokenDirectory, m_paths.tokenFile);
}

void XPCServer::stop()
{
    if (!m_listener.stop())
        return;
    // Nothing is accepted any more, so no housekeeping would write the counts of the windows still
    // open: they are written now. Connections still being served may go on writing meanwhile.
    m_peerCheck.closeLogs();
    Logger::log(QStringLiteral("XPC server stopped"));
}

HelperResponse XPCServer::handleRequest(const HelperRequest &request, bool isAdmin)
{
    return m_commands.handleRequest(request, isAdmin);
}

SocketListener::Admission XPCServer::admit(int socket, const std::optional<PeerCredentials> &peer)
{
    if (!peer) {
        Logger::log(QStringLiteral("Client connected"));
        Logger::log(QStringLiteral("SECURITY: Could not verify peer credentials, rejecting connection"));
        sendRefusal(socket, QStringLiteral("Credential verification failed"));
        return {false, true};
    }
    const PeerVerdict verdict = m_peerCheck.check(*peer);
    if (verdict.logged) {
        Logger::log(QStringLiteral("Client connected"));
        for (const QString &line : verdict.lines)
            Logger::log(line);
    }
    if (!verdict.allowed)
        sendRefusal(socket, QStringLiteral("Unauthorized"));
    return {verdict.allowed, verdict.logged};
}

void XPCServer::serve(int socket, const std::optional<PeerCredentials> &peer, bool logged)
{
    // What this connection's command writes on this thread is bounded for a user other than root, its
    // security and failure lines by a budget that the connection's own lines do not spend; root's is
    // all written. The enabling and disabling it asks for are written on the work queue's thread,
    // outside these budgets.
    std::optional<Logger::Bounded> bounded;
    if (peer->uid != 0) {
        const uid_t uid = peer->uid;
        bounded.emplace(logged, [this, uid] { return m_peerCheck.records().admit(uid); });
    }
    handleClient(socket, *peer);
}

void XPCServer::ended()
{
    Logger::log(QStringLiteral("Client disconnected"));
}

void XPCServer::shed(const std::optional<PeerCredentials> &peer, SocketListener::Shed reason)
{
    const uid_t uid = peer ? peer->uid : uid_t(-1);
    if (!m_peerCheck.refusals().admit(uid))
        return;
    const QString who = peer ? QString::number(uid) : QStringLiteral("unknown");
    Logger::log(reason == SocketListener::Shed::userLimit
                    ? QStringLiteral("SECURITY: Too many connections from UID %1, connection closed").arg(who)
                    : QStringLiteral("SECURITY: Too many connections waiting, connection from UID %1 closed").arg(who));
}

std::optional<std::chrono::milliseconds> XPCServer::housekeeping()
{
    return m_peerCheck.flush();
}

void XPCServer::handleClient(int socket, const PeerCredentials &peer)
{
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
    sendResponse(socket, m_commands.answer(*request, m_token.matches(request->authToken), peer));
}
