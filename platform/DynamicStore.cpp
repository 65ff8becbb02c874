#include "DynamicStore.h"

#include "MainQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>

std::unique_ptr<DynamicStore> DynamicStore::create(const QString &name, Callback callback, const QString &resolverFile)
{
    if (!callback)
        return nullptr;
    return std::unique_ptr<DynamicStore>(new DynamicStore(name, std::move(callback), resolverFile));
}

DynamicStore::DynamicStore(QString name, Callback callback, QString resolverFile)
    : name(std::move(name))
    , m_callback(std::move(callback))
    , m_resolverFile(std::move(resolverFile))
{
}

DynamicStore::~DynamicStore()
{
    unschedule();
}

bool DynamicStore::setNotificationKeys(const QStringList &keys, const QStringList &patterns)
{
    std::vector<QRegularExpression> expressions;
    for (const QString &pattern : patterns) {
        QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
        if (!expression.isValid())
            return false;
        expressions.push_back(std::move(expression));
    }
    std::lock_guard lock(m_lock);
    m_keys = keys;
    m_patterns = std::move(expressions);
    return true;
}

bool DynamicStore::scheduleOnMainLoop()
{
    // The watcher delivers its signals on the thread it lives on: the main thread.
    MainQueue::sync([this] {
        std::lock_guard lock(m_lock);
        if (m_scheduled)
            return;
        m_scheduled = true;
        m_fingerprint = resolverFileFingerprint();
        m_watcher = new QFileSystemWatcher();
        // The folder too: editors and resolver managers replace the file rather than write it.
        m_watcher->addPath(QFileInfo(m_resolverFile).absolutePath());
        if (QFile::exists(m_resolverFile))
            m_watcher->addPath(m_resolverFile);
        QObject::connect(m_watcher, &QFileSystemWatcher::fileChanged, m_watcher, [this] { resolverFileMayHaveChanged(); });
        QObject::connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_watcher, [this] { resolverFileMayHaveChanged(); });
    });
    return true;
}

void DynamicStore::unschedule()
{
    MainQueue::sync([this] {
        std::lock_guard lock(m_lock);
        m_scheduled = false;
        delete m_watcher;
        m_watcher = nullptr;
    });
}

void DynamicStore::post(const QStringList &changedKeys)
{
    QStringList watched;
    for (const QString &key : changedKeys) {
        if (isWatched(key))
            watched << key;
    }
    std::lock_guard lock(m_lock);
    if (watched.isEmpty() || !m_scheduled)
        return;
    MainQueue::async([this, watched] {
        std::unique_lock lock(m_lock);
        if (!m_scheduled)
            return;
        lock.unlock();
        m_callback(watched);
    }, &m_lifetime);
}

bool DynamicStore::isWatched(const QString &key) const
{
    std::lock_guard lock(m_lock);
    if (m_keys.contains(key))
        return true;
    return std::any_of(m_patterns.begin(), m_patterns.end(), [&](const QRegularExpression &pattern) { return pattern.match(key).hasMatch(); });
}

void DynamicStore::resolverFileMayHaveChanged()
{
    QByteArray fingerprint = resolverFileFingerprint();
    {
        std::lock_guard lock(m_lock);
        if (!m_watcher)
            return;
        if (QFile::exists(m_resolverFile) && !m_watcher->files().contains(m_resolverFile))
            m_watcher->addPath(m_resolverFile);
        if (fingerprint == m_fingerprint)
            return;
        m_fingerprint = std::move(fingerprint);
    }
    post({globalDNSKey});
}

QByteArray DynamicStore::resolverFileFingerprint() const
{
    QFile file(m_resolverFile);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("-");
    return '+' + file.readAll();
}
