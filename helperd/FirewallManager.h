#pragma once

#include "EnforcementGuard.h"
#include "platform/ProcessRunner.h"
#include "platform/Timers.h"

#include <QString>
#include <QStringList>

#include <optional>

class ConfigurationManager;

struct FirewallError {
    enum class Kind { writeError, loadError };
    Kind kind;
    QString text;

    QString description() const;
    // As the daemon's log lines write a failure: the case name, then its value in parentheses.
    QString writtenOut() const;
};

struct FirewallPaths {
    QString pfAnchorFile = QStringLiteral("/etc/pf.anchors/com.velquist");
    QString pfConfFile = QStringLiteral("/etc/pf.conf");
    QString anchorName = QStringLiteral("com.velquist");
};

struct FirewallRuleStatus {
    bool isActive = false;
    QStringList issues;
};

struct AnchorContent {
    QString text;
    int omittedEntries = 0; // allowed entries left out because they are not numeric addresses
};

// Keeps DNS on the assigned resolvers with the packet filter: writes and loads its anchor, hooks it
// into the main rules file, and reports the rule status. Reads the allowed addresses from the
// configuration store at each call.
class FirewallManager {
public:
    FirewallManager(ConfigurationManager &config, ProcessRunner &runner, FirewallPaths paths, Clock &clock, EnforcementGuard &guard);

    std::optional<FirewallError> applyRules();
    void removeRules();
    FirewallRuleStatus getRuleStatus();

    const FirewallPaths paths;

    static constexpr const char *pfctlPath = "/sbin/pfctl";
    // The public resolvers whose DNS, DoT and DoH the anchor blocks, IPv4 first.
    static const QStringList &bypassResolvers();
    static AnchorContent generateAnchorContent(const QStringList &allowedServers, const QDateTime &generated);
    // Whether an anchor's rule listing holds rules (pfctl also prints warning lines).
    static bool listingHasRules(const QString &listing);
    // Adds the anchor's lines to the main rules file once, keeping a one-time backup.
    static std::optional<QString> ensureAnchorInPfConf(const FirewallPaths &paths);

private:
    std::optional<FirewallError> loadAnchor();
    QString runCommand(const QStringList &arguments);

    ConfigurationManager &m_config;
    ProcessRunner &m_runner;
    Clock &m_clock;
    EnforcementGuard &m_guard;
};
