/*
 * Turns a decoded request into calls on DaemonCommands and a response. answer stops the one
 * command that is refused outright without the token, then handleRequest picks the action by name.
 * updateSettings gets isAdmin passed along, because there the token decides which settings are
 * accepted rather than whether the command runs.
 */
#include "CommandHandler.h"

#include "DNSEnforcer.h"
#include "Logger.h"
#include "shared/LogText.h"
#include "VelquistDNSPolicy.h"

CommandHandler::CommandHandler(DaemonCommands &commands, ResolveHosts resolveHosts)
    : m_commands(commands), m_resolveHosts(std::move(resolveHosts))
{
}

HelperResponse CommandHandler::answer(const HelperRequest &request, bool isAdmin, const PeerCredentials &peer)
{
    // handleRequest does not repeat this test, so a caller that goes to it directly must have made
    // the check itself.
    if (request.command == QLatin1String("disableProtection") && !isAdmin) {
        Logger::log(QStringLiteral("SECURITY: '%1' without the admin token from PID %2, UID %3")
                        .arg(LogText::peer(request.command), PeerCheck::pidText(peer.pid))
                        .arg(peer.uid));
        return HelperResponse::failure(QStringLiteral("Authentication required"));
    }
    return handleRequest(request, isAdmin);
}

HelperResponse CommandHandler::handleRequest(const HelperRequest &request, bool isAdmin)
{
    Logger::log(QStringLiteral("Handling XPC request: ") + LogText::peer(request.command));
    const QString &command = request.command;
    if (command == QLatin1String("status")) {
        const std::optional<HelperStatus> status = m_commands.statusRequest();
        if (!status)
            return HelperResponse::failure(QStringLiteral("Status unavailable"));
        HelperResponse response = HelperResponse::ok();
        response.data = status->encode();
        return response;
    }
    if (command == QLatin1String("updateSettings"))
        return updateSettings(request, isAdmin);
    if (command == QLatin1String("enableProtection")) {
        m_commands.enableProtection();
        return HelperResponse::ok();
    }
    if (command == QLatin1String("disableProtection")) {
        m_commands.disableProtection();
        return HelperResponse::ok();
    }
    if (command == QLatin1String("ping")) {
        HelperResponse response = HelperResponse::ok();
        response.message = QStringLiteral("pong");
        return response;
    }
    return HelperResponse::failure(QStringLiteral("Unknown command: ") + command);
}

HelperResponse CommandHandler::updateSettings(const HelperRequest &request, bool isAdmin)
{
    // A request without data and one whose data does not decode both end up empty here and get the
    // same reply.
    const std::optional<HelperDNSSettings> sent =
        request.data ? HelperDNSSettings::decode(*request.data) : std::nullopt;
    if (!sent)
        return HelperResponse::failure(QStringLiteral("Invalid settings data"));
    // Whoever sends it, the endpoint goes into the DNS profile as XML text.
    if (sent->dohEndpoint && !DNSEnforcer::profileCanCarry(*sent->dohEndpoint))
        return HelperResponse::failure(QStringLiteral("Invalid DoH endpoint: it holds a character that the DNS profile cannot carry"));
    if (isAdmin) {
        m_commands.settingsUpdate(*sent);
        return HelperResponse::ok();
    }
    const std::optional<QString> host = VelquistDNSPolicy::velquistHost(sent->dohEndpoint);
    if (!host) {
        Logger::log(QStringLiteral("SECURITY: rejected non-Velquist DNS settings without the admin token"));
        return HelperResponse::failure(QStringLiteral("Only Velquist DNS can be set without an administrator"));
    }
    // The lookup comes before any change, so a host that does not resolve leaves the current
    // settings as they were.
    const QStringList addresses = m_resolveHosts({*host});
    if (addresses.isEmpty())
        return HelperResponse::failure(QStringLiteral("Could not look up ") + *host);
    m_commands.settingsUpdate(HelperDNSSettings{addresses, addresses, sent->dohEndpoint, true, true});
    return HelperResponse::ok();
}
