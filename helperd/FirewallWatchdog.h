#pragma once

#include "FirewallManager.h"
#include "platform/ProcessRunner.h"
#include "platform/SerialQueue.h"
#include "platform/Timers.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Notices when somebody disables the packet filter, flushes the anchor or deletes its rules file,
// and puts everything back: a check when started, then one every ten seconds.
//
// The ten-second timer lives on the main thread, but each check, and the re-application it may
// start, runs on the daemon's work queue: behind an enabling, a disabling or a DNS re-application,
// never beside one, and never on the main thread, which must stay free for signals and
// notifications however long an application takes. At most one check waits on the queue.
// The work queue must run no more of the watchdog's checks once the watchdog is gone: the daemon
// closes it first.
class FirewallWatchdog {
public:
    FirewallWatchdog(FirewallManager &firewallManager, SerialQueue &workQueue, ProcessRunner &runner, TimerFactory &timers,
                     QString anchorFile);
    ~FirewallWatchdog();
    FirewallWatchdog(const FirewallWatchdog &) = delete;
    FirewallWatchdog &operator=(const FirewallWatchdog &) = delete;

    // Checks at once on the calling thread (the work queue, inside enabling), then every ten seconds.
    void start();
    // Safe from any thread and against itself; a check already on its way does nothing once stopped.
    void stop();

    bool isRunning() const { return m_isRunning; }
    int consecutiveTamperCount() const { return m_consecutiveTamperCount; }
    int totalTamperCount() const { return m_totalTamperCount; }

    // Called with the tamper message on the work queue, before the rules are re-applied.
    std::function<void(const QString &message)> onTamperDetected;

    const double checkInterval = 10.0;
    const QString anchorFile;

private:
    void queueCheck();
    void performCheck();
    QString runCommand(const QStringList &arguments);
    bool isAnchorLoaded();

    FirewallManager &m_firewallManager;
    SerialQueue &m_workQueue;
    ProcessRunner &m_runner;
    TimerFactory &m_timers;
    QObject m_lifetime; // timer actions hold the watchdog through it, weakly
    std::atomic<int> m_consecutiveTamperCount{0};
    std::atomic<int> m_totalTamperCount{0};
    std::atomic<bool> m_checkWaiting{false};

    mutable std::mutex m_lock; // the two below: stop() may come from the work queue and the main thread
    std::shared_ptr<RepeatingTimer> m_watchdogTimer;
    std::atomic<bool> m_isRunning{false};
};
