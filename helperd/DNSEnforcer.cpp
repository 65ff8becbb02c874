/*
 * Points the Mac's network services at the configured resolvers by running system command-line
 * tools and reading the text they print. An application copies the policy once, lists the enabled
 * services, sets them one after another, then installs the DNS-over-HTTPS profile if an endpoint
 * is set, and last flushes the caches. The guard's scope spans that whole run, so the monitor can
 * tell the daemon's own changes from others. A service that fails doesn't stop the rest; its
 * message is collected for the answer. Verification and the current-resolver query only read,
 * through the same command helper and the static parsers.
 */
#include "DNSEnforcer.h"

#include "ConfigurationManager.h"
#include "Logger.h"
#include "SystemTool.h"
#include "platform/AtomicFile.h"
#include "platform/Diagnostics.h"
#include "shared/LogText.h"

#include <QUrl>
#include <QUuid>

namespace {

const QString networksetup = QStringLiteral("/usr/sbin/networksetup");
const QString scutil = QStringLiteral("/usr/sbin/scutil");
const QString profilesTool = QStringLiteral("/usr/bin/profiles");

// Strips only spaces and tabs, where QString::trimmed would also take carriage returns and other
// white space.
QString trimmedOfSpacesAndTabs(const QString &line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(line[begin]))
        ++begin;
    // The bound against begin matters for a line of blanks alone: begin has already reached end,
    // so this loop doesn't run and the result is empty.
    while (end > begin && blank(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

// The ampersand must go first: replaced last, it would turn the "&lt;" made from "<" into
// "&amp;lt;". Quotes stay as they are because the text is placed between tags, not inside an
// attribute.
QString xmlText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
        .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
}

// Random on each call, so the profile built for an unchanged endpoint still carries new UUIDs.
QString newUUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Judges by wording because runCommand hands back only text. The output is lowered first, so
// "Error" and "ERROR" both match; output with neither phrase counts as success.
bool reportsFailure(const QString &output)
{
    const QString lowered = output.toLower();
    return lowered.contains(QStringLiteral("error")) || lowered.contains(QStringLiteral("not recognized"));
}

} // namespace

// Which field is read depends on the kind: two texts "Wi-Fi: a" and "Ethernet: b" in a
// partialFailure give "Some interfaces failed: Wi-Fi: a; Ethernet: b".
QString DNSError::description() const
{
    switch (kind) {
    case Kind::commandFailed:
        return QStringLiteral("Command failed: ") + text;
    case Kind::profileInstallFailed:
        return QStringLiteral("Profile installation failed: ") + text;
    case Kind::partialFailure:
        return QStringLiteral("Some interfaces failed: ") + texts.join(QStringLiteral("; "));
    case Kind::noServersConfigured:
        return QStringLiteral("No DNS servers configured");
    case Kind::noNetworkServices:
        return QStringLiteral("No network services found");
    case Kind::invalidDoHEndpoint:
        return QStringLiteral("Invalid DoH endpoint URL");
    case Kind::stoppedForShutdown:
        return QStringLiteral("Stopped for the daemon's shutdown");
    }
    // Reached only by a value outside the enum. With no default label above, the compiler can warn
    // when a new Kind has no case.
    return {};
}

// The case names are typed by hand, so a Kind that is added or renamed has to be changed here as
// well as in description().
QString DNSError::writtenOut() const
{
    switch (kind) {
    case Kind::commandFailed:
        return QStringLiteral("commandFailed(") + SystemTool::quoted(text) + QLatin1Char(')');
    case Kind::profileInstallFailed:
        return QStringLiteral("profileInstallFailed(") + SystemTool::quoted(text) + QLatin1Char(')');
    case Kind::partialFailure:
        return QStringLiteral("partialFailure(") + SystemTool::quotedList(texts) + QLatin1Char(')');
    case Kind::noServersConfigured:
        return QStringLiteral("noServersConfigured");
    case Kind::noNetworkServices:
        return QStringLiteral("noNetworkServices");
    case Kind::invalidDoHEndpoint:
        return QStringLiteral("invalidDoHEndpoint");
    case Kind::stoppedForShutdown:
        return QStringLiteral("stoppedForShutdown");
    }
    return {};
}

// The member is named through this-> because the parameter of the same name has already been moved
// from. It also has to stay declared before profilePath in the class, since members are
// initialised in declaration order. The three references are kept, so their objects must outlive
// this one.
DNSEnforcer::DNSEnforcer(ConfigurationManager &config, ProcessRunner &runner, QString profileDirectory,
                         EnforcementGuard &guard)
    : profileDirectory(std::move(profileDirectory))
    , profilePath(this->profileDirectory + QStringLiteral("/dns-profile.mobileconfig"))
    , m_config(config)
    , m_runner(runner)
    , m_guard(guard)
{
}

// Returns nothing on success. Only missing servers, missing services, a shutdown or a failing
// service make an error; trouble with the DoH profile is logged and leaves the answer as it is.
std::optional<DNSError> DNSEnforcer::applySettings()
{
    // Opened before the first command and closed on each return path, so the early exits end the
    // application too.
    const EnforcementGuard::Scope scope(m_guard);
    // One copy serves the whole run: a change of the settings midway can't give some services the
    // old list and others the new one, and the store's mutex isn't held while the tools run.
    const HelperDNSSettings settings = m_config.settings().dnsSettings;
    const QStringList &servers = settings.dnsServers;
    if (servers.isEmpty())
        return DNSError{DNSError::Kind::noServersConfigured, {}, {}};

    // The addresses came from a peer.
    const QString serverText = LogText::peer(servers.join(QStringLiteral(", ")), 1024);
    Logger::log(QStringLiteral("Applying DNS settings: ") + serverText);
    const QStringList services = getNetworkServices();
    if (services.isEmpty())
        return DNSError{DNSError::Kind::noNetworkServices, {}, {}};

    // One entry for each service that failed; the loop goes on after a failure so that the others
    // still get the resolvers.
    QStringList failures;
    for (qsizetype index = 0; index < services.size(); ++index) {
        // A long application (hundreds of services) must not hold back the orderly stop; the
        // services not yet set keep what they have, as after any interrupted application.
        if (m_guard.stopRequested()) {
            // The index equals the number of services already handled: a stop seen at index 3 of
            // 10 means services 0 to 2 were tried, logged as "after 3 of 10".
            Logger::log(QStringLiteral("DNS settings application stopped for shutdown after %1 of %2 network services")
                            .arg(index)
                            .arg(services.size()));
            // Leaves before the profile and the cache flush, which would only lengthen the
            // shutdown.
            return DNSError{DNSError::Kind::stoppedForShutdown, {}, {}};
        }
        const QString &service = services[index];
        // Each server is an argument of its own, so two servers make four arguments: the option,
        // the service and the two addresses. The tool gets the stored text; the shortened peer
        // text is for the log.
        const QString output = runCommand(networksetup, QStringList{QStringLiteral("-setdnsservers"), service} + servers);
        if (reportsFailure(output))
            failures << service + QStringLiteral(": ") + DNSError{DNSError::Kind::commandFailed, output, {}}.description();
        else
            Logger::log(QStringLiteral("Set DNS for ") + service + QStringLiteral(": ") + serverText);
    }

    // An absent endpoint and an empty one both mean no DoH. A failure here is only a warning, as
    // the plain resolvers are already set.
    if (settings.dohEndpoint && !settings.dohEndpoint->isEmpty()) {
        if (const std::optional<DNSError> failure = configureDoH(*settings.dohEndpoint))
            Logger::log(QStringLiteral("DoH configuration warning: ") + failure->writtenOut());
    }
    // Comes after the resolvers are changed, so that answers cached from the previous ones are
    // dropped; it runs after a partial failure too.
    flushCaches();

    if (failures.isEmpty()) {
        Logger::log(QStringLiteral("DNS settings applied successfully to all interfaces"));
        return std::nullopt;
    }
    Logger::log(QStringLiteral("DNS settings applied with some errors: ") + failures.join(QStringLiteral("; ")));
    return DNSError{DNSError::Kind::partialFailure, {}, failures};
}

// Needs no guard scope because it changes nothing. It stops at an empty policy, as there would be
// nothing to compare with.
DNSVerification DNSEnforcer::verifySettings()
{
    const QStringList expected = m_config.settings().dnsSettings.dnsServers;
    if (expected.isEmpty())
        return {false, {QStringLiteral("No DNS servers configured")}};

    DNSVerification result{true, {}};
    for (const QString &service : getNetworkServices()) {
        const QStringList actual = getDNSServersForService(service);
        // The services need only contain the expected servers: with A and B expected, a service
        // holding B, C, A passes and one holding just A fails. Order and extra entries don't
        // matter, and addresses are compared as text.
        const bool holdsAll = std::all_of(expected.begin(), expected.end(), [&](const QString &server) { return actual.contains(server); });
        if (holdsAll)
            continue;
        result.isValid = false;
        result.issues << service + QStringLiteral(": Expected ") + SystemTool::quotedList(expected) + QStringLiteral(", found ")
                + SystemTool::quotedList(actual);
    }
    return result;
}

// Asks for the resolvers the system has in use, across all its resolver entries, rather than the
// list set on one service as getDNSServersForService does.
QStringList DNSEnforcer::getCurrentDNSServers()
{
    return parseCurrentDNSServers(runCommand(scutil, {QStringLiteral("--dns")}));
}

// Disabled services are marked with a leading asterisk, and the listing opens with a sentence
// explaining that. From that sentence, "Wi-Fi" and "*Bluetooth PAN", only "Wi-Fi" is kept.
QStringList DNSEnforcer::parseNetworkServices(const QString &listing)
{
    QStringList services;
    for (const QString &rawLine : listing.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QStringLiteral("An asterisk")) || line.startsWith(QLatin1Char('*')))
            continue;
        services << line;
    }
    return services;
}

QStringList DNSEnforcer::parseDNSServers(const QString &output)
{
    QStringList servers;
    for (const QString &rawLine : output.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        // For a service with no servers the tool prints a sentence saying there aren't any. It
        // ends in a full stop, so without this test the check for a dot below would take it for an
        // address.
        if (line.isEmpty() || line.contains(QStringLiteral("aren't any")))
            continue;
        // A dot marks an IPv4 address and a colon an IPv6 one; other lines are ignored.
        if (line.contains(QLatin1Char('.')) || line.contains(QLatin1Char(':')))
            servers << line;
    }
    return servers;
}

QStringList DNSEnforcer::parseCurrentDNSServers(const QString &scutilOutput)
{
    QStringList servers;
    for (const QString &rawLine : scutilOutput.split(QLatin1Char('\n'))) {
        const QString line = trimmedOfSpacesAndTabs(rawLine);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (!line.startsWith(QStringLiteral("nameserver[")) || colon < 0)
            continue;
        // Cuts at the first colon, the one after "nameserver[0]", so an IPv6 address keeps its own
        // colons.
        const QString value = trimmedOfSpacesAndTabs(line.mid(colon + 1));
        // The same server can be listed under several resolvers; it is kept once, at its first
        // place.
        if (!value.isEmpty() && !servers.contains(value))
            servers << value;
    }
    return servers;
}

bool DNSEnforcer::profileCanCarry(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A proper pair is one character beyond U+FFFF and is skipped as two units: U+1F600 is
        // D83D followed by DE00. The bound on i + 1 keeps a high surrogate at the very end from
        // reading past the text.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
            continue;
        }
        // The gap between D7FF and E000 is the surrogate range, so a half without its partner ends
        // up refused here.
        const bool allowed = c == u'\t' || c == u'\n' || c == u'\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
        if (!allowed)
            return false;
    }
    return true;
}

// Builds the property list line by line: an outer configuration whose PayloadContent array holds
// one payload, which in turn holds the DNSSettings. The endpoint must have passed profileCanCarry,
// because escaping can't rescue a character XML forbids.
QString DNSEnforcer::createDoHProfile(const QString &endpoint, const QString &profileUUID, const QString &payloadUUID)
{
    const auto indent = [](int level) { return QString(level * 4, QLatin1Char(' ')); };
    const auto key = [&](int level, const QString &name) { return indent(level) + QStringLiteral("<key>") + name + QStringLiteral("</key>"); };
    // Returns two lines, key and value, which the list's << operator appends in order. Values are
    // escaped here, so an endpoint with "a=1&b=2" is written as "a=1&amp;b=2" and read back
    // unchanged.
    const auto string = [&](int level, const QString &name, const QString &value) {
        return QStringList{key(level, name), indent(level) + QStringLiteral("<string>") + xmlText(value) + QStringLiteral("</string>")};
    };
    const auto integer = [&](int level, const QString &name, int value) {
        return QStringList{key(level, name), indent(level) + QStringLiteral("<integer>") + QString::number(value) + QStringLiteral("</integer>")};
    };
    const auto isTrue = [&](int level, const QString &name) { return QStringList{key(level, name), indent(level) + QStringLiteral("<true/>")}; };

    QStringList lines{
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
        QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"),
        QStringLiteral("<plist version=\"1.0\">"),
        QStringLiteral("<dict>"),
    };
    lines << key(1, QStringLiteral("PayloadContent")) << indent(1) + QStringLiteral("<array>") << indent(2) + QStringLiteral("<dict>");
    lines << key(3, QStringLiteral("DNSSettings")) << indent(3) + QStringLiteral("<dict>");
    lines << string(4, QStringLiteral("DNSProtocol"), QStringLiteral("HTTPS")) << string(4, QStringLiteral("ServerURL"), endpoint);
    lines << indent(3) + QStringLiteral("</dict>");
    // The inner identifier ends in the payload's UUID and so changes with each build.
    lines << string(3, QStringLiteral("PayloadDisplayName"), QStringLiteral("Velquist DNS Settings"))
          << string(3, QStringLiteral("PayloadIdentifier"), QStringLiteral("com.velquist.dns.") + payloadUUID)
          << string(3, QStringLiteral("PayloadType"), QStringLiteral("com.apple.dnsSettings.managed"))
          << string(3, QStringLiteral("PayloadUUID"), payloadUUID) << integer(3, QStringLiteral("PayloadVersion"), 1)
          << isTrue(3, QStringLiteral("ProhibitDisablement"));
    lines << indent(2) + QStringLiteral("</dict>") << indent(1) + QStringLiteral("</array>");
    // The outer identifier is fixed, and that is how macOS knows a later install as an update of
    // the same profile rather than a second one.
    lines << string(1, QStringLiteral("PayloadDisplayName"), QStringLiteral("Velquist DNS Protection"))
          << string(1, QStringLiteral("PayloadIdentifier"), QStringLiteral("com.velquist.dns-profile"))
          << string(1, QStringLiteral("PayloadOrganization"), QStringLiteral("Velquist"))
          << isTrue(1, QStringLiteral("PayloadRemovalDisallowed")) << string(1, QStringLiteral("PayloadType"), QStringLiteral("Configuration"))
          << string(1, QStringLiteral("PayloadUUID"), profileUUID) << integer(1, QStringLiteral("PayloadVersion"), 1);
    lines << QStringLiteral("</dict>") << QStringLiteral("</plist>");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString DNSEnforcer::runCommand(const QString &path, const QStringList &arguments)
{
    return SystemTool::runLogged(m_runner, path, arguments);
}

// Asked anew at each call, so a service added or enabled since the last application is covered by
// the next.
QStringList DNSEnforcer::getNetworkServices()
{
    return parseNetworkServices(runCommand(networksetup, {QStringLiteral("-listallnetworkservices")}));
}

QStringList DNSEnforcer::getDNSServersForService(const QString &service)
{
    return parseDNSServers(runCommand(networksetup, {QStringLiteral("-getdnsservers"), service}));
}

// An error is returned only when the endpoint is unusable or the file can't be written. Complaints
// of the profile tool are logged and still count as done, since the user may have to approve the
// installation.
std::optional<DNSError> DNSEnforcer::configureDoH(const QString &endpoint)
{
    Logger::log(QStringLiteral("Configuring DoH endpoint: ") + LogText::peer(Diagnostics::endpointForLog(endpoint)));
    // The host needs its own test: "dns-query" alone is a valid relative URL but names no server.
    const QUrl url(endpoint, QUrl::StrictMode);
    // Settings stored before such endpoints were refused may still hold one: a profile no parser
    // reads would make the profile tool refuse every later update.
    if (!url.isValid() || url.host().isEmpty() || !profileCanCarry(endpoint))
        return DNSError{DNSError::Kind::invalidDoHEndpoint, {}, {}};

    const QString profile = createDoHProfile(endpoint, newUUID(), newUUID());
    // The endpoint's path carries the DNS token: the file is for root's eyes only.
    std::optional<QString> failure = AtomicFile::makeFolder(profileDirectory);
    // Skipped when the folder couldn't be made, so the first reason is the one reported.
    if (!failure)
        failure = AtomicFile::write(profilePath, profile.toUtf8(), 0600);
    if (failure)
        return DNSError{DNSError::Kind::profileInstallFailed, *failure, {}};

    // The tool is given the path and reads the file itself, so the write has to be complete by
    // now.
    const QString output = runCommand(profilesTool, {QStringLiteral("install"), QStringLiteral("-path"), profilePath});
    if (output.toLower().contains(QStringLiteral("error")))
        Logger::log(QStringLiteral("Profile installation may require user interaction: ") + output);
    return std::nullopt;
}

// Two caches are cleared: the hangup signal makes mDNSResponder drop its own, and dscacheutil
// empties that of the directory service. Their output isn't examined, so a failed flush doesn't
// change the result of the application.
void DNSEnforcer::flushCaches()
{
    Logger::log(QStringLiteral("Flushing DNS cache..."));
    runCommand(QStringLiteral("/usr/bin/killall"), {QStringLiteral("-HUP"), QStringLiteral("mDNSResponder")});
    runCommand(QStringLiteral("/usr/bin/dscacheutil"), {QStringLiteral("-flushcache")});
    Logger::log(QStringLiteral("DNS cache flushed"));
}
