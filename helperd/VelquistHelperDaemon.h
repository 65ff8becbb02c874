#pragma once

#include "ConfigurationManager.h"
#include "DNSEnforcer.h"
#include "DNSMonitor.h"
#include "EnforcementGuard.h"
#include "FirewallManager.h"
#include "FirewallWatchdog.h"
#include "XPCServer.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

class ProcessRunner;

// Where the daemon keeps its files; the system's paths unless a test points elsewhere.
struct DaemonPaths {
    QString configPath = QStringLiteral("/Library/Velquist/helper-config.json");
    QString configDirectory = QStringLiteral("/Library/Velquist");
    FirewallPaths firewall;
    XPCServerPaths server;
};

// The daemon's one central object: builds and wires the components, starts, switches protection on
// and off on its serial work queue, reacts to tampering and answers the status. Every application
// of settings runs on that queue (the watchdog's too), so the main thread never waits on one.
// Requests cost the queue nothing while the same work already waits there (an item reads the
// settings when it runs, not when it was asked for), so a peer repeating a request as fast as it
// can keeps at most a few items waiting, and whatever comes after them is soon reached.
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
    // SIGTERM and SIGINT, on the main thread: closes the work queue (an application under way ends
    // at its next network service), then stops what runs, saves, and leaves enforcement in place.
    // The main thread goes on meanwhile; `whenStopped` runs on it at the end, or at once when the
    // daemon was not running. A stop already under way is left to finish. An item that has not
    // ended within the grace time is left behind: the process ends with it still running.
    void stop(std::function<void()> whenStopped);
    // How long the stop waits for the work item under way before it goes on without it.
    static constexpr int stopGraceSeconds = 5;

    bool isRunning() const { return m_isRunning; }

private:
    class ServerHandler;

    VelquistHelperDaemon(ProcessRunner &runner, const DaemonPaths &paths);
    enum class Work { enable, disable, reapply };

    void setupCallbacks();
    void onQueue(Work work);
    void runNext();
    void enableNow();
    void disableNow();
    void reapplyNow();
    void removeStaleTemporaries();
    void finishStop();

    // Before the components that share it; the work queue last, so it is gone before them.
    EnforcementGuard m_guard;
    ConfigurationManager m_configManager;
    DNSEnforcer m_dnsEnforcer;
    FirewallManager m_firewallManager;
    FirewallWatchdog m_firewallWatchdog;
    DNSMonitor m_dnsMonitor;
    const XPCServerPaths m_serverPaths;
    // Built by setupCallbacks(), with a handler that holds the daemon weakly.
    std::unique_ptr<XPCServerHandler> m_serverHandler;
    std::unique_ptr<XPCServer> m_xpcServer;
    std::atomic<bool> m_isRunning{false};
    std::atomic<bool> m_isStopping{false};
    std::mutex m_waitingLock;
    std::deque<Work> m_waiting; // what the work queue holds of ours and has not begun, in order
    SerialQueue m_queue{"com.velquist.helper.daemon"};
};
