/*
 * Drives the periodic protection work from three repeating timers and defines the setters that
 * publish its state. startServices() stores the application state, starts the timers, the presence
 * reporter and the notice feed, then schedules a first round of work; stopServices() ends the
 * timers and both services. Check-in and verification ticks test isEnrolled() and then work
 * through the stored state, while the helper tick calls methods that make their own checks. The
 * helper and DNS methods called from here are in BackgroundServiceSync.cpp and share the same
 * fields.
 */
#include "protection/BackgroundService.h"

#include "core/AppState.h"
#include "core/NetworkService.h"
#include "notices/BlockNoticeFeed.h"
#include "platform/Diagnostics.h"
#include "platform/Published.h"
#include "platform/Timers.h"
#include "protection/DNSSettingsManager.h"
#include "protection/PresenceReporter.h"

namespace {

void log(const QString &text)
{
    Diagnostics::line(QStringLiteral("BackgroundService: ") + text);
}

QString seconds(double interval)
{
    return QString::number(qRound(interval));
}

} // namespace

BackgroundService::BackgroundService(TimerFactory &timers, PresenceControl &presence, NoticeFeedControl &noticeFeed,
                                     ProtectionLinks links, QObject *parent)
    : QObject(parent)
    , m_timers(timers)
    , m_presence(presence)
    , m_noticeFeed(noticeFeed)
    , m_links(std::move(links))
{
}

BackgroundService::~BackgroundService() = default;

BackgroundService &BackgroundService::shared()
{
    // Static because the links keep only its address. The service itself sits behind a plain
    // pointer, so its destructor does not run at exit.
    static NetworkEventSender events(NetworkService::shared());
    static BackgroundService *instance = new BackgroundService(
        TimerFactory::production(), PresenceReporter::shared(), BlockNoticeFeed::shared(),
        ProtectionLinks{&HelperClient::shared(), &DNSSettingsManager::shared(), &events, HelperDNSAddresses::resolve,
                        [] { return AppState::shared().deviceID(); }});
    return *instance;
}

bool BackgroundService::isFullyProtected() const
{
    // Each of these three has a setter that also emits isFullyProtectedChanged; a further term
    // here needs the same in its setter.
    return m_isHelperRunning && m_isHelperProtectionEnabled && m_helperDNSEnforcementActive;
}

bool BackgroundService::isEnrolled() const
{
    // The QPointer turns null when the state is destroyed, so callers may dereference m_appState
    // right after a true result.
    return m_appState && m_appState->isEnrolled();
}

void BackgroundService::startServices(AppState &appState)
{
    // A second call while running changes nothing, not even the stored state; another AppState
    // takes effect only after stopServices().
    if (m_isRunning) {
        log(QStringLiteral("Services already running"));
        return;
    }
    m_appState = &appState;
    setIsRunning(true);
    log(QStringLiteral("Starting background services"));
    log(QStringLiteral("  - Checkin interval: %1s").arg(seconds(checkinInterval)));
    log(QStringLiteral("  - DoH verification interval: %1s").arg(seconds(dohVerificationInterval)));
    log(QStringLiteral("  - Helper sync interval: %1s").arg(seconds(helperSyncInterval)));
    startCheckinTimer();
    startDoHVerificationTimer();
    startHelperSyncTimer();
    m_presence.start();
    m_noticeFeed.start();
    performInitialTasks();
}

void BackgroundService::stopServices()
{
    log(QStringLiteral("Stopping all services"));
    m_presence.stop();
    m_noticeFeed.stop();
    // Pointers to the fields let the loop reset the members themselves. A timer that was not
    // started is null and skipped, so stopping twice does no harm.
    for (std::shared_ptr<RepeatingTimer> *timer : {&m_checkinTimer, &m_dohVerificationTimer, &m_helperSyncTimer}) {
        if (*timer)
            (*timer)->invalidate();
        timer->reset();
    }
    setIsRunning(false);
    setCheckinCount(0);
    setDohVerificationCount(0);
}

void BackgroundService::performImmediateCheckin()
{
    // performCheckin() makes the same test silently; here a refused request leaves a log line. The
    // timer's schedule is not moved by an immediate run.
    if (!isEnrolled()) {
        log(QStringLiteral("Cannot checkin - device not enrolled"));
        return;
    }
    performCheckin();
}

void BackgroundService::performImmediateDoHVerification()
{
    if (!isEnrolled()) {
        log(QStringLiteral("Cannot verify DoH - device not enrolled"));
        return;
    }
    performDoHVerification();
}

void BackgroundService::performInitialTasks()
{
    // Enrolment is judged at the start only: a device enrolled later gets nothing from here and is
    // picked up by the timer ticks.
    if (!isEnrolled()) {
        log(QStringLiteral("Device not enrolled, skipping initial tasks"));
        return;
    }
    // Without this the first check-in would wait for the 60 s timer. performCheckin() tests
    // enrolment again, since it can end during the delay.
    m_timers.scheduleOnce(1.0, this, [this] {
        performCheckin();
        refreshHelperStatus();
    });
    // The sync, when it succeeds, ends in another status refresh, so the flags published after the
    // first second are brought up to date.
    m_timers.scheduleOnce(2.0, this, [this] {
        performDoHVerification();
        syncSettingsWithHelper();
        configureSystemDNS();
    });
}

// Shared by the three start methods: `field` is the member that owns the timer, `tick` the method
// it runs. `lineStart` is completed with the interval, so "Checkin timer started (" and 60 give
// "Checkin timer started (60s interval)".
void BackgroundService::startTimer(std::shared_ptr<RepeatingTimer> &field, double interval,
                                   void (BackgroundService::*tick)(), const QString &lineStart)
{
    // Stops a timer still in the field before it is replaced, so that two never drive the same
    // tick.
    if (field)
        field->invalidate();
    // The factory's timers hold this object weakly and fire on the main run loop, also while a menu
    // is open.
    field = m_timers.scheduleRepeating(interval, this, [this, tick] { (this->*tick)(); });
    log(lineStart + seconds(interval) + QStringLiteral("s interval)"));
}

void BackgroundService::startCheckinTimer()
{
    startTimer(m_checkinTimer, checkinInterval, &BackgroundService::performCheckin,
               QStringLiteral("Checkin timer started ("));
}

void BackgroundService::performCheckin()
{
    if (!isEnrolled())
        return;
    // Raised before the work, so the log shows this run's own number, starting at #1. It counts
    // attempts, whatever their outcome.
    setCheckinCount(m_checkinCount + 1);
    log(QStringLiteral("Performing checkin #%1").arg(m_checkinCount));
    m_appState->performCheckin();
}

void BackgroundService::startDoHVerificationTimer()
{
    startTimer(m_dohVerificationTimer, dohVerificationInterval, &BackgroundService::performDoHVerification,
               QStringLiteral("DoH verification timer started ("));
}

void BackgroundService::performDoHVerification()
{
    if (!isEnrolled())
        return;
    setDohVerificationCount(m_dohVerificationCount + 1);
    log(QStringLiteral("Performing DoH verification #%1").arg(m_dohVerificationCount));
    m_appState->verifyDoHSettings();
    reapplySystemDNSIfNeeded();
}

void BackgroundService::startHelperSyncTimer()
{
    startTimer(m_helperSyncTimer, helperSyncInterval, &BackgroundService::performHelperSync,
               QStringLiteral("Helper sync timer started ("));
}

void BackgroundService::performHelperSync()
{
    // The re-sync only starts here and finishes later, so the status asked for next may still
    // describe the old settings; the sync chain refreshes it again at its end. Neither status
    // refresh needs an enrolled device.
    resyncHelperIfEndpointChanged();
    refreshHelperStatus();
    refreshDNSExtensionStatus();
}

// Published fields are assigned through these setters, also inside the class; a direct write would
// leave observers without a signal.
VELQUIST_PUBLISHED_SETTER(BackgroundService, setIsRunning, m_isRunning, isRunningChanged, bool)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setCheckinCount, m_checkinCount, checkinCountChanged, int)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setDohVerificationCount, m_dohVerificationCount,
                          dohVerificationCountChanged, int)
// The three parts of full protection also tell observers of the derived flag.
VELQUIST_PUBLISHED_SETTER(BackgroundService, setIsHelperRunning, m_isHelperRunning, isHelperRunningChanged, bool,
                          Q_EMIT isFullyProtectedChanged();)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setIsHelperProtectionEnabled, m_isHelperProtectionEnabled,
                          isHelperProtectionEnabledChanged, bool,
                          Q_EMIT isFullyProtectedChanged();)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setHelperDNSEnforcementActive, m_helperDNSEnforcementActive,
                          helperDNSEnforcementActiveChanged, bool,
                          Q_EMIT isFullyProtectedChanged();)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setHelperFirewallActive, m_helperFirewallActive,
                          helperFirewallActiveChanged, bool)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setHelperIssues, m_helperIssues, helperIssuesChanged, const QStringList &)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setIsDNSExtensionConfigured, m_isDNSExtensionConfigured,
                          isDNSExtensionConfiguredChanged, bool)
VELQUIST_PUBLISHED_SETTER(BackgroundService, setIsDNSExtensionEnabled, m_isDNSExtensionEnabled,
                          isDNSExtensionEnabledChanged, bool)

