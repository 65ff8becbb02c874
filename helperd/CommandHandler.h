#pragma once

#include "PeerCheck.h"
#include "shared/HelperProtocol.h"

#include <QStringList>

#include <functional>
#include <optional>

// What the commands do to the daemon.
class DaemonCommands {
public:
    virtual ~DaemonCommands() = default;
    // Nothing when the daemon has no status to give.
    virtual std::optional<HelperStatus> statusRequest() = 0;
    virtual void settingsUpdate(const HelperDNSSettings &settings) = 0;
    virtual void enableProtection() = 0;
    virtual void disableProtection() = 0;
};

// The command table and the rules for requests without the administrator token.
class CommandHandler {
public:
    using ResolveHosts = std::function<QStringList(const QStringList &hosts)>;

    explicit CommandHandler(DaemonCommands &commands, ResolveHosts resolveHosts);

    // A decoded request from `peer`: "disableProtection" without the token is refused (and logged)
    // here; everything else goes to handleRequest.
    HelperResponse answer(const HelperRequest &request, bool isAdmin, const PeerCredentials &peer);
    HelperResponse handleRequest(const HelperRequest &request, bool isAdmin);

private:
    HelperResponse updateSettings(const HelperRequest &request, bool isAdmin);

    DaemonCommands &m_commands;
    const ResolveHosts m_resolveHosts;
};
