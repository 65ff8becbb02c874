#pragma once

#include "EnforcementGuard.h"
#include "platform/DynamicStore.h"
#include "platform/ProcessRunner.h"
#include "platform/Timers.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

// Tells the daemon when the DNS configuration changes: notifications of the configuration store for
// the global and per-service DNS keys, and a ten-second comparison of the resolver listing.
//
// Changes the daemon makes itself are not reported: notifications that arrive while an application
// of settings runs, or within the guard's settling time after it, are dropped, and the listing the
// periodic check compares with is taken again at the end of every application. Between two
// applications at most one change is reported, so a burst of notifications schedules one
// re-application, not several.
class DNSMonitor {
public:
    using StoreCreator = std::function<std::unique_ptr<DynamicStore>(const QString &name, DynamicStore::Callback callback)>;

    // An empty `createStore` makes the system's store.
    DNSMonitor(ProcessRunner &runner, TimerFactory &timers, StoreCreator createStore, EnforcementGuard &guard);
    ~DNSMonitor();
    DNSMonitor(const DNSMonitor &) = delete;
    DNSMonitor &operator=(const DNSMonitor &) = delete;

    void start();
    // Returns only after a periodic check running on the main thread has finished.
    void stop();
    bool isMonitoring() const;

    // Called on the main thread with a description of the change.
    std::function<void(const QString &description)> onDNSChanged;

    const QStringList dnsKeys;
    static constexpr double periodicInterval = 10.0;

private:
    void handleDNSChange(const QStringList &changedKeys);
    void startPeriodicCheck();
    void performPeriodicCheck();
    QString runCommand(const QString &path, const QStringList &arguments);
    QString currentSignature();
    // One report between two applications: true when this change may be reported.
    bool claimReport();
    void notify(const QString &description);
    void takeSignatureAfterApplication();

    ProcessRunner &m_runner;
    TimerFactory &m_timers;
    StoreCreator m_createStore;
    EnforcementGuard &m_guard;
    QObject m_lifetime; // timer actions and notifications hold the monitor through it, weakly

    mutable std::mutex m_lock; // the fields below: start and stop come from the work queue
    std::unique_ptr<DynamicStore> m_dynamicStore;
    bool m_isMonitoring = false;
    std::shared_ptr<RepeatingTimer> m_periodicTimer;
    QString m_lastDNSSignature;
    bool m_reportedSinceApplication = false;
    quint64 m_reportGeneration = 0;
};
