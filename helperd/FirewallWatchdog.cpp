#include "FirewallWatchdog.h"

#include "Logger.h"
#include "SystemTool.h"

#include <QFile>

namespace {
const QString logPrefix = QStringLiteral("FirewallWatchdog: ");
const QString anchorName = QStringLiteral("com.velquist");
} // namespace

FirewallWatchdog::FirewallWatchdog(FirewallManager &firewallManager, ProcessRunner &runner, TimerFactory &timers,
                                   QString anchorFile)
    : anchorFile(std::move(anchorFile))
    , m_firewallManager(firewallManager)
    , m_runner(runner)
    , m_timers(timers)
{
}

FirewallWatchdog::~FirewallWatchdog()
{
    if (m_watchdogTimer)
        m_watchdogTimer->invalidate();
}

void FirewallWatchdog::start()
{
    if (m_isRunning) {
        Logger::log(logPrefix + QStringLiteral("Already running"));
        return;
    }
    m_isRunning = true;
    m_consecutiveTamperCount = 0;
    Logger::log(logPrefix + QStringLiteral("Starting (check interval: %1s)").arg(qint64(checkInterval)));
    performCheck();
    // Scheduled only after the first check ended, so checks never overlap.
    m_watchdogTimer = m_timers.scheduleRepeating(checkInterval, &m_lifetime, [this] { performCheck(); });
}

void FirewallWatchdog::stop()
{
    if (!m_isRunning)
        return;
    m_isRunning = false;
    // Invalidation runs on the main thread, so it waits for a check that runs there.
    if (m_watchdogTimer)
        m_watchdogTimer->invalidate();
    m_watchdogTimer.reset();
    Logger::log(logPrefix + QStringLiteral("Stopped (total tamper events: %1)").arg(m_totalTamperCount.load()));
}

void FirewallWatchdog::performCheck()
{
    QStringList issues;
    const bool pfEnabled = runCommand({QStringLiteral("-s"), QStringLiteral("info")}).contains(QStringLiteral("Status: Enabled"));
    if (!pfEnabled)
        issues << QStringLiteral("PF firewall is disabled");
    if (!isAnchorLoaded())
        issues << QStringLiteral("Velquist anchor rules not loaded");
    if (!QFile::exists(anchorFile))
        issues << QStringLiteral("Velquist anchor file missing from /etc/pf.anchors/");

    if (issues.isEmpty()) {
        if (m_consecutiveTamperCount > 0)
            Logger::log(logPrefix + QStringLiteral("Firewall restored successfully after %1 consecutive tamper events")
                                        .arg(m_consecutiveTamperCount.load()));
        m_consecutiveTamperCount = 0;
        return;
    }

    const int consecutive = ++m_consecutiveTamperCount;
    const int total = ++m_totalTamperCount;
    const QString message = QStringLiteral("Firewall tamper detected (%1x consecutive, %2 total): ").arg(consecutive).arg(total)
        + issues.join(QStringLiteral("; "));
    Logger::log(logPrefix + message);
    if (onTamperDetected)
        onTamperDetected(message);

    Logger::log(logPrefix + QStringLiteral("Re-applying firewall rules..."));
    if (const std::optional<FirewallError> failure = m_firewallManager.applyRules())
        Logger::log(logPrefix + QStringLiteral("Failed to re-apply firewall rules: ") + failure->description());
    else
        Logger::log(logPrefix + QStringLiteral("Firewall rules re-applied successfully"));

    if (!pfEnabled) {
        runCommand({QStringLiteral("-e")});
        runCommand({QStringLiteral("-f"), m_firewallManager.paths.pfConfFile});
        Logger::log(logPrefix + QStringLiteral("PF re-enabled"));
    }
}

QString FirewallWatchdog::runCommand(const QStringList &arguments)
{
    const QString pfctl = QString::fromLatin1(FirewallManager::pfctlPath);
    QString failure;
    if (std::optional<QString> output = SystemTool::run(m_runner, pfctl, arguments, &failure))
        return *output;
    SystemTool::logStartFailure(pfctl, arguments, failure, logPrefix);
    return {};
}

bool FirewallWatchdog::isAnchorLoaded()
{
    return FirewallManager::listingHasRules(runCommand({QStringLiteral("-a"), anchorName, QStringLiteral("-s"), QStringLiteral("rules")}));
}
