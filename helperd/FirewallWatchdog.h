#pragma once

#include "FirewallManager.h"
#include "platform/ProcessRunner.h"
#include "platform/Timers.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// Notices when somebody disables the packet filter, flushes the anchor or deletes its rules file,
// and puts everything back: a check when started, then one every ten seconds on the main thread.
class FirewallWatchdog {
public:
    explicit FirewallWatchdog(FirewallManager &firewallManager, ProcessRunner &runner = ProcessRunner::system(),
                              TimerFactory &timers = TimerFactory::production(),
                              QString anchorFile = QStringLiteral("/etc/pf.anchors/com.velquist"));
    ~FirewallWatchdog();
    FirewallWatchdog(const FirewallWatchdog &) = delete;
    FirewallWatchdog &operator=(const FirewallWatchdog &) = delete;

    void start();
    // Returns only after a check running on the main thread has finished.
    void stop();

    bool isRunning() const { return m_isRunning; }
    int consecutiveTamperCount() const { return m_consecutiveTamperCount; }
    int totalTamperCount() const { return m_totalTamperCount; }

    // Called with the tamper message on the checking thread, before the rules are re-applied.
    std::function<void(const QString &message)> onTamperDetected;

    const double checkInterval = 10.0;
    const QString anchorFile;

private:
    void performCheck();
    QString runCommand(const QStringList &arguments);
    bool isAnchorLoaded();

    FirewallManager &m_firewallManager;
    ProcessRunner &m_runner;
    TimerFactory &m_timers;
    QObject m_lifetime; // timer actions hold the watchdog through it, weakly
    std::shared_ptr<RepeatingTimer> m_watchdogTimer;
    std::atomic<int> m_consecutiveTamperCount{0};
    std::atomic<int> m_totalTamperCount{0};
    std::atomic<bool> m_isRunning{false};
};
