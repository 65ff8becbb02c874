#pragma once

#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QFileSystemWatcher;

// Stand-in for the system configuration store's change notifications. A change of the resolver
// file reports the global DNS state key "State:/Network/Global/DNS"; tests post keys of their own.
// Keys reach the callback on the main thread, and only those that match a registered key or pattern.
class DynamicStore {
public:
    using Callback = std::function<void(const QStringList &changedKeys)>;

    // A store session named `name`; nothing when it cannot be made.
    static std::unique_ptr<DynamicStore> create(const QString &name, Callback callback,
                                                const QString &resolverFile = QStringLiteral("/etc/resolv.conf"));
    ~DynamicStore();
    DynamicStore(const DynamicStore &) = delete;
    DynamicStore &operator=(const DynamicStore &) = delete;

    // Keys compared whole, and patterns (regular expressions matched against whole keys). False,
    // and nothing registered, when a pattern is not a valid expression.
    bool setNotificationKeys(const QStringList &keys, const QStringList &patterns);
    // Starts and stops delivery on the main run loop.
    bool scheduleOnMainLoop();
    void unschedule();

    // Reports keys as changed.
    void post(const QStringList &changedKeys);

    const QString name;
    static inline const QString globalDNSKey = QStringLiteral("State:/Network/Global/DNS");

private:
    DynamicStore(QString name, Callback callback, QString resolverFile);
    bool isWatched(const QString &key) const;
    void resolverFileMayHaveChanged();
    QByteArray resolverFileFingerprint() const;

    const Callback m_callback;
    const QString m_resolverFile;
    QObject m_lifetime; // deliveries hold the store through it, weakly
    mutable std::mutex m_lock;
    QStringList m_keys;
    std::vector<QRegularExpression> m_patterns;
    bool m_scheduled = false;
    QFileSystemWatcher *m_watcher = nullptr; // lives on the main thread while scheduled
    QByteArray m_fingerprint;
};
