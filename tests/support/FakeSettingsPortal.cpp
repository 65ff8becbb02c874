#include "FakeSettingsPortal.h"

#include "DelayedReply.h"

#include <QDBusMessage>
#include <QDBusVariant>

#include <atomic>

class FakeSettingsPortalObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    FakeSettingsPortalObject(QString connectionName, FakeSettingsPortal::Options options)
        : m_connectionName(std::move(connectionName)), m_options(options)
    {
    }

    void change(const QString &group, const QString &key, uint scheme)
    {
        if (key == QLatin1String("color-scheme"))
            m_options.scheme = scheme;
        emit SettingChanged(group, key, QDBusVariant(scheme));
    }

    int readsAsked() const { return m_reads.load(); }

public slots:
    QDBusVariant ReadOne(const QString &group, const QString &key, const QDBusMessage &message)
    {
        ++m_reads;
        if (!m_options.knowsReadOne) {
            answer(message, message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     QStringLiteral("No such method 'ReadOne'")));
            return {};
        }
        answer(message, message.createReply(QVariant::fromValue(QDBusVariant(value(group, key)))));
        return {};
    }

    QDBusVariant Read(const QString &group, const QString &key, const QDBusMessage &message)
    {
        ++m_reads;
        answer(message, message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(value(group, key)))))));
        return {};
    }

signals:
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    // Every answer goes out delayed (by zero or more milliseconds) or not at all.
    void answer(const QDBusMessage &call, const QDBusMessage &reply)
    {
        replyAfter(call, reply, m_options.answerDelayMs, QDBusConnection(m_connectionName), this);
    }

    QVariant value(const QString &group, const QString &key) const
    {
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QVariant::fromValue(m_options.scheme);
        return {};
    }

    const QString m_connectionName;
    FakeSettingsPortal::Options m_options;
    std::atomic<int> m_reads{0};
};

FakeSettingsPortal::FakeSettingsPortal()
{
    static std::atomic<int> made{0};
    m_connectionName = QStringLiteral("fake-settings-portal-%1").arg(++made);
}

FakeSettingsPortal::~FakeSettingsPortal()
{
    withdraw();
}

bool FakeSettingsPortal::offer(const QString &address, Options options)
{
    withdraw();
    m_thread = std::make_unique<QThread>();
    m_thread->start();
    m_object = new FakeSettingsPortalObject(m_connectionName, options);
    m_object->moveToThread(m_thread.get());
    // Registered from its own thread, so that what relays its signals lives there too.
    bool offered = false;
    QMetaObject::invokeMethod(
        m_object,
        [&] {
            QDBusConnection connection = QDBusConnection::connectToBus(address, m_connectionName);
            offered = connection.registerObject(path, m_object,
                                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
                && connection.registerService(service);
        },
        Qt::BlockingQueuedConnection);
    return offered;
}

void FakeSettingsPortal::withdraw()
{
    if (!m_thread)
        return;
    QMetaObject::invokeMethod(
        m_object,
        [this] {
            QDBusConnection connection(m_connectionName);
            connection.unregisterService(service);
            connection.unregisterObject(path);
            QDBusConnection::disconnectFromBus(m_connectionName);
            delete m_object;
        },
        Qt::BlockingQueuedConnection);
    m_object = nullptr;
    m_thread->quit();
    m_thread->wait();
    m_thread.reset();
}

void FakeSettingsPortal::change(const QString &group, const QString &key, uint scheme)
{
    if (m_object)
        QMetaObject::invokeMethod(m_object, [object = m_object, group, key, scheme] { object->change(group, key, scheme); });
}

int FakeSettingsPortal::readsAsked() const
{
    return m_object ? m_object->readsAsked() : 0;
}

#include "FakeSettingsPortal.moc"
