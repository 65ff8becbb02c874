#pragma once

#include "AdminToken.h"
#include "CommandHandler.h"
#include "PeerCheck.h"
#include "SocketListener.h"
#include "velquist/BuildSettings.h"

#include <QString>

#include <chrono>
#include <optional>

// Where the server keeps what it publishes, and whom it trusts besides root.
struct XPCServerPaths {
    QString socketPath = QStringLiteral("/var/run/velquist-helper.sock");
    QString tokenDirectory = QStringLiteral("/Library/Velquist");
    QString tokenFile = QStringLiteral("/Library/Velquist/auth-token");
    // Non-root peers are trusted only when they run this file: the application's installed executable.
    QString trustedExecutable = QString::fromUtf8(BuildSettings::applicationExecutablePath);
};

// The system's services the server uses, and its limits; tests replace them.
struct XPCServerOptions {
    CommandHandler::ResolveHosts resolveHosts;
    AdminToken::RandomBytes randomBytes = &AdminToken::systemRandomBytes;
    ListenerLimits limits;
    RefusalLog::Limits refusalLog;
    RefusalLog::Clock clock = &std::chrono::steady_clock::now;
};

// The daemon's side of the server: what the commands do and where the token is kept.
class XPCServerHandler : public DaemonCommands, public AdminTokenStore {};

// The daemon's end of the control socket: per connection, the peer check, one request and one
// reply; the administrator token decides what a request may do.
class XPCServer : private SocketListener::Handler {
public:
    explicit XPCServer(XPCServerHandler &handler, XPCServerPaths paths = {}, XPCServerOptions options = {});
    ~XPCServer() override; // stops

    std::optional<XPCError> start();
    void loadOrGenerateAuthToken();
    void writeAuthTokenFile();
    void stop();
    HelperResponse handleRequest(const HelperRequest &request, bool isAdmin);

    const QString socketPath;
    QString authToken() const { return m_token.text(); }
    bool isRunning() const { return m_listener.isRunning(); }

private:
    SocketListener::Admission admit(int socket, const std::optional<PeerCredentials> &peer) override;
    void serve(int socket, const std::optional<PeerCredentials> &peer, bool logged) override;
    void ended() override;
    void shed(const std::optional<PeerCredentials> &peer, SocketListener::Shed reason) override;
    std::optional<std::chrono::milliseconds> housekeeping() override;
    void handleClient(int socket, const PeerCredentials &peer);

    const XPCServerPaths m_paths;
    XPCServerHandler &m_handler;
    AdminToken m_token;
    PeerCheck m_peerCheck;
    CommandHandler m_commands;
    // Last, so that it is stopped and its threads are done before anything they use goes.
    SocketListener m_listener;
};
