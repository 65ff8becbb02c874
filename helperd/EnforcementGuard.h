#pragma once

#include "platform/Timers.h"

#include <QDateTime>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// Every application of DNS settings or packet-filter rules runs inside one scope of this guard.
// The scopes are serialised, so that whichever application ends last read the latest settings
// (each one reads them only after it holds the guard). The DNS monitor asks the guard which DNS
// changes are the daemon's own: those made while an application runs and shortly after it. The
// daemon owns the one guard its components share, and raises its stop request when it stops, so
// that an application under way ends early instead of holding the orderly stop back.
class EnforcementGuard {
public:
    explicit EnforcementGuard(Clock &clock = Clock::system(), double settleSeconds = 3.0);
    EnforcementGuard(const EnforcementGuard &) = delete;
    EnforcementGuard &operator=(const EnforcementGuard &) = delete;

    // Holds the guard for one application; runs the finish hook before it lets go.
    class Scope {
    public:
        explicit Scope(EnforcementGuard &guard);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        EnforcementGuard &m_guard;
        std::unique_lock<std::mutex> m_hold;
    };

    // True while an application runs and for the settling time after the last one ended.
    bool isSettling() const;
    // Counts the applications begun so far.
    quint64 generation() const;

    // Raised once, when the daemon stops; applications look at it between network services.
    void requestStop() { m_stopRequested = true; }
    bool stopRequested() const { return m_stopRequested; }

    // `hook` runs at the end of every application, still inside its scope (on the applying
    // thread), until removed; removing waits for a run in progress.
    void addFinishHook(const void *owner, std::function<void()> hook);
    void removeFinishHooks(const void *owner);

private:
    void began();
    void ended();

    Clock &m_clock;
    const double m_settleSeconds;
    std::mutex m_applying;
    mutable std::mutex m_stateLock;
    bool m_active = false;
    QDateTime m_lastEnd;
    quint64 m_generation = 0;
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_hooksLock;
    std::vector<std::pair<const void *, std::function<void()>>> m_finishHooks;
};
