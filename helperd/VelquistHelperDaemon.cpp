#include "VelquistHelperDaemon.h"

#include "Logger.h"
#include "platform/AtomicFile.h"
#include "platform/MainQueue.h"

#include <QCoreApplication>
#include <QTimer>
#include "platform/ProcessRunner.h"

namespace {

// A component's callback that holds the daemon weakly: once the daemon is gone it does nothing
// (and gives an empty value where one is expected).
template <typename Action>
auto weakly(std::weak_ptr<VelquistHelperDaemon> weak, Action action)
{
    return [weak, action](const auto &...arguments) {
        using Result = decltype(action(std::declval<VelquistHelperDaemon &>(), arguments...));
        const auto daemon = weak.lock();
        if constexpr (std::is_void_v<Result>) {
            if (daemon)
                action(*daemon, arguments...);
        } else {
            return daemon ? action(*daemon, arguments...) : Result{};
        }
    };
}

} // namespace

// The socket server's callbacks; each holds the daemon weakly and does nothing once it is gone.
class VelquistHelperDaemon::ServerHandler : public XPCServerHandler {
public:
    explicit ServerHandler(std::weak_ptr<VelquistHelperDaemon> daemon) : m_daemon(std::move(daemon)) {}

    std::optional<HelperStatus> statusRequest() override
    {
        const auto daemon = m_daemon.lock();
        return daemon ? std::optional<HelperStatus>(daemon->assembleStatus()) : std::nullopt;
    }
    void settingsUpdate(const HelperDNSSettings &settings) override
    {
        if (const auto daemon = m_daemon.lock())
            daemon->updateSettings(settings);
    }
    void enableProtection() override
    {
        if (const auto daemon = m_daemon.lock())
            daemon->enableProtection();
    }
    void disableProtection() override
    {
        if (const auto daemon = m_daemon.lock())
            daemon->disableProtection();
    }
    QString storedAuthToken() override
    {
        const auto daemon = m_daemon.lock();
        return daemon ? daemon->m_configManager.settings().authToken.value_or(QString()) : QString();
    }
    void storeAuthToken(const QString &token) override
    {
        if (const auto daemon = m_daemon.lock())
            daemon->m_configManager.change([&](HelperSettings &settings) { settings.authToken = token; });
    }

private:
    const std::weak_ptr<VelquistHelperDaemon> m_daemon;
};

VelquistHelperDaemon &VelquistHelperDaemon::shared()
{
    static const std::shared_ptr<VelquistHelperDaemon> instance = create(ProcessRunner::system());
    return *instance;
}

std::shared_ptr<VelquistHelperDaemon> VelquistHelperDaemon::create(ProcessRunner &runner, DaemonPaths paths)
{
    std::shared_ptr<VelquistHelperDaemon> daemon(new VelquistHelperDaemon(runner, paths));
    daemon->setupCallbacks();
    return daemon;
}

VelquistHelperDaemon::VelquistHelperDaemon(ProcessRunner &runner, const DaemonPaths &paths)
    : m_configManager(paths.configPath, paths.configDirectory)
    , m_dnsEnforcer(m_configManager, runner, paths.configDirectory, m_guard)
    , m_firewallManager(m_configManager, runner, paths.firewall, Clock::system(), m_guard)
    , m_firewallWatchdog(m_firewallManager, m_queue, runner, TimerFactory::production(), paths.firewall.pfAnchorFile)
    , m_dnsMonitor(runner, TimerFactory::production(), {}, m_guard)
    , m_serverPaths(paths.server)
{
}

void VelquistHelperDaemon::setupCallbacks()
{
    const std::weak_ptr<VelquistHelperDaemon> weak = weak_from_this();
    m_dnsMonitor.onDNSChanged = weakly(weak, [](VelquistHelperDaemon &daemon, const QString &description) {
        Logger::log(QStringLiteral("DNS change detected: ") + description);
        daemon.handleDNSTamper(description);
    });
    m_serverHandler = std::make_unique<ServerHandler>(weak);
    m_xpcServer = std::make_unique<XPCServer>(*m_serverHandler, m_serverPaths);
    m_firewallWatchdog.onTamperDetected = weakly(weak, [](VelquistHelperDaemon &daemon, const QString &message) {
        Logger::log(QStringLiteral("FIREWALL TAMPER: ") + message);
        daemon.m_dnsEnforcer.applySettings();
    });
}

void VelquistHelperDaemon::run()
{
    if (m_isRunning) {
        Logger::log(QStringLiteral("Daemon already running"));
        return;
    }
    Logger::log(QStringLiteral("Velquist Helper Daemon starting..."));
    m_isRunning = true;
    m_configManager.secureDirectory();
    removeStaleTemporaries();
    m_configManager.load();

    if (const std::optional<XPCError> error = m_xpcServer->start()) {
        Logger::log(QStringLiteral("Failed to start XPC server: ") + error->writtenOut());
    } else {
        m_xpcServer->writeAuthTokenFile();
        Logger::log(QStringLiteral("XPC server started with authentication"));
    }

    if (m_configManager.settings().isProtectionEnabled) {
        Logger::log(QStringLiteral("Restoring protection state from previous session"));
        enableProtection();
    }
    Logger::log(QStringLiteral("Velquist Helper Daemon started successfully"));
}

void VelquistHelperDaemon::removeStaleTemporaries()
{
    // A save killed half way leaves its temporary behind, and the configuration's and the token
    // file's hold the administrator token. No save has begun yet.
    const QStringList ownFiles{m_configManager.configPath, m_serverPaths.tokenFile, m_dnsEnforcer.profilePath,
                               m_firewallManager.paths.pfAnchorFile, m_firewallManager.paths.pfConfFile};
    for (const QString &file : ownFiles) {
        for (const QString &removed : AtomicFile::removeStaleTemporaries(file))
            Logger::log(QStringLiteral("Removed stale temporary file ") + removed);
    }
}

void VelquistHelperDaemon::enableProtection()
{
    onQueue(Work::enable);
}

void VelquistHelperDaemon::disableProtection()
{
    onQueue(Work::disable);
}

void VelquistHelperDaemon::onQueue(Work work)
{
    {
        std::lock_guard<std::mutex> lock(m_waitingLock);
        // The last item waiting does this already, or more (an enabling re-applies too), and it will
        // run after everything asked for before: this one would only repeat it.
        if (!m_waiting.empty() && (m_waiting.back() == work || (m_waiting.back() == Work::enable && work == Work::reapply)))
            return;
        m_waiting.push_back(work);
    }
    const bool queued = m_queue.async([weak = weak_from_this()] {
        if (const auto daemon = weak.lock())
            daemon->runNext();
    });
    if (!queued) {
        // Closed: the daemon is stopping and nothing waiting will run.
        std::lock_guard<std::mutex> lock(m_waitingLock);
        m_waiting.clear();
    }
}

void VelquistHelperDaemon::runNext()
{
    Work work;
    {
        std::lock_guard<std::mutex> lock(m_waitingLock);
        if (m_waiting.empty())
            return;
        work = m_waiting.front();
        m_waiting.pop_front();
    }
    switch (work) {
    case Work::enable: enableNow(); break;
    case Work::disable: disableNow(); break;
    case Work::reapply: reapplyNow(); break;
    }
}

void VelquistHelperDaemon::enableNow()
{
    Logger::log(QStringLiteral("Enabling protection..."));
    if (const auto error = m_dnsEnforcer.applySettings())
        Logger::log(QStringLiteral("Failed to apply DNS settings: ") + error->writtenOut());
    // Stopping: the switch keeps its stored value, as after any enabling that did not finish.
    if (m_guard.stopRequested())
        return;
    if (m_configManager.settings().dnsSettings.blockOtherDNS) {
        if (const auto error = m_firewallManager.applyRules())
            Logger::log(QStringLiteral("Failed to apply firewall rules: ") + error->writtenOut());
    }
    m_dnsMonitor.start();
    m_firewallWatchdog.start();
    m_configManager.change([](HelperSettings &settings) { settings.isProtectionEnabled = true; });
    Logger::log(QStringLiteral("Protection enabled (with firewall watchdog)"));
}

void VelquistHelperDaemon::disableNow()
{
    Logger::log(QStringLiteral("Disabling protection..."));
    m_dnsMonitor.stop();
    m_firewallWatchdog.stop();
    m_firewallManager.removeRules();
    m_configManager.change([](HelperSettings &settings) { settings.isProtectionEnabled = false; });
    Logger::log(QStringLiteral("Protection disabled"));
}

void VelquistHelperDaemon::handleDNSTamper(const QString &description)
{
    if (!m_configManager.settings().isProtectionEnabled)
        return;
    Logger::log(QStringLiteral("Tamper detected, reapplying settings: ") + description);
    onQueue(Work::reapply);
}

void VelquistHelperDaemon::reapplyNow()
{
    // A disabling queued before this item has run: re-applying now would load the anchor again
    // with nothing left to watch or remove it.
    if (!m_configManager.settings().isProtectionEnabled)
        return;
    // The components log their own failures.
    m_dnsEnforcer.applySettings();
    if (!m_guard.stopRequested() && m_configManager.settings().dnsSettings.blockOtherDNS)
        m_firewallManager.applyRules();
}

void VelquistHelperDaemon::updateSettings(const HelperDNSSettings &settings)
{
    Logger::log(QStringLiteral("Updating settings..."));
    bool protectionEnabled = false;
    // Settings the store already holds are not written again; the enabling still follows (it costs
    // nothing while one waits).
    m_configManager.changeIfDifferent([&](HelperSettings &stored) {
        stored.dnsSettings = settings;
        protectionEnabled = stored.isProtectionEnabled;
    });
    if (protectionEnabled)
        enableProtection();
}

HelperStatus VelquistHelperDaemon::assembleStatus()
{
    HelperStatus status;
    status.isRunning = m_isRunning;
    status.isProtectionEnabled = m_configManager.settings().isProtectionEnabled;
    status.timestamp = QDateTime::currentDateTimeUtc();
    const auto dns = m_dnsEnforcer.verifySettings();
    status.isDNSEnforcementActive = dns.isValid;
    status.dnsIssues = dns.issues;
    const auto firewall = m_firewallManager.getRuleStatus();
    status.isFirewallActive = firewall.isActive;
    status.firewallIssues = firewall.issues;
    status.currentDNSServers = m_dnsEnforcer.getCurrentDNSServers();
    return status;
}

void VelquistHelperDaemon::stop(std::function<void()> whenStopped)
{
    if (!m_isRunning.exchange(false)) {
        if (!m_isStopping)
            whenStopped();
        return;
    }
    m_isStopping = true;
    Logger::log(QStringLiteral("Velquist Helper Daemon shutting down..."));
    // Nothing queued runs any more, and an application under way ends at its next network service.
    // The rest waits for it without holding the main thread: the item may itself be waiting on the
    // main thread (a timer being made there).
    m_guard.requestStop();
    // Runs once, on the main thread: when the item under way has ended, or after the grace time
    // when it has not (a tool that hangs), since the service manager will not wait for ever.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto finish = [weak = weak_from_this(), finished, whenStopped = std::move(whenStopped)](bool queueEnded) {
        if (finished->exchange(true))
            return;
        if (const auto daemon = weak.lock()) {
            if (!queueEnded)
                Logger::log(QStringLiteral("Work queue still busy after %1 seconds, stopping without it").arg(stopGraceSeconds));
            daemon->finishStop();
            daemon->m_isStopping = false;
        }
        whenStopped();
    };
    m_queue.close([finish] { MainQueue::async([finish] { finish(true); }); });
    QTimer::singleShot(stopGraceSeconds * 1000, QCoreApplication::instance(), [finish] { finish(false); });
}

void VelquistHelperDaemon::finishStop()
{
    m_dnsMonitor.stop();
    m_firewallWatchdog.stop();
    m_xpcServer->stop();
    m_configManager.save();
    Logger::log(QStringLiteral("Velquist Helper Daemon shutdown complete"));
}
