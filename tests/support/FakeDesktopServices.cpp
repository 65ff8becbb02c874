/*
 * Plays the login1 manager, one login1 session and the screen saver on a single named bus
 * connection. The three exported objects move to a worker thread in start(), while the test calls
 * the outer class from its own thread; what the test sets and what the objects read or count meets
 * in the outer object's fields under m_mutex. Method calls are answered through replyAfter() or
 * parked in a list until the test releases them, and signals are composed by hand and sent on the
 * same connection.
 */
#include "FakeDesktopServices.h"

#include "DelayedReply.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLoginManager(FakeDesktopServices &services) : m_services(services) {}

public Q_SLOTS:
    // Every process id gets the same session. The empty path returned here is not sent, because
    // answer() has marked the call as delayed and replies by itself.
    QDBusObjectPath GetSessionByPID(quint32, const QDBusMessage &message)
    {
        answer(message, QVariant::fromValue(QDBusObjectPath(FakeDesktopServices::sessionPath)));
        return {};
    }

    // A pipe's write end stands for the lock: it is released when every copy of it is closed.
    QDBusUnixFileDescriptor Inhibit(const QString &, const QString &, const QString &, const QString &,
                                    const QDBusMessage &message)
    {
        const FakeDesktopServices::Answers answers = this->answers();
        int ends[2];
        // A call to be refused or left unanswered makes no pipe, so the counters tell only of
        // locks that exist. O_CLOEXEC keeps a child process from inheriting a write end and so
        // holding the lock past its release.
        if (!answers.delayMs || !answers.errorName.isEmpty() || ::pipe2(ends, O_CLOEXEC) != 0) {
            answer(message, {});
            return {};
        }
        // QDBusUnixFileDescriptor duplicates what it is given, so our own write end is closed at
        // once; left open, it would keep the read end from ever reporting end of file.
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]);
        {
            // Counted before the answer goes out, so a client that has its lock is already in the
            // numbers. A lock whose answer is still delayed or held counts too.
            QMutexLocker lock(&m_services.m_mutex);
            ++m_services.m_inhibitorsTaken;
            ++m_services.m_inhibitorsHeld;
        }
        auto *notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier, fd = ends[0]] {
            char byte;
            // A written byte is no release. Only end of file (0), once the last write end is
            // closed, or a read error goes on from here.
            if (::read(fd, &byte, 1) > 0)
                return;
            // End of file leaves the descriptor readable and deleteLater() waits for the event
            // loop, so the notifier has to be switched off now, before the descriptor it watches
            // is closed.
            notifier->setEnabled(false);
            notifier->deleteLater();
            ::close(fd);
            // The action is copied under the lock and run after it, since it may call
            // inhibitorsHeld() or another method that takes the same non-recursive mutex. By then
            // the count has already gone down.
            std::function<void()> action;
            {
                QMutexLocker lock(&m_services.m_mutex);
                --m_services.m_inhibitorsHeld;
                action = m_services.m_onReleased;
            }
            if (action)
                action();
        });
        answer(message, QVariant::fromValue(handed));
        return {};
    }

private:
    FakeDesktopServices::Answers answers() const
    {
        QMutexLocker lock(&m_services.m_mutex);
        return m_services.m_answers;
    }

    // Every answer goes out from this thread's loop, after its delay, or not at all.
    void answer(const QDBusMessage &call, const QVariant &value)
    {
        const FakeDesktopServices::Answers answers = this->answers();
        // The error text contains a line break, so code that logs it raw prints a second line
        // beginning with "SECURITY:".
        const QDBusMessage reply = answers.errorName.isEmpty()
            ? call.createReply(value)
            : call.createErrorReply(answers.errorName, QStringLiteral("Refused by the test\nSECURITY: forged"));
        // Holding wins over delayMs, even when that has no value. The reply is already composed,
        // so a later setLoginManagerAnswers() does not change it.
        if (answers.heldUntilReleased) {
            call.setDelayedReply(true);
            QMutexLocker lock(&m_services.m_mutex);
            m_services.m_heldAnswers.append(reply);
            return;
        }
        replyAfter(call, reply, answers.delayMs, m_services.m_bus, this);
    }

    FakeDesktopServices &m_services;
};

class FakeLoginSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(QString State READ state)
    Q_PROPERTY(bool LockedHint READ lockedHint)
    Q_PROPERTY(bool Active READ active)
public:
    explicit FakeLoginSession(FakeDesktopServices &services) : m_services(services) {}

    QString state() const
    {
        QMutexLocker lock(&m_services.m_mutex);
        return m_services.m_state;
    }
    bool lockedHint() const
    {
        QMutexLocker lock(&m_services.m_mutex);
        return m_services.m_lockedHint;
    }
    bool active() const
    {
        QMutexLocker lock(&m_services.m_mutex);
        return m_services.m_active;
    }

private:
    FakeDesktopServices &m_services;
};

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public Q_SLOTS:
    // Always tells of a user active just now; setScreenSaverActive() does not alter it.
    quint32 GetSessionIdleTime() { return 0; }
};

namespace {

const QString login1Session = QStringLiteral("org.freedesktop.login1.Session");

} // namespace

FakeDesktopServices::FakeDesktopServices()
    : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-desktop-services")))
    , m_manager(std::make_unique<FakeLoginManager>(*this))
    , m_session(std::make_unique<FakeLoginSession>(*this))
    , m_screenSaver(std::make_unique<FakeScreenSaver>())
{
}

FakeDesktopServices::~FakeDesktopServices()
{
    // The names go first, then the thread is stopped and waited for, so no slot or delayed reply
    // is running on it when the members are destroyed.
    m_bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
    m_bus.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    m_thread.quit();
    m_thread.wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-desktop-services"));
}

bool FakeDesktopServices::start()
{
    if (!m_bus.isConnected())
        return false;
    m_thread.start();
    // Moved before they are registered, so that no call runs a slot on the test's thread. An
    // object can only be pushed from the thread it lives in, so start() belongs on the
    // constructing thread.
    for (QObject *object : {static_cast<QObject *>(m_manager.get()), static_cast<QObject *>(m_session.get()),
                            static_cast<QObject *>(m_screenSaver.get())})
        object->moveToThread(&m_thread);
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;
    // The names come last: a client that sees a service appear finds its object in place.
    return m_bus.registerObject(QStringLiteral("/org/freedesktop/login1"), m_manager.get(), exported)
        && m_bus.registerObject(sessionPath, m_session.get(), exported)
        && m_bus.registerObject(screenSaverPath, m_screenSaver.get(), exported)
        && m_bus.registerService(QStringLiteral("org.freedesktop.login1"))
        && m_bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
}

void FakeDesktopServices::setLoginManagerAnswers(Answers answers)
{
    QMutexLocker lock(&m_mutex);
    m_answers = std::move(answers);
}

void FakeDesktopServices::releaseLoginManagerAnswers()
{
    QList<QDBusMessage> held;
    {
        QMutexLocker lock(&m_mutex);
        // Taken out under the lock and sent outside it. Calls that come later are still held until
        // setLoginManagerAnswers() says otherwise.
        held.swap(m_heldAnswers);
    }
    for (const QDBusMessage &reply : std::as_const(held))
        m_bus.send(reply);
}

int FakeDesktopServices::loginManagerAnswersHeld() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_heldAnswers.size());
}

// Announces nothing, unlike the two setters below: a client learns the new state only by reading
// the property.
void FakeDesktopServices::setSessionState(const QString &state)
{
    QMutexLocker lock(&m_mutex);
    m_state = state;
}

void FakeDesktopServices::setLockedHint(bool locked)
{
    {
        // Stored before the signal is sent, so a client that reads the property on hearing it gets
        // the new value.
        QMutexLocker lock(&m_mutex);
        m_lockedHint = locked;
    }
    emitOwn(sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
            {login1Session, QVariantMap{{QStringLiteral("LockedHint"), locked}}, QStringList()});
}

void FakeDesktopServices::setSessionActive(bool active)
{
    {
        QMutexLocker lock(&m_mutex);
        m_active = active;
    }
    emitOwn(sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
            {login1Session, QVariantMap{{QStringLiteral("Active"), active}}, QStringList()});
}

// Only the signal goes out; LockedHint stays as it is until the test calls setLockedHint(), as the
// program under test may expect a delay between the two.
void FakeDesktopServices::requestLock()
{
    emitOwn(sessionPath, login1Session, QStringLiteral("Lock"), {});
}

void FakeDesktopServices::requestUnlock()
{
    emitOwn(sessionPath, login1Session, QStringLiteral("Unlock"), {});
}

void FakeDesktopServices::setScreenSaverActive(bool active)
{
    emitOwn(screenSaverPath, QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), {active});
}

void FakeDesktopServices::prepareForShutdown(bool starting)
{
    emitOwn(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("PrepareForShutdown"), {starting});
}

int FakeDesktopServices::inhibitorsHeld() const
{
    QMutexLocker lock(&m_mutex);
    return m_inhibitorsHeld;
}

// Never goes down: after two locks taken and one released this gives 2 and inhibitorsHeld() gives
// 1.
int FakeDesktopServices::inhibitorsTaken() const
{
    QMutexLocker lock(&m_mutex);
    return m_inhibitorsTaken;
}

void FakeDesktopServices::onInhibitorReleased(std::function<void()> action)
{
    QMutexLocker lock(&m_mutex);
    m_onReleased = std::move(action);
}

// The result tells that the message was queued for sending, not that anyone received it.
bool FakeDesktopServices::emitSignal(QDBusConnection &sender, const QString &path, const QString &interface,
                                     const QString &name, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
    message.setArguments(arguments);
    return sender.send(message);
}

void FakeDesktopServices::emitOwn(const QString &path, const QString &interface, const QString &name,
                                  const QVariantList &arguments)
{
    emitSignal(m_bus, path, interface, name, arguments);
}

#include "FakeDesktopServices.moc"
