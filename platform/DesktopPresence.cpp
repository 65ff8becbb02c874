#include "DesktopPresence.h"

#include "Diagnostics.h"
#include "NotificationCenter.h"
#include "shared/LogText.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>

#include <unistd.h>

namespace {

const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
const QString login1Session = QStringLiteral("org.freedesktop.login1.Session");
const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

const QString logTag = QStringLiteral("[PresenceReporter] ");

void logOnce(bool &logged, const QString &text)
{
    if (logged)
        return;
    logged = true;
    Diagnostics::line(logTag + text);
}

QString failure(const QDBusError &error)
{
    return QStringLiteral(" (") + LogText::peer(error.name()) + QStringLiteral(": ") + LogText::peer(error.message())
        + QStringLiteral(")");
}

QDBusMessage managerCall(const QString &method)
{
    return QDBusMessage::createMethodCall(login1Service, login1Path, login1Manager, method);
}

} // namespace

DesktopPresence::DesktopPresence(NotificationCenter &distributed, NotificationCenter &workspace,
                                 QDBusConnection sessionBus, QDBusConnection systemBus, QObject *parent,
                                 Timeouts timeouts)
    : QObject(parent)
    , m_distributed(distributed)
    , m_workspace(workspace)
    , m_sessionBus(sessionBus)
    , m_systemBus(systemBus)
    , m_timeouts(timeouts)
{
    m_stopBound.setSingleShot(true);
    connect(&m_stopBound, &QTimer::timeout, this, [this] {
        // The answer may be in, its event still queued behind this one.
        takeSession();
        decideStops();
    });
    // Naming the service and its object makes the connection deliver only what the name's current
    // owner sends from that object; anyone else on the bus may send the same signal.
    if (sessionBus.isConnected()) {
        sessionBus.connect(screenSaverService, screenSaverPath, screenSaverService, QStringLiteral("ActiveChanged"),
                           this, SLOT(screenSaverActiveChanged(bool)));
        // Whoever needs the idle time takes the last reading, so that a monitor that is slow to
        // answer, or never does, cannot hold the program's thread.
        m_idleRefresh.setInterval(m_timeouts.idleRefreshMs);
        connect(&m_idleRefresh, &QTimer::timeout, this, &DesktopPresence::askIdleTime);
        m_idleRefresh.start();
        askIdleTime();
    }
    if (!systemBus.isConnected())
        return;
    systemBus.connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForShutdown"), this,
                      SLOT(prepareForShutdown(bool)));
    askForShutdownDelay();
    askForSession();
}

// The login manager waits for the descriptor to close (or for its own bound) before it powers off.
void DesktopPresence::askForShutdownDelay()
{
    QDBusMessage call = managerCall(QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << QCoreApplication::applicationName()
         << QStringLiteral("Telling the family service that the computer powers off") << QStringLiteral("delay");
    auto *watcher = new QDBusPendingCallWatcher(m_systemBus.asyncCall(call, m_timeouts.answerMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (reply.isValid() && reply.value().isValid()) {
            m_shutdownDelay = reply.value();
            return;
        }
        Diagnostics::line(logTag + QStringLiteral("The login manager's Inhibit failed") + failure(reply.error())
                          + QStringLiteral(": a power-off may end the program before it is reported"));
    });
}

void DesktopPresence::askForSession()
{
    QDBusMessage call = managerCall(QStringLiteral("GetSessionByPID"));
    call << quint32(::getpid());
    m_sessionLookup = new QDBusPendingCallWatcher(m_systemBus.asyncCall(call, m_timeouts.answerMs), this);
    connect(m_sessionLookup, &QDBusPendingCallWatcher::finished, this, &DesktopPresence::takeSession);
}

// The answer reaches the program on the bus's own thread; a stop that is waiting for it takes it
// from there rather than after whatever the loop has queued before its event.
void DesktopPresence::takeSession()
{
    if (!m_sessionLookup || !m_sessionLookup->isFinished())
        return;
    QDBusPendingCallWatcher *lookup = std::exchange(m_sessionLookup, nullptr);
    lookup->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *lookup;
    if (!reply.isValid() || reply.value().path().isEmpty()) {
        Diagnostics::line(logTag + QStringLiteral("The login manager's GetSessionByPID failed") + failure(reply.error())
                          + QStringLiteral(": locks are not followed, and a logout counts as a quit"));
    } else {
        m_sessionPath = reply.value().path();
        m_systemBus.connect(login1Service, m_sessionPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                            this, SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    }
    decideStops();
}

NotificationCenter &DesktopPresence::distributedCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter &DesktopPresence::workspaceCenter()
{
    static NotificationCenter center;
    return center;
}

DesktopPresence &DesktopPresence::shared()
{
    static DesktopPresence *instance = new DesktopPresence(distributedCenter(), workspaceCenter(),
                                                           QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    return *instance;
}

// A reading ages only until the next one is due, and no further while that ask waits for its answer:
// a monitor gone silent must not carry the idle time on past the threshold while the child may be
// back at the machine.
double DesktopPresence::idleSeconds() const
{
    if (!m_idleReading)
        return 0.0;
    const qint64 ageMs = std::min(m_idleReadAt.elapsed(), qint64(m_idleRefresh.interval()));
    return *m_idleReading + double(ageMs) / 1000.0;
}

// The idle monitor of GNOME's compositor answers in milliseconds; where there is none, the screen
// saver's answer in seconds is taken.
void DesktopPresence::askIdleTime()
{
    if (m_idleAsked)
        return;
    m_idleAsked = true;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    auto *watcher = new QDBusPendingCallWatcher(m_sessionBus.asyncCall(call, m_timeouts.idleAnswerMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<quint64> milliseconds = *watcher;
        if (milliseconds.isValid())
            takeIdleReading(double(milliseconds.value()) / 1000.0);
        else
            askScreenSaverIdleTime(milliseconds.error());
    });
}

void DesktopPresence::askScreenSaverIdleTime(const QDBusError &monitorError)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService,
                                                             QStringLiteral("GetSessionIdleTime"));
    auto *watcher = new QDBusPendingCallWatcher(m_sessionBus.asyncCall(call, m_timeouts.idleAnswerMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, monitorError] {
        watcher->deleteLater();
        const QDBusPendingReply<quint32> seconds = *watcher;
        if (seconds.isValid()) {
            takeIdleReading(double(seconds.value()));
            return;
        }
        logOnce(m_idleFailureLogged, QStringLiteral("The session's idle time could not be read") + failure(monitorError)
                                         + failure(seconds.error())
                                         + QStringLiteral(": the screen counts as on while it is not locked"));
        takeIdleReading(std::nullopt);
    });
}

void DesktopPresence::takeIdleReading(std::optional<double> seconds)
{
    m_idleAsked = false;
    m_idleReading = seconds;
    m_idleReadAt.start();
}

void DesktopPresence::stopRequested(QObject *context, std::function<void()> decided)
{
    m_stopsWaiting.emplace_back(context, std::move(decided));
    takeSession();
    if (m_sessionLookup) {
        // A logout right after login: the stop waits for the session, up to its first bound.
        if (!m_stopBound.isActive())
            m_stopBound.start(m_timeouts.stopMs);
        return;
    }
    decideStops();
}

void DesktopPresence::decideStops()
{
    if (m_stopsWaiting.empty())
        return;
    m_stopBound.stop();
    if (sessionIsClosing())
        m_workspace.post(PresenceNotifications::willPowerOff);
    for (auto &[context, decided] : std::exchange(m_stopsWaiting, {})) {
        if (context)
            decided();
    }
}

bool DesktopPresence::sessionIsClosing()
{
    if (m_sessionPath.isEmpty()) {
        if (m_sessionLookup) {
            logOnce(m_pendingSessionLogged, QStringLiteral("The login manager has not answered GetSessionByPID yet: ")
                                                + QStringLiteral("the stop counts as a quit"));
        }
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, m_sessionPath, propertiesInterface,
                                                       QStringLiteral("Get"));
    call << login1Session << QStringLiteral("State");
    const QDBusReply<QDBusVariant> reply = m_systemBus.call(call, QDBus::Block, m_timeouts.stopMs);
    if (!reply.isValid()) {
        logOnce(m_sessionStateFailureLogged, QStringLiteral("The session's State could not be read")
                                                 + failure(reply.error())
                                                 + QStringLiteral(": the stop counts as a quit"));
        return false;
    }
    return reply.value().variant().toString() == QLatin1String("closing");
}

void DesktopPresence::screenSaverActiveChanged(bool active)
{
    m_distributed.post(active ? PresenceNotifications::screensaverDidStart : PresenceNotifications::screensaverDidStop);
}

void DesktopPresence::sessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                               const QStringList &)
{
    if (interface != login1Session)
        return;
    using namespace PresenceNotifications;
    const auto locked = changed.constFind(QStringLiteral("LockedHint"));
    if (locked != changed.constEnd())
        m_distributed.post(locked->toBool() ? screenIsLocked : screenIsUnlocked);
    const auto active = changed.constFind(QStringLiteral("Active"));
    if (active != changed.constEnd())
        m_workspace.post(active->toBool() ? sessionDidBecomeActive : sessionDidResignActive);
}

void DesktopPresence::prepareForShutdown(bool starting)
{
    if (!starting)
        return;
    m_workspace.post(PresenceNotifications::willPowerOff);
    Q_EMIT poweringOff();
}
