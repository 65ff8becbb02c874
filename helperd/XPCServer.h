#pragma once

#include "platform/SerialQueue.h"
#include "shared/HelperProtocol.h"
#include "velquist/BuildSettings.h"

#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <functional>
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

// Where the server keeps what it publishes, and whom it trusts besides root.
struct XPCServerPaths {
    QString socketPath = QStringLiteral("/var/run/velquist-helper.sock");
    QString tokenDirectory = QStringLiteral("/Library/Velquist");
    QString tokenFile = QStringLiteral("/Library/Velquist/auth-token");
    // Non-root peers are trusted only when they run this file: the application's installed executable.
    QString trustedExecutable = QString::fromUtf8(BuildSettings::applicationExecutablePath);
};

// The daemon's end of the control socket: the administrator token, the peer check, one request and
// one reply per connection. What a command does is reached through the callbacks.
class XPCServer {
public:
    explicit XPCServer(XPCServerPaths paths = {});
    ~XPCServer(); // stops
    XPCServer(const XPCServer &) = delete;
    XPCServer &operator=(const XPCServer &) = delete;

    std::optional<XPCError> start();
    void loadOrGenerateAuthToken();
    void writeAuthTokenFile();
    void stop();
    HelperResponse handleRequest(const HelperRequest &request, bool isAdmin);

    std::function<HelperStatus()> onStatusRequest;
    std::function<void(const HelperDNSSettings &)> onSettingsUpdate;
    std::function<void()> onEnableProtection;
    std::function<void()> onDisableProtection;
    std::function<QString()> onGetAuthToken;
    std::function<void(const QString &)> onSetAuthToken;
    std::function<QStringList(const QStringList &hosts)> resolveHosts;
    // The system's secure random source; nothing when it fails. Replaceable for tests.
    std::function<std::optional<QByteArray>(int count)> randomBytes;

    const QString socketPath;
    QString authToken() const { return m_authToken; }
    bool isRunning() const { return m_isRunning; }

private:
    struct ClientHandler;

    void acceptConnections();
    void handleClient(int socket);
    HelperResponse updateSettings(const HelperRequest &request, bool isAdmin);
    QString generateSecureToken();
    void sendResponse(int socket, const HelperResponse &response);
    void sendError(int socket, const QString &message);
    void finishClient(int socket, const std::shared_ptr<ClientHandler> &handler);

    const XPCServerPaths m_paths;
    int m_serverSocket = -1;
    int m_wakeAccept = -1; // an eventfd that ends the accept loop's wait
    std::atomic<bool> m_isRunning{false};
    std::map<int, std::shared_ptr<ClientHandler>> m_clientHandlers;
    std::mutex m_handlersLock;
    QString m_authToken;
    QThreadPool m_clientQueue;
    SerialQueue m_acceptQueue{"com.velquist.helper.xpc.accept"};
};
