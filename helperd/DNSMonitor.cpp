/*
 * Watches the DNS configuration in two ways, by notifications from the dynamic store and by a
 * timer that compares a hash of the resolver listing with the last one. Both paths pass through
 * the guard and claimReport before they reach onDNSChanged, which filters out the daemon's own
 * changes and repeated reports. The guard also calls back when an application ends, to take a new
 * hash for comparison. The lock covers the shared fields only; commands, teardown and the callback
 * run outside it.
 */
#include "DNSMonitor.h"

#include "Logger.h"
#include "SystemTool.h"

#include <QHash>
#include <QPointer>

#include <utility>

namespace {

const QString scutil = QStringLiteral("/usr/sbin/scutil");

std::unique_ptr<DynamicStore> createSystemStore(const QString &name, DynamicStore::Callback callback)
{
    return DynamicStore::create(name, std::move(callback));
}

// Compared only within one run of the daemon, so the per-process seed does no harm.
QString signatureOf(const QString &output)
{
    // The hash as text stands for the whole listing, so only a short string has to be kept between
    // checks.
    return QString::number(quint64(qHash(output, QHashSeed::globalSeed())));
}

// Splitting "State:/Network/Service/ABC/DNS" at the slashes gives five parts, and the fourth, ABC,
// identifies the service. Keys that match neither form add nothing, and if no key matches the
// general sentence is used.
QString describe(const QStringList &changedKeys)
{
    QStringList parts;
    for (const QString &key : changedKeys) {
        if (key.contains(QStringLiteral("Global"))) {
            parts << QStringLiteral("Global DNS settings changed");
        } else if (key.contains(QStringLiteral("Service"))) {
            const QStringList components = key.split(QLatin1Char('/'));
            if (components.size() > 3)
                parts << QStringLiteral("DNS for service ") + components[3] + QStringLiteral(" changed");
        }
    }
    return parts.isEmpty() ? QStringLiteral("DNS configuration changed") : parts.join(QStringLiteral("; "));
}

} // namespace

DNSMonitor::DNSMonitor(ProcessRunner &runner, TimerFactory &timers, StoreCreator createStore, EnforcementGuard &guard)
    : dnsKeys{QStringLiteral("State:/Network/Global/DNS"), QStringLiteral("Setup:/Network/Global/DNS"),
              QStringLiteral("State:/Network/Service/.*/DNS"), QStringLiteral("Setup:/Network/Service/.*/DNS")}
    , m_runner(runner)
    , m_timers(timers)
    , m_createStore(createStore ? std::move(createStore) : createSystemStore)
    , m_guard(guard)
{
    // The monitor's own address is the tag under which the destructor takes the hook out again.
    m_guard.addFinishHook(this, [this] { takeSignatureAfterApplication(); });
}

DNSMonitor::~DNSMonitor()
{
    // Goes first, so that an application ending now can't call into a monitor being destroyed.
    m_guard.removeFinishHooks(this);
    std::unique_lock lock(m_lock);
    std::shared_ptr<RepeatingTimer> timer = std::move(m_periodicTimer);
    std::unique_ptr<DynamicStore> store = std::move(m_dynamicStore);
    lock.unlock();
    if (timer)
        timer->invalidate();
}

// The monitor counts as running only once the keys are registered and the session is scheduled. A
// start that fails before that leaves isMonitoring() false, so it can be tried again; its session
// stays in the member until the next start replaces it.
void DNSMonitor::start()
{
    if (isMonitoring()) {
        Logger::log(QStringLiteral("DNS monitor already running"));
        return;
    }
    Logger::log(QStringLiteral("Starting DNS monitor..."));
    // Becomes null when m_lifetime is destroyed, so a late notification finds it empty and doesn't
    // touch the monitor.
    QPointer<QObject> alive(&m_lifetime);
    std::unique_ptr<DynamicStore> store = m_createStore(QStringLiteral("com.velquist.dnsmonitor"), [this, alive](const QStringList &keys) {
        if (alive)
            handleDNSChange(keys);
    });
    if (!store) {
        Logger::log(QStringLiteral("Failed to create SCDynamicStore"));
        return;
    }
    // Ownership moves to the member just below, so the remaining steps need this plain pointer.
    DynamicStore *session = store.get();
    std::unique_ptr<DynamicStore> previous; // from a start that failed; torn down outside the lock
    {
        std::lock_guard lock(m_lock);
        previous = std::exchange(m_dynamicStore, std::move(store));
    }
    // The first list, for exact keys, is empty; dnsKeys go in as patterns because two of them use
    // ".*" for the service.
    if (!session->setNotificationKeys({}, dnsKeys)) {
        Logger::log(QStringLiteral("Failed to set notification keys"));
        return;
    }
    if (!session->scheduleOnMainLoop()) {
        Logger::log(QStringLiteral("Failed to create run loop source"));
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_isMonitoring = true;
        // Lets the first change after a restart be reported even if no application has run since
        // the last report.
        m_reportedSinceApplication = false;
    }
    Logger::log(QStringLiteral("DNS monitor started successfully"));
    startPeriodicCheck();
}

void DNSMonitor::stop()
{
    std::unique_lock lock(m_lock);
    if (!m_isMonitoring)
        return;
    Logger::log(QStringLiteral("Stopping DNS monitor..."));
    // Never null here: start() stores the session before it sets m_isMonitoring, and both are
    // cleared together under the lock. A second stop() therefore returns at the test above.
    std::unique_ptr<DynamicStore> store = std::move(m_dynamicStore);
    m_isMonitoring = false;
    std::shared_ptr<RepeatingTimer> timer = std::move(m_periodicTimer);
    // Neither the store's teardown nor the timer's invalidation may wait on the main thread while the
    // lock is held: a check running there takes it.
    lock.unlock();
    store->unschedule();
    store.reset();
    if (timer)
        timer->invalidate();
    Logger::log(QStringLiteral("DNS monitor stopped"));
}

bool DNSMonitor::isMonitoring() const
{
    std::lock_guard lock(m_lock);
    return m_isMonitoring;
}

void DNSMonitor::handleDNSChange(const QStringList &changedKeys)
{
    // The order counts: claimReport uses up the single report, so it must come last. Asked
    // earlier, a notification of the daemon's own change would spend it and a later foreign change
    // would go unreported.
    if (!isMonitoring() || m_guard.isSettling() || !claimReport())
        return; // the daemon's own change, or one whose re-application is already on its way
    Logger::log(QStringLiteral("DNS change detected: ") + changedKeys.join(QStringLiteral(", ")));
    notify(describe(changedKeys));
}

void DNSMonitor::startPeriodicCheck()
{
    std::shared_ptr<RepeatingTimer> timer = m_timers.scheduleRepeating(periodicInterval, &m_lifetime, [this] { performPeriodicCheck(); });
    // Gives the first check something to compare with; against the initial empty string any
    // listing would look like a change. The command runs before the lock is taken.
    const QString signature = currentSignature();
    std::lock_guard lock(m_lock);
    m_periodicTimer = std::move(timer);
    m_lastDNSSignature = signature;
}

void DNSMonitor::performPeriodicCheck()
{
    if (m_guard.isSettling())
        return; // the listing is taken again when the application ends
    // Read before the command and compared after it: if it was 7 and is now 8, the listing may mix
    // the states before and during an application, so it is discarded.
    const quint64 generation = m_guard.generation();
    const QString signature = currentSignature();
    if (m_guard.generation() != generation)
        return; // an application began meanwhile
    {
        std::lock_guard lock(m_lock);
        if (signature == m_lastDNSSignature)
            return;
        // Stored even if the report is then refused, so the same listing isn't taken for a new
        // change ten seconds later.
        m_lastDNSSignature = signature;
    }
    if (!claimReport())
        return;
    Logger::log(QStringLiteral("Periodic check detected DNS change"));
    notify(QStringLiteral("DNS configuration changed (periodic check)"));
}

QString DNSMonitor::runCommand(const QString &path, const QStringList &arguments)
{
    return SystemTool::run(m_runner, path, arguments).value_or(QString());
}

QString DNSMonitor::currentSignature()
{
    return signatureOf(runCommand(scutil, {QStringLiteral("--dns")}));
}

bool DNSMonitor::claimReport()
{
    // Test and mark happen under one lock, so two callers can't both win. At generation 4 the
    // first call returns true and the next false; once an application moves it to 5, one more is
    // allowed. The flag is needed because m_reportGeneration starts at 0, which could equal the
    // guard's own count.
    std::lock_guard lock(m_lock);
    const quint64 generation = m_guard.generation();
    if (m_reportedSinceApplication && m_reportGeneration == generation)
        return false;
    m_reportedSinceApplication = true;
    m_reportGeneration = generation;
    return true;
}

void DNSMonitor::notify(const QString &description)
{
    // An empty std::function throws when called, hence the test. The lock isn't held here, so the
    // receiver may call stop() or isMonitoring(), which take it.
    if (onDNSChanged)
        onDNSChanged(description);
}

// Without this the next periodic check would compare with the listing from before the application
// and report the daemon's own change.
void DNSMonitor::takeSignatureAfterApplication()
{
    if (!isMonitoring())
        return;
    const QString signature = currentSignature();
    std::lock_guard lock(m_lock);
    m_lastDNSSignature = signature;
}
