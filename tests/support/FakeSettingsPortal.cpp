/*
 * Answers settings reads over D-Bus from a thread that offer() starts and withdraw() ends. The
 * outer class stays with the test and passes work to the exported object through its event loop;
 * the object keeps the options and held answers to that thread, and only its two counters, which
 * the test reads directly, are atomic. After an answer is sent, a round trip to the bus confirms
 * that it was passed on before it is counted, and waitUntilAnswersReached() builds on that count.
 */
#include "FakeSettingsPortal.h"

#include "DelayedReply.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <utility>

namespace {

QDBusMessage busCall(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

} // namespace

class FakeSettingsPortalObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Keeps the connection's name, not a connection, because offer() opens it only later, on the
    // object's thread.
    FakeSettingsPortalObject(QString connectionName, FakeSettingsPortal::Options options)
        : m_connectionName(std::move(connectionName)), m_options(options)
    {
    }

    // The signal goes out for whatever group and key it is given, even a pair that value() does
    // not know. Answers already held keep the value they were composed with.
    void change(const QString &group, const QString &key, uint scheme)
    {
        if (key == QLatin1String("color-scheme"))
            m_options.scheme = scheme;
        emit SettingChanged(group, key, QDBusVariant(scheme));
    }

    void release()
    {
        m_options.heldUntilReleased = false;
        QDBusConnection bus(m_connectionName);
        // The list is emptied as it is taken, and each reply has its own round trip, so the count
        // rises one by one in the order asked. Later reads go by answerDelayMs.
        for (const QDBusMessage &reply : std::exchange(m_held, {})) {
            bus.send(reply);
            counted(bus);
        }
    }

    int readsAsked() const { return m_reads.load(); }
    int answersSent() const { return m_answersSent.load(); }

public slots:
    QDBusVariant ReadOne(const QString &group, const QString &key, const QDBusMessage &message)
    {
        // Counted on arrival, so reads that are refused, held or never answered are included.
        ++m_reads;
        // The refusal takes the same way as an answer: it can be delayed or held, and it is
        // counted once sent.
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
        // One variant more than ReadOne: scheme 1 arrives as a variant holding a variant holding
        // 1, where ReadOne gives a variant holding 1.
        answer(message, message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(value(group, key)))))));
        return {};
    }

signals:
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    // Every answer goes out delayed (by zero or more milliseconds), once released, or not at all.
    void answer(const QDBusMessage &call, const QDBusMessage &reply)
    {
        QDBusConnection bus(m_connectionName);
        // Holding comes before the delay, so even a portal without a delay value keeps these
        // replies for release().
        if (m_options.heldUntilReleased) {
            call.setDelayedReply(true);
            m_held.append(reply);
            return;
        }
        // The callback runs only after the reply was sent; a read that is never answered therefore
        // never enters answersSent().
        replyAfter(call, reply, m_options.answerDelayMs, bus, this, [this, bus]() mutable { counted(bus); });
    }

    void counted(QDBusConnection &bus)
    {
        // A call of ours to the bus goes after the answer on the same connection and comes back
        // once the bus has passed the answer on.
        bus.call(busCall(QStringLiteral("GetId")));
        ++m_answersSent;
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
    std::atomic<int> m_answersSent{0};
    QList<QDBusMessage> m_held;
};

FakeSettingsPortal::FakeSettingsPortal()
{
    // QtDBus keeps connections by name for the whole process. The number gives each portal its
    // own, "fake-settings-portal-1" and then "-2", so that one can disconnect without cutting off
    // another.
    static std::atomic<int> made{0};
    m_connectionName = QStringLiteral("fake-settings-portal-%1").arg(++made);
}

FakeSettingsPortal::~FakeSettingsPortal()
{
    withdraw();
}

bool FakeSettingsPortal::offer(const QString &address, Options options)
{
    // A second offer() replaces the first, with fresh options and counters. After a failed one the
    // thread and object stay until withdraw() or the next offer() clears them.
    withdraw();
    m_thread = std::make_unique<QThread>();
    m_thread->start();
    m_object = new FakeSettingsPortalObject(m_connectionName, options);
    m_object->moveToThread(m_thread.get());
    // Registered from its own thread, so that what relays its signals lives there too.
    bool offered = false;
    // Blocking, because the lambda uses this function's locals by reference and its result is
    // returned. The caller must not be on the portal's thread, or it would wait for itself.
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
    // Runs on the object's thread behind the work queued there, so no slot is under way when the
    // object is deleted. Delayed replies still pending go with it, since it is the context of
    // their timers.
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
    // Only after the blocking call, which needs the thread's event loop still running.
    m_thread->quit();
    m_thread->wait();
    m_thread.reset();
}

void FakeSettingsPortal::change(const QString &group, const QString &key, uint scheme)
{
    // Queued, not awaited: this returns before the signal is out. The pointer is copied into the
    // lambda, so the portal's thread does not read m_object.
    if (m_object)
        QMetaObject::invokeMethod(m_object, [object = m_object, group, key, scheme] { object->change(group, key, scheme); });
}

void FakeSettingsPortal::release(QDBusConnection client)
{
    if (!m_object)
        return;
    // The portal's connection hands each call on to its object's thread as it reads it, in order:
    // once it has answered a ping sent behind them, the reads asked before are queued there,
    // ahead of the release.
    client.call(QDBusMessage::createMethodCall(service, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
                                               QStringLiteral("Ping")));
    // On return the held answers have been sent and the bus has passed them on.
    QMetaObject::invokeMethod(m_object, [object = m_object] { object->release(); }, Qt::BlockingQueuedConnection);
}

int FakeSettingsPortal::readsAsked() const
{
    return m_object ? m_object->readsAsked() : 0;
}

bool FakeSettingsPortal::waitUntilAnswersReached(QDBusConnection client, int count, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    // Polls the count, which starts at 0 with each offer(). While nothing is offered it waits
    // until the deadline.
    while (!m_object || m_object->answersSent() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    // The bus passed those answers on before it took this call: its reply comes in behind them.
    return client.call(busCall(QStringLiteral("GetId"))).type() == QDBusMessage::ReplyMessage;
}

#include "FakeSettingsPortal.moc"
