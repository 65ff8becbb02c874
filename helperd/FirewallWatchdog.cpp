/*
 * Repeats one check of pf's live state and the anchor file, and has FirewallManager apply its
 * rules again when something is missing. start() runs the first check itself, then sets up a timer
 * whose ticks only queue further checks; stop() clears the running flag, which a queued check
 * reads before it does anything. The mutex guards the start and stop transitions and the timer
 * pointer, while the counters and flags are atomics.
 */
#include "FirewallWatchdog.h"

#include "Logger.h"
#include "SystemTool.h"

#include <QFile>

namespace {
// Letters, a colon and a space: Logger::isRecordLine() looks past such a prefix, so a line that
// goes on with "Failed to" still counts as a record.
const QString logPrefix = QStringLiteral("FirewallWatchdog: ");
// Must equal the anchor name in FirewallPaths, or isAnchorLoaded() would find no rules and each
// check would re-apply them.
const QString anchorName = QStringLiteral("com.velquist");
} // namespace

FirewallWatchdog::FirewallWatchdog(FirewallManager &firewallManager, SerialQueue &workQueue, ProcessRunner &runner,
                                   TimerFactory &timers, QString anchorFile)
    : anchorFile(std::move(anchorFile))
    , m_firewallManager(firewallManager)
    , m_workQueue(workQueue)
    , m_runner(runner)
    , m_timers(timers)
{
}

FirewallWatchdog::~FirewallWatchdog()
{
    std::unique_lock lock(m_lock);
    std::shared_ptr<RepeatingTimer> timer = std::move(m_watchdogTimer);
    lock.unlock();
    if (timer)
        timer->invalidate();
}

void FirewallWatchdog::start()
{
    {
        std::unique_lock lock(m_lock);
        if (m_isRunning) {
            lock.unlock();
            Logger::log(logPrefix + QStringLiteral("Already running"));
            return;
        }
        m_isRunning = true;
    }
    m_consecutiveTamperCount = 0;
    Logger::log(logPrefix + QStringLiteral("Starting (check interval: %1s)").arg(qint64(checkInterval)));
    // May end in applyRules(), which opens a guard scope, so start() must not be called from
    // inside one: the guard's mutex is not recursive.
    performCheck();
    // Made only after the first check ended; it hands its checks to the work queue. Made without the
    // lock held: making it waits on the main thread.
    std::shared_ptr<RepeatingTimer> timer = m_timers.scheduleRepeating(checkInterval, &m_lifetime, [this] { queueCheck(); });
    std::unique_lock lock(m_lock);
    // stop() may have run during the first check or while the timer was made, when there was no
    // timer for it to take.
    if (m_isRunning) {
        m_watchdogTimer = std::move(timer);
        return;
    }
    lock.unlock();
    timer->invalidate(); // stopped meanwhile
}

void FirewallWatchdog::stop()
{
    std::unique_lock lock(m_lock);
    if (!m_isRunning)
        return;
    m_isRunning = false;
    std::shared_ptr<RepeatingTimer> timer = std::move(m_watchdogTimer);
    // Invalidation hands over to the main thread and waits for it: never with the lock held.
    lock.unlock();
    if (timer)
        timer->invalidate();
    Logger::log(logPrefix + QStringLiteral("Stopped (total tamper events: %1)").arg(m_totalTamperCount.load()));
}

void FirewallWatchdog::queueCheck()
{
    // A check still waiting behind a long application will see the state this one would: one is enough.
    if (m_checkWaiting.exchange(true))
        return;
    const bool queued = m_workQueue.async([this] {
        // Cleared before the check, not after it, so that a tick arriving while the check runs can
        // queue the next one.
        m_checkWaiting = false;
        if (m_isRunning)
            performCheck();
    });
    if (!queued)
        m_checkWaiting = false; // the queue is closed: the daemon is stopping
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

    // Two bad checks and then a good one take this count through 1, 2 and 0, while the total stays
    // at 2.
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

    // applyRules() enables pf only near its end and returns early on failure, so enabling is tried
    // here even when the rules could not be applied.
    if (!pfEnabled) {
        runCommand({QStringLiteral("-e")});
        runCommand({QStringLiteral("-f"), m_firewallManager.paths.pfConfFile});
        Logger::log(logPrefix + QStringLiteral("PF re-enabled"));
    }
}

// A command that cannot be started gives empty text, which performCheck() reads as pf disabled or
// rules not loaded, so it counts as tampering.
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
