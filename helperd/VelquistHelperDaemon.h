#pragma once

#include "ConfigurationManager.h"
#include "DNSEnforcer.h"
#include "DNSMonitor.h"
#include "FirewallManager.h"
#include "FirewallWatchdog.h"
#include "XPCServer.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <memory>

class ProcessRunner;

// Where the daemon keeps its files; the system's paths unless a test points elsewhere.
struct DaemonPaths {
    QString configPath = QStringLiteral("/Library/Velquist/helper-config.json");
    QString configDirectory = QStringLiteral("/Library/Velquist");
    FirewallPaths firewall;
    XPCServerPaths server;
};

// The daemon's one central object: builds and wires the components, starts, switches protection on
// and off on its serial work queue, reacts to tampering and answers the status.
class VelquistHelperDaemon : public std::enable_shared_from_this<VelquistHelperDaemon> {
public:
    static VelquistHelperDaemon &shared();
    static std::shared_ptr<VelquistHelperDaemon> create(ProcessRunner &runner, DaemonPaths paths = {});

    void run();
    void enableProtection();
    void disableProtection();
    void handleDNSTamper(const QString &description);
    void updateSettings(const HelperDNSSettings &settings);
    HelperStatus assembleStatus();
    // SIGTERM and SIGINT, on the main thread: stops what runs, saves, and leaves enforcement in place.
    void stop();

    bool isRunning() const { return m_isRunning; }

private:
    VelquistHelperDaemon(ProcessRunner &runner, const DaemonPaths &paths);
    void setupCallbacks();
    void onQueue(void (VelquistHelperDaemon::*work)());
    void enableNow();
    void disableNow();
    void reapplyNow();
    void removeStaleTemporaries();

    ConfigurationManager m_configManager;
    DNSEnforcer m_dnsEnforcer;
    FirewallManager m_firewallManager;
    FirewallWatchdog m_firewallWatchdog;
    DNSMonitor m_dnsMonitor;
    XPCServer m_xpcServer;
    const QString m_tokenFile;
    std::atomic<bool> m_isRunning{false};
    SerialQueue m_queue{"com.velquist.helper.daemon"};
};
