#pragma once

// Talking to the helper daemon's socket from tests, as the application's client frames it: one
// write of the request, one read of at most 8192 bytes for the reply.

#include "shared/HelperProtocol.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace HelperSocketClient {

inline const QString defaultSocketPath = QStringLiteral("/var/run/velquist-helper.sock");

// The reply's bytes; nothing when the connection failed or closed without a reply.
std::optional<QByteArray> exchange(const QByteArray &request, const QString &socketPath = defaultSocketPath);
std::optional<HelperResponse> send(const HelperRequest &request, const QString &socketPath = defaultSocketPath);

// Connects and closes at once, without sending anything.
bool connectAndClose(const QString &socketPath = defaultSocketPath);

// The reply as another user sees it: forks, takes `uid`'s identity, then either exchanges the request
// itself or runs `program` with "--socket <path> <request>" (a copy of velquist-sim-client) and
// returns what it printed. Only root can do this.
std::optional<QByteArray> exchangeAsUser(uid_t uid, const QByteArray &request, const QString &socketPath = defaultSocketPath,
                                         const QString &program = {});

struct ProgramRun {
    int exitStatus = -1; // -1 when it did not exit normally
    QByteArray output;   // its standard output
};
// Runs `arguments` (the program's path first) as `uid` and waits for it. Only root can do this.
ProgramRun runAsUser(uid_t uid, const QList<QByteArray> &arguments);

// Connections that `uid` opens and holds, silent, until the object goes: opened by a forked child
// itself, or by `program` (a copy of velquist-sim-client, run with "--socket <path> --hold <count>").
class HeldConnections {
public:
    HeldConnections(uid_t uid, int count, const QString &socketPath = defaultSocketPath, const QString &program = {});
    ~HeldConnections();
    HeldConnections(const HeldConnections &) = delete;
    HeldConnections &operator=(const HeldConnections &) = delete;
    // How many connected.
    int connected() const { return m_connected; }

private:
    pid_t m_pid = -1;
    int m_hold = -1;
    int m_connected = 0;
};

HelperRequest command(const QString &name, std::optional<QString> token = std::nullopt);
// The daemon's status; none while it does not answer, refuses or sends an unreadable one.
std::optional<HelperStatus> status(const QString &socketPath = defaultSocketPath);
HelperRequest updateSettings(const HelperDNSSettings &settings, std::optional<QString> token = std::nullopt);

} // namespace HelperSocketClient
