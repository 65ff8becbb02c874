/*
 * Turns desktop notifications into device events and reports how the application ends. After
 * start(), lock, screen saver and session notifications all lead to onLock or onUnlock, which keep
 * one flag, m_locked, and send an event only when it changes. A power-off notification merely sets
 * m_poweringOff, which reportTermination reads later to tell a shutdown from a quit. Everything
 * outside comes in through PresenceEnvironment, so the logic also works with the inert defaults.
 */
#include "protection/PresenceReporter.h"

#include "core/AppState.h"
#include "core/NetworkService.h"
#include "platform/DesktopPresence.h"
#include "platform/Diagnostics.h"
#include "platform/NotificationCenter.h"

namespace {

void log(const QString &text)
{
    Diagnostics::line(QStringLiteral("[PresenceReporter] ") + text);
}

// The termination report holds the quit for at most this long.
constexpr double terminationTimeoutSeconds = 2.0;

// A function-local static exists from its first use, so wireLoginStart can fill it before shared()
// has built the reporter.
std::function<bool()> &loginStartSource()
{
    static std::function<bool()> source;
    return source;
}

} // namespace

PresenceReporter::PresenceReporter(PresenceEnvironment environment, QObject *parent)
    : QObject(parent)
    , m_environment(std::move(environment))
{
    // Missing centres are replaced by private ones, so start() and stop() can use both pointers
    // without a null test. The m_own pointers stay null for centres passed in, which the
    // destructor therefore does not delete.
    if (!m_environment.distributedCenter)
        m_environment.distributedCenter = m_ownDistributed = new NotificationCenter;
    if (!m_environment.workspaceCenter)
        m_environment.workspaceCenter = m_ownWorkspace = new NotificationCenter;
}

PresenceReporter::~PresenceReporter()
{
    // Must precede the deletes, because it removes the observers from those same centres.
    stop();
    delete m_ownDistributed;
    delete m_ownWorkspace;
}

PresenceReporter &PresenceReporter::shared()
{
    static PresenceReporter *instance = nullptr;
    if (!instance) {
        DesktopPresence::shared(); // the D-Bus signals start reaching the centres
        PresenceEnvironment environment;
        environment.distributedCenter = &DesktopPresence::distributedCenter();
        environment.workspaceCenter = &DesktopPresence::workspaceCenter();
        environment.idleSeconds = [] { return DesktopPresence::shared().idleSeconds(); };
        // Static because the environment keeps only a pointer to it, which has to outlive this
        // call.
        static NetworkEventSender events(NetworkService::shared());
        environment.events = &events;
        environment.deviceId = [] { return AppState::shared().deviceID(); };
        // Looks the source up at each call, so later wiring still takes effect; while unwired it
        // answers false.
        environment.startedAtLogin = [] { return loginStartSource() && loginStartSource()(); };
        instance = new PresenceReporter(std::move(environment));
    }
    return *instance;
}

void PresenceReporter::wireLoginStart(std::function<bool()> startedAtLogin)
{
    loginStartSource() = std::move(startedAtLogin);
}

bool PresenceReporter::isLoginStartWired()
{
    return bool(loginStartSource());
}

void PresenceReporter::start()
{
    // A second call would register every handler again.
    if (m_started)
        return;
    m_started = true;
    using namespace PresenceNotifications;
    NotificationCenter &distributed = *m_environment.distributedCenter;
    NotificationCenter &workspace = *m_environment.workspaceCenter;
    distributed.addObserver(screenIsLocked, this, [this] { onLock(); });
    distributed.addObserver(screenIsUnlocked, this, [this] { onUnlock(); });
    distributed.addObserver(screensaverDidStart, this, [this] { onLock(); });
    distributed.addObserver(screensaverDidStop, this, [this] { onUnlock(); });
    workspace.addObserver(sessionDidResignActive, this, [this] { onLock(); });
    workspace.addObserver(sessionDidBecomeActive, this, [this] { onUnlock(); });
    workspace.addObserver(willPowerOff, this, [this] { onPowerOff(); });
    log(QStringLiteral("started"));
}

void PresenceReporter::stop()
{
    if (!m_started)
        return;
    m_started = false;
    m_environment.distributedCenter->removeObserver(this);
    m_environment.workspaceCenter->removeObserver(this);
    log(QStringLiteral("stopped"));
}

void PresenceReporter::onLock()
{
    // The sources overlap: when the screen saver starts and the screen then locks, the first sends
    // screen_off and the second stops here.
    if (m_locked)
        return;
    m_locked = true;
    sendScreenEvent(QStringLiteral("screen_off"));
}

void PresenceReporter::onUnlock()
{
    if (!m_locked)
        return;
    m_locked = false;
    sendScreenEvent(QStringLiteral("screen_unlocked"));
}

void PresenceReporter::onPowerOff()
{
    m_poweringOff = true;
}

void PresenceReporter::sendScreenEvent(const QString &event)
{
    const QString deviceId = m_environment.deviceId();
    // With no device id there is nobody to report for. m_locked has already changed by then, so
    // currentScreenState stays correct.
    if (deviceId.isEmpty())
        return;
    m_environment.events->sendEvent(deviceId, event, std::nullopt);
}

void PresenceReporter::reportTermination()
{
    const QString deviceId = m_environment.deviceId();
    if (deviceId.isEmpty())
        return;
    // Power-off is tested first and is reported even for a process started at login; such a
    // process sends nothing on an ordinary quit. Both reports use the blocking call, since the
    // process is about to end.
    if (m_poweringOff) {
        m_environment.events->sendEventSync(deviceId, QStringLiteral("shutdown"), QStringLiteral("power_off"),
                                            terminationTimeoutSeconds);
        return;
    }
    if (!m_environment.startedAtLogin())
        m_environment.events->sendEventSync(deviceId, QStringLiteral("protection_off"), QStringLiteral("app_quit"),
                                            terminationTimeoutSeconds);
}

QString PresenceReporter::currentScreenState()
{
    // A lock outweighs recent input. Otherwise 299 idle seconds give "on" and exactly 300 give
    // "off"; an unreadable idle time counts as 0 and so as "on".
    if (m_locked)
        return QStringLiteral("off");
    return idleSeconds() < idleThreshold ? QStringLiteral("on") : QStringLiteral("off");
}
