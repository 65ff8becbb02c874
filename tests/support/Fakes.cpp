/*
 * Gives tests control over time, stored secrets, started programs and diagnostic lines. Timers
 * fire only inside advance(), on the caller's thread and in order of their due time, without
 * waiting for real time. The keychain, the process runner and the diagnostics capture each guard
 * their data with a mutex of their own and give out copies of it.
 */
#include "Fakes.h"

#include <algorithm>

// Shared by the factory's list and the handle, so a handle can still be asked or invalidated after
// the factory has dropped the entry.
struct ManualTimerFactory::Entry {
    double due = 0;
    double interval = 0; // 0 for a one-shot
    bool valid = true;
    // Tells a timer made without an owner from one whose owner has been destroyed: the QPointer is
    // null in both cases, but only the first may still fire.
    bool owned = false;
    QPointer<QObject> owner;
    std::function<void()> action;
    quint64 order = 0;
};

class ManualTimerFactory::Handle final : public RepeatingTimer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
    void invalidate() override { m_entry->valid = false; }
    bool isValid() const override { return m_entry->valid; }

private:
    std::shared_ptr<Entry> m_entry;
};

namespace {
// Shared by all factories; only the relative order of two entries matters.
quint64 nextOrder = 0;
}

std::shared_ptr<RepeatingTimer> ManualTimerFactory::scheduleRepeating(double intervalSeconds, QObject *owner,
                                                                      std::function<void()> action)
{
    auto e = std::make_shared<Entry>();
    // The first firing comes one interval from now, not at once.
    e->due = m_now + intervalSeconds;
    e->interval = intervalSeconds;
    e->owned = owner != nullptr;
    e->owner = owner;
    e->action = std::move(action);
    e->order = nextOrder++;
    m_entries.push_back(e);
    return std::make_shared<Handle>(e);
}

void ManualTimerFactory::scheduleOnce(double delaySeconds, QObject *owner, std::function<void()> action)
{
    auto e = std::make_shared<Entry>();
    e->due = m_now + delaySeconds;
    e->owned = owner != nullptr;
    e->owner = owner;
    e->action = std::move(action);
    e->order = nextOrder++;
    m_entries.push_back(e);
}

// With a repeating timer of 2 and a one-shot of 3 set at time 0, advance(5) fires at 2, 3 and 4,
// then stops at 5 with the repeating one due at 6.
void ManualTimerFactory::advance(double seconds)
{
    const double target = m_now + seconds;
    for (;;) {
        std::shared_ptr<Entry> next;
        // The whole list is searched again for each firing, because an action may add or
        // invalidate timers; one it adds that falls due before the target still fires in this
        // call.
        for (const auto &e : m_entries) {
            // The tolerance absorbs rounding: ten steps of 0.1 add up to slightly less than 1, and
            // a timer due at 1 should fire on the tenth.
            if (!e->valid || e->due > target + 1e-9)
                continue;
            // Timers due at the same moment fire in the order they were scheduled.
            if (!next || e->due < next->due || (e->due == next->due && e->order < next->order))
                next = e;
        }
        if (!next)
            break;
        // The clock moves first, so an action that reads it sees its own due time and not the
        // target.
        if (m_clock)
            m_clock->advance(next->due - m_now);
        m_now = next->due;
        // Settled before the action runs, so an action that invalidates its own timer has the last
        // word. The next due time builds on the previous one, so intervals do not drift.
        if (next->interval > 0)
            next->due += next->interval;
        else
            next->valid = false;
        if (!next->owned || next->owner)
            next->action();
    }
    if (m_clock)
        m_clock->advance(target - m_now);
    m_now = target;
    // Entries are removed only after the loop; until then the spent ones are skipped by their
    // flag.
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [](const auto &e) { return !e->valid; }),
                    m_entries.end());
}

int ManualTimerFactory::activeRepeatingCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(),
                             [](const auto &e) { return e->valid && e->interval > 0; }));
}

int ManualTimerFactory::pendingOnceCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(),
                             [](const auto &e) { return e->valid && e->interval == 0; }));
}

std::vector<double> ManualTimerFactory::activeIntervals() const
{
    std::vector<double> result;
    for (const auto &e : m_entries)
        if (e->valid && e->interval > 0)
            result.push_back(e->interval);
    return result;
}

std::optional<QByteArray> FakeKeychain::find(const QString &service, const QString &account)
{
    QMutexLocker locker(&m_lock);
    auto it = m_items.find({service, account});
    if (it == m_items.end())
        return std::nullopt;
    return it->second;
}

bool FakeKeychain::add(const QString &service, const QString &account, const QByteArray &secret)
{
    QMutexLocker locker(&m_lock);
    if (refuseAdds)
        return false;
    m_items.insert({{service, account}, secret});
    return true;
}

void FakeKeychain::remove(const QString &service, const QString &account)
{
    QMutexLocker locker(&m_lock);
    m_items.erase({service, account});
}

int FakeKeychain::itemCount() const
{
    QMutexLocker locker(&m_lock);
    return int(m_items.size());
}

ProcessResult FakeProcessRunner::run(const QString &program, const QStringList &arguments)
{
    // The call is recorded first and the handler runs outside the lock, so it may itself use
    // calls() or setHandler().
    Handler handler;
    {
        QMutexLocker locker(&m_lock);
        m_calls.push_back({program, arguments});
        handler = m_handler;
    }
    // Without a handler every program counts as started and prints nothing.
    if (!handler)
        return output({});
    return handler(program, arguments);
}

void FakeProcessRunner::setHandler(Handler handler)
{
    QMutexLocker locker(&m_lock);
    m_handler = std::move(handler);
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const
{
    QMutexLocker locker(&m_lock);
    return m_calls;
}

ProcessResult FakeProcessRunner::output(const QByteArray &text, int status)
{
    ProcessResult r;
    r.started = true;
    r.output = text;
    r.exitStatus = status;
    return r;
}

ProcessResult FakeProcessRunner::notStarted(const QString &why)
{
    ProcessResult r;
    r.startError = why;
    return r;
}

DiagnosticsCapture::DiagnosticsCapture()
{
    // The sink refers to this object, so the destructor has to put the previous one back. Nested
    // captures must therefore end in reverse order.
    m_previous = Diagnostics::setSink([this](const QString &line) {
        QMutexLocker locker(&m_lock);
        m_lines << line;
    });
}

DiagnosticsCapture::~DiagnosticsCapture()
{
    Diagnostics::setSink(m_previous);
}

QStringList DiagnosticsCapture::lines() const
{
    QMutexLocker locker(&m_lock);
    return m_lines;
}

bool DiagnosticsCapture::contains(const QString &line) const
{
    // Matches a whole line exactly; anyContains() looks for a part of one.
    return lines().contains(line);
}

bool DiagnosticsCapture::anyContains(const QString &fragment) const
{
    // Works on a copy, so the lock is not held during the search.
    const QStringList all = lines();
    return std::any_of(all.begin(), all.end(), [&](const QString &l) { return l.contains(fragment); });
}

void DiagnosticsCapture::clear()
{
    QMutexLocker locker(&m_lock);
    m_lines.clear();
}
