#pragma once

#include "EnforcementGuard.h"
#include "platform/ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <optional>

class ConfigurationManager;

struct DNSError {
    enum class Kind {
        commandFailed,
        profileInstallFailed,
        partialFailure,
        noServersConfigured,
        noNetworkServices,
        invalidDoHEndpoint,
        stoppedForShutdown, // the daemon stopped before every service was set
    };
    Kind kind;
    QString text;      // commandFailed, profileInstallFailed
    QStringList texts; // partialFailure

    QString description() const;
    // As the daemon's log lines write a failure: the case name, then its value in parentheses.
    QString writtenOut() const;
};

struct DNSVerification {
    bool isValid = false;
    QStringList issues;
};

// Puts the configured resolvers on every enabled network service, installs the DNS-over-HTTPS
// profile and flushes the caches; answers whether the services still hold the resolvers. Reads the
// DNS policy from the configuration store at each call and keeps no state of its own.
class DNSEnforcer {
public:
    DNSEnforcer(ConfigurationManager &config, ProcessRunner &runner, QString profileDirectory, EnforcementGuard &guard);

    std::optional<DNSError> applySettings();
    DNSVerification verifySettings();
    QStringList getCurrentDNSServers();

    const QString profileDirectory;
    const QString profilePath;

    // How the tools' outputs are read.
    static QStringList parseNetworkServices(const QString &listing);
    static QStringList parseDNSServers(const QString &output);
    static QStringList parseCurrentDNSServers(const QString &scutilOutput);
    // Whether XML 1.0 can carry every character of `text` (no lone surrogate, U+FFFE, U+FFFF or
    // control other than tab, line feed and carriage return): a profile with one is refused by
    // every property-list parser.
    static bool profileCanCarry(const QString &text);
    // The configuration profile for an endpoint, with the profile's and the payload's UUIDs.
    static QString createDoHProfile(const QString &endpoint, const QString &profileUUID, const QString &payloadUUID);

private:
    QString runCommand(const QString &path, const QStringList &arguments);
    QStringList getNetworkServices();
    QStringList getDNSServersForService(const QString &service);
    std::optional<DNSError> configureDoH(const QString &endpoint);
    void flushCaches();

    ConfigurationManager &m_config;
    ProcessRunner &m_runner;
    EnforcementGuard &m_guard;
};
