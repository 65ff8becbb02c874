#pragma once

// The application's client of the helper daemon's control socket: one connection per request,
// carried out one after another on a queue of its own; every completion runs on the main thread.

#include "platform/Outcome.h"
#include "shared/HelperProtocol.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class SerialQueue;

// Why a request to the daemon failed.
class HelperError {
public:
    enum class Case {
        requestFailed,        // the daemon refused, or a status reply without data
        decodingFailed,       // the status record in the reply does not decode
        socketCreationFailed,
        connectionFailed,
        sendFailed,
        receiveFailed,
        unreadableReply,      // the reply is not a response record (also when cut at the read's size)
    };

    HelperError(Case which, QString payload = {}) : m_case(which), m_payload(std::move(payload)) {}
    Case which() const { return m_case; }
    QString description() const;

    // The JSON decoder's own description of a document it cannot read.
    static const QString unreadableDocumentText;

private:
    Case m_case;
    QString m_payload;
};

// A value or the reason there is none.
template <typename T>
using HelperOutcome = Outcome<T, HelperError>;
struct HelperDone {};

// What the scheduler asks of the daemon; tests put a scripted one in its place.
class HelperChannel {
public:
    virtual ~HelperChannel() = default;
    using StatusCompletion = std::function<void(const HelperOutcome<HelperStatus> &)>;
    using DoneCompletion = std::function<void(const HelperOutcome<HelperDone> &)>;

    // The daemon's socket file; that it exists counts as the daemon running.
    virtual QString socketPath() const = 0;
    virtual void getStatus(StatusCompletion completion) = 0;
    // Carries the administrator token when this user can read it.
    virtual void updateSettings(const HelperDNSSettings &settings, DoneCompletion completion) = 0;
    virtual void enableProtection(DoneCompletion completion) = 0;
};

class HelperClient final : public QObject, public HelperChannel {
    Q_OBJECT
public:
    static const QString defaultSocketPath;    // "/var/run/velquist-helper.sock"
    static const QString defaultAuthTokenPath; // "/Library/Velquist/auth-token"
    // Send and receive time-outs of each connection.
    static constexpr std::chrono::milliseconds defaultIOTimeout = std::chrono::seconds(15);
    // The one read of a reply takes at most this many bytes.
    static constexpr int maxReplyBytes = 8192;

    // Reads the token file at once. `ioTimeout` bounds each send and each receive.
    explicit HelperClient(QString socketPath = defaultSocketPath, QString authTokenPath = defaultAuthTokenPath,
                          std::chrono::milliseconds ioTimeout = defaultIOTimeout, QObject *parent = nullptr);
    ~HelperClient() override; // finishes the requests already queued

    static HelperClient &shared();

    QString socketPath() const override { return m_socketPath; }
    QString authTokenPath() const { return m_authTokenPath; }
    const std::optional<QString> &cachedAuthToken() const { return m_cachedAuthToken; }

    // The token file's text without surrounding white space; none when it cannot be read as UTF-8
    // text (a user outside the administrators' group cannot read it).
    void loadAuthToken();

    void getStatus(StatusCompletion completion) override;
    void updateSettings(const HelperDNSSettings &settings, DoneCompletion completion) override;
    void enableProtection(DoneCompletion completion) override;

private:
    using ResponseCompletion = std::function<void(const HelperOutcome<HelperResponse> &)>;
    void sendRequest(const HelperRequest &request, ResponseCompletion completion);
    // On the queue: one connection, one write, one read; the descriptor is closed on every path.
    HelperOutcome<HelperResponse> exchange(const QByteArray &document) const;
    void sendCommand(const HelperRequest &request, DoneCompletion completion);

    const QString m_socketPath;
    const QString m_authTokenPath;
    const std::chrono::milliseconds m_ioTimeout;
    std::optional<QString> m_cachedAuthToken; // main thread only
    std::unique_ptr<SerialQueue> m_queue;
};
