/*
 * Builds packet-filter rules from the allowed DNS servers, puts them in an anchor file, hooks that
 * anchor into the main rules file and loads both through pfctl. applyRules() drives this path
 * inside one guard scope and stops at the first failed write or anchor load, which it returns as a
 * FirewallError. The static functions do the text and file work without touching the object.
 * getRuleStatus() asks pfctl afresh at each call, as no record of what was applied is kept here.
 */
#include "FirewallManager.h"

#include "ConfigurationManager.h"
#include "Logger.h"
#include "SystemTool.h"
#include "platform/AtomicFile.h"

#include <QFile>

#include <arpa/inet.h>

namespace {

constexpr int dotPort = 853;

bool isNumericAddress(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    unsigned char address[sizeof(in6_addr)];
    // The parser stops at a NUL, which would let the text after it through.
    if (bytes.isEmpty() || bytes.contains('\0'))
        return false;
    return ::inet_pton(AF_INET, bytes.constData(), address) == 1 || ::inet_pton(AF_INET6, bytes.constData(), address) == 1;
}

// DNS over QUIC runs on UDP 853 and DNS over HTTPS may run over HTTP/3 on UDP 443: every rule that
// holds or lets through DoT or DoH names both protocols, or those would slip past.
QStringList passRules(const QString &address)
{
    return {
        QStringLiteral("pass out quick proto { udp, tcp } from any to ") + address + QStringLiteral(" port 53"),
        QStringLiteral("pass out quick proto { udp, tcp } from any to ") + address + QStringLiteral(" port 443"),
        QStringLiteral("pass out quick proto { udp, tcp } from any to ") + address + QStringLiteral(" port ") + QString::number(dotPort),
    };
}

// Unlike the closing catch-all rules, these also cover port 443, which can be blocked only for
// known resolver addresses without cutting off ordinary web traffic.
QStringList blockRules(const QString &address)
{
    return {
        QStringLiteral("block out quick proto { udp, tcp } from any to ") + address + QStringLiteral(" port 53"),
        QStringLiteral("block out quick proto { udp, tcp } from any to ") + address + QStringLiteral(" port ") + QString::number(dotPort),
        QStringLiteral("block out quick proto { udp, tcp } from any to ") + address + QStringLiteral(" port 443"),
    };
}

// Replaced as one step; the file's mode is the usual one of these system files.
std::optional<QString> replaceFile(const QString &path, const QString &text)
{
    return AtomicFile::write(path, text.toUtf8(), 0644);
}

} // namespace

QString FirewallError::description() const
{
    switch (kind) {
    case Kind::writeError:
        return QStringLiteral("Failed to write firewall config: ") + text;
    case Kind::loadError:
        return QStringLiteral("Failed to load firewall rules: ") + text;
    }
    return {};
}

QString FirewallError::writtenOut() const
{
    const QString name = kind == Kind::writeError ? QStringLiteral("writeError") : QStringLiteral("loadError");
    return name + QLatin1Char('(') + SystemTool::quoted(text) + QLatin1Char(')');
}

// The references are kept, so the objects behind them must outlive the manager.
FirewallManager::FirewallManager(ConfigurationManager &config, ProcessRunner &runner, FirewallPaths paths, Clock &clock,
                                 EnforcementGuard &guard)
    : paths(std::move(paths))
    , m_config(config)
    , m_runner(runner)
    , m_clock(clock)
    , m_guard(guard)
{
}

std::optional<FirewallError> FirewallManager::applyRules()
{
    // Taken before the settings are read: a second caller waits here and then builds its rules
    // from the settings as they stand after the first one finished.
    const EnforcementGuard::Scope scope(m_guard);
    Logger::log(QStringLiteral("Applying firewall rules..."));
    const AnchorContent anchor = generateAnchorContent(m_config.settings().dnsSettings.dnsServerIPs, m_clock.now());
    if (anchor.omittedEntries > 0)
        Logger::log(QStringLiteral("Left %1 allowed DNS server entries out of the firewall rules: not numeric IP addresses")
                        .arg(anchor.omittedEntries));
    if (const std::optional<QString> failure = replaceFile(paths.pfAnchorFile, anchor.text))
        return FirewallError{FirewallError::Kind::writeError, *failure};
    Logger::log(QStringLiteral("Wrote PF anchor to ") + paths.pfAnchorFile);
    if (const std::optional<QString> failure = ensureAnchorInPfConf(paths))
        return FirewallError{FirewallError::Kind::writeError, *failure};
    if (const std::optional<FirewallError> failure = loadAnchor())
        return failure;
    // Reached only when the anchor loaded without complaint; an earlier failure has returned above
    // and leaves both steps undone. The main rules are reloaded because pf evaluates an anchor
    // only where the main rules refer to it.
    runCommand({QStringLiteral("-e")});
    runCommand({QStringLiteral("-f"), paths.pfConfFile});
    Logger::log(QStringLiteral("Firewall rules applied successfully"));
    return std::nullopt;
}

void FirewallManager::removeRules()
{
    Logger::log(QStringLiteral("Removing firewall rules..."));
    runCommand({QStringLiteral("-a"), paths.anchorName, QStringLiteral("-F"), QStringLiteral("all")});
    QFile::remove(paths.pfAnchorFile);
    Logger::log(QStringLiteral("Firewall rules removed"));
}

FirewallRuleStatus FirewallManager::getRuleStatus()
{
    FirewallRuleStatus status;
    const bool enabled = runCommand({QStringLiteral("-s"), QStringLiteral("info")}).contains(QStringLiteral("Status: Enabled"));
    if (!enabled)
        status.issues << QStringLiteral("PF firewall is not enabled");
    const bool hasRules = listingHasRules(runCommand({QStringLiteral("-a"), paths.anchorName, QStringLiteral("-s"), QStringLiteral("rules")}));
    if (!hasRules)
        status.issues << QStringLiteral("Velquist anchor has no rules loaded");
    if (!QFile::exists(paths.pfAnchorFile))
        status.issues << QStringLiteral("Anchor file missing");
    // A missing anchor file is listed as an issue but does not clear isActive, since pf filters by
    // the rules it has loaded, not by the file. With pf enabled, rules loaded and the file gone,
    // the result is active with one issue.
    status.isActive = enabled && hasRules;
    return status;
}

const QStringList &FirewallManager::bypassResolvers()
{
    // Built on the first call and shared afterwards. generateAnchorContent() puts the entries into
    // rules as they stand, without the address check that allowed servers go through, so each must
    // be a numeric address. The table holds 59 IPv4 and 49 IPv6 addresses; the header line written
    // there gives the sum of 108 as fixed text, so adding or removing an entry means changing that
    // line too.
    static const QStringList table = {
        // IPv4
        "8.8.8.8", "8.8.4.4", "1.1.1.1", "1.0.0.1", "1.1.1.2", "1.0.0.2", "1.1.1.3", "1.0.0.3", "9.9.9.9",
        "149.112.112.112", "9.9.9.10", "149.112.112.10", "9.9.9.11", "149.112.112.11", "208.67.222.222",
        "208.67.220.220", "208.67.222.123", "208.67.220.123", "94.140.14.14", "94.140.15.15", "94.140.14.15",
        "94.140.15.16", "94.140.14.140", "94.140.14.141", "185.228.168.168", "185.228.169.168", "185.228.168.10",
        "185.228.169.11", "185.228.168.9", "185.228.169.9", "45.90.28.0", "45.90.30.0", "194.242.2.2", "194.242.2.3",
        "194.242.2.4", "194.242.2.9", "76.76.2.0", "76.76.10.0", "185.222.222.222", "45.11.45.11", "8.26.56.26",
        "8.20.247.20", "77.88.8.8", "77.88.8.1", "77.88.8.88", "77.88.8.2", "77.88.8.7", "77.88.8.3", "156.154.70.1",
        "156.154.71.1", "64.6.64.6", "64.6.65.6", "4.2.2.1", "4.2.2.2", "4.2.2.3", "4.2.2.4", "91.239.100.100",
        "89.233.43.71", "74.82.42.42",
        // IPv6
        "2001:4860:4860::8888", "2001:4860:4860::8844", "2606:4700:4700::1111", "2606:4700:4700::1001",
        "2606:4700:4700::1112", "2606:4700:4700::1002", "2606:4700:4700::1113", "2606:4700:4700::1003", "2620:fe::fe",
        "2620:fe::9", "2620:fe::10", "2620:fe::fe:10", "2620:fe::11", "2620:fe::fe:11", "2620:119:35::35",
        "2620:119:53::53", "2a10:50c0::ad1:ff", "2a10:50c0::ad2:ff", "2a10:50c0::bad1:ff", "2a10:50c0::bad2:ff",
        "2a10:50c0::1:ff", "2a10:50c0::2:ff", "2a0d:2a00:1::", "2a0d:2a00:2::", "2a0d:2a00:1::1", "2a0d:2a00:2::1",
        "2a0d:2a00:1::2", "2a0d:2a00:2::2", "2a07:a8c0::", "2a07:a8c1::", "2a07:e340::2", "2a07:e340::3",
        "2a07:e340::4", "2a07:e340::9", "2606:1a40::", "2606:1a40:1::", "2a09::", "2a11::", "2a02:6b8::feed:0ff",
        "2a02:6b8:0:1::feed:0ff", "2a02:6b8::feed:bad", "2a02:6b8:0:1::feed:bad", "2a02:6b8::feed:a11",
        "2a02:6b8:0:1::feed:a11", "2610:a1:1018::1", "2610:a1:1019::1", "2001:67c:28a4::", "2a01:3a0:53:53::",
        "2001:470:20::2",
    };
    return table;
}

AnchorContent FirewallManager::generateAnchorContent(const QStringList &allowedServers, const QDateTime &generated)
{
    // Entries go into rules loaded as root: anything but a numeric address (a word such as "any", a
    // line break followed by a rule) would change what the rules do.
    QStringList allowed;
    std::copy_if(allowedServers.begin(), allowedServers.end(), std::back_inserter(allowed), isNumericAddress);

    QStringList lines{
        QStringLiteral("# Velquist DNS Protection Rules"),
        QStringLiteral("# Generated: ") + generated.toUTC().toString(Qt::ISODate),
        QStringLiteral("# Bypass-resolver list version: 1 (108 IPs)"),
        QString(),
        QStringLiteral("# Allow DNS + DoH/DoT to the assigned Velquist servers (first match wins)"),
    };
    for (const QString &address : allowed)
        lines << passRules(address);
    lines << QString() << QStringLiteral("# Drop plain DNS (53), DoT (%1) and DoH (443) to known public resolvers").arg(dotPort)
          << QStringLiteral("# Source of truth: backend/internal/bypassresolvers/resolvers.json");
    for (const QString &address : bypassResolvers()) {
        // This compares text. An allowed server spelled differently, such as 2620:FE::FE for
        // 2620:fe::fe, keeps its block rules, yet its pass rules stand earlier and win.
        if (!allowed.contains(address))
            lines << blockRules(address);
    }
    lines << QString() << QStringLiteral("# Fail closed: block any other plain DNS (53) and DoT (%1) host-wide.").arg(dotPort)
          << QStringLiteral("# This catches resolvers not on the list. DoH (443) to an arbitrary")
          << QStringLiteral("# unlisted IP cannot be caught here without a full-route VPN and is a")
          << QStringLiteral("# documented residual gap.")
          << QStringLiteral("block out quick proto { udp, tcp } from any to any port 53")
          << QStringLiteral("block out quick proto { udp, tcp } from any to any port %1").arg(dotPort);
    return {lines.join(QLatin1Char('\n')), int(allowedServers.size() - allowed.size())};
}

bool FirewallManager::listingHasRules(const QString &listing)
{
    const QString trimmed = listing.trimmed();
    return trimmed.contains(QStringLiteral("block")) || trimmed.contains(QStringLiteral("pass"));
}

// Returns nullopt both when nothing had to change and when the file was replaced; a text is the
// reason for a failure. A missing pf.conf counts as empty text and is created with just the
// anchor's two lines.
std::optional<QString> FirewallManager::ensureAnchorInPfConf(const FirewallPaths &paths)
{
    const QString anchorLine = QStringLiteral("anchor \"%1\"").arg(paths.anchorName);
    const QString loadLine = QStringLiteral("load anchor \"%1\" from \"%2\"").arg(paths.anchorName, paths.pfAnchorFile);

    QString text;
    QFile pfConf(paths.pfConfFile);
    if (pfConf.exists()) {
        if (!pfConf.open(QIODevice::ReadOnly))
            return QStringLiteral("Could not read %1: %2").arg(paths.pfConfFile, pfConf.errorString());
        const QByteArray bytes = pfConf.readAll();
        pfConf.close();
        // Empty text from bytes that are not empty is taken as a failed decoding. An empty file
        // gives nothing on both sides and goes on as usual.
        text = SystemTool::decodeOutput(bytes);
        // Rewriting bytes that are not UTF-8 would replace them: the system's rules would change.
        if (text.isEmpty() && !bytes.isEmpty())
            return QStringLiteral("Could not read %1: not UTF-8 text").arg(paths.pfConfFile);
    }

    bool appended = false;
    if (!text.contains(anchorLine)) {
        // The leading newline ends a last line that has none, so the anchor line cannot be glued
        // to an existing rule.
        text += QLatin1Char('\n') + anchorLine + QLatin1Char('\n');
        appended = true;
    }
    if (text.contains(loadLine)) {
        // Both lines were there already: nothing is written, so repeated applications leave the
        // file as it is.
        if (!appended)
            return std::nullopt;
    } else {
        text += loadLine + QLatin1Char('\n');
    }

    // Made once from the first pf.conf seen; a missing pf.conf leaves no backup.
    const QString backup = paths.pfConfFile + QStringLiteral(".velquist.backup");
    // Must come before the replacement below, or the copy would already hold the added lines.
    if (!QFile::exists(backup))
        QFile::copy(paths.pfConfFile, backup);

    if (const std::optional<QString> failure = replaceFile(paths.pfConfFile, text))
        return failure;
    Logger::log(QStringLiteral("Updated ") + paths.pfConfFile + QStringLiteral(" with Velquist anchor"));
    return std::nullopt;
}

std::optional<FirewallError> FirewallManager::loadAnchor()
{
    const QString output = runCommand({QStringLiteral("-a"), paths.anchorName, QStringLiteral("-f"), paths.pfAnchorFile});
    // Failure is judged from the printed text, as runCommand() hands back no exit status. Lowering
    // the case lets one search match both Error and error.
    const QString lowered = output.toLower();
    if (lowered.contains(QStringLiteral("error")) || lowered.contains(QStringLiteral("syntax")))
        return FirewallError{FirewallError::Kind::loadError, output};
    return std::nullopt;
}

QString FirewallManager::runCommand(const QStringList &arguments)
{
    return SystemTool::runLogged(m_runner, QString::fromLatin1(pfctlPath), arguments);
}
