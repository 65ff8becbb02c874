/*
 * Serialises applications through the lifetime of a Scope and remembers when the last one ended,
 * so that isSettling() can tell a running or recent application from a quiet time. Separate
 * mutexes cover a whole application, the brief state updates and the hook list.
 */
#include "EnforcementGuard.h"

EnforcementGuard::EnforcementGuard(Clock &clock, double settleSeconds) : m_clock(clock), m_settleSeconds(settleSeconds) {}

EnforcementGuard::Scope::Scope(EnforcementGuard &guard) : m_guard(guard), m_hold(guard.m_applying)
{
    m_guard.began();
}

EnforcementGuard::Scope::~Scope()
{
    m_guard.ended();
}

void EnforcementGuard::began()
{
    std::lock_guard lock(m_stateLock);
    m_active = true;
    ++m_generation;
}

void EnforcementGuard::ended()
{
    {
        // Hooks run with this lock held and inside the scope, so a hook that adds or removes
        // hooks, or opens a Scope on this guard, would deadlock.
        std::lock_guard hooks(m_hooksLock);
        for (const auto &[owner, hook] : m_finishHooks)
            hook();
    }
    std::lock_guard lock(m_stateLock);
    m_active = false;
    m_lastEnd = m_clock.now();
}

bool EnforcementGuard::isSettling() const
{
    std::lock_guard lock(m_stateLock);
    if (m_active)
        return true;
    if (!m_lastEnd.isValid())
        return false;
    // A clock set back must not keep the monitor deaf until it catches up again.
    const qint64 sinceEnd = m_lastEnd.msecsTo(m_clock.now());
    // With 3.0 seconds, 2999 ms still counts as settling and 3000 ms does not.
    return sinceEnd >= 0 && sinceEnd < qint64(m_settleSeconds * 1000);
}

quint64 EnforcementGuard::generation() const
{
    std::lock_guard lock(m_stateLock);
    return m_generation;
}

void EnforcementGuard::addFinishHook(const void *owner, std::function<void()> hook)
{
    std::lock_guard lock(m_hooksLock);
    m_finishHooks.emplace_back(owner, std::move(hook));
}

void EnforcementGuard::removeFinishHooks(const void *owner)
{
    std::lock_guard lock(m_hooksLock);
    std::erase_if(m_finishHooks, [owner](const auto &entry) { return entry.first == owner; });
}
