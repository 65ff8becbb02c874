/*
 * Brings the helper daemon and the system DNS setting in line with the current DoH endpoint, and
 * turns the helper's answers into published status. A sync is a chain: host names are resolved on
 * the utility queue, finishHelperSync() sends the addresses from the main thread, and success
 * leads to enableHelperProtection() and on to refreshHelperStatus(). The status feeds
 * reportProtectionTransitionIfNeeded(), whose remembered value also answers
 * currentProtectionHint(). Callbacks that use this object hold a QPointer, since an answer can
 * arrive after it is gone.
 */
#include "protection/BackgroundService.h"

#include "core/AppState.h"
#include "platform/Diagnostics.h"
#include "platform/MainQueue.h"
#include "platform/Timers.h"
#include "protection/DNSSettingsManager.h"
#include "protection/EndpointText.h"
#include "shared/LogText.h"

#include <QFileInfo>
#include <QPointer>

namespace {

void log(const QString &text)
{
    Diagnostics::line(QStringLiteral("BackgroundService: ") + text);
}

QString onOff(bool value)
{
    return value ? QStringLiteral("on") : QStringLiteral("off");
}

QString trueFalse(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// ["a", "b"]
QString listText(const QStringList &items)
{
    QStringList quoted;
    for (const QString &item : items)
        quoted.append(QLatin1Char('"') + item + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

bool socketFileExists(const QString &path)
{
    // An existing file shows only that the socket was created, not that a daemon answers on it.
    return !path.isEmpty() && QFileInfo::exists(path);
}

} // namespace

void BackgroundService::syncSettingsWithHelper()
{
    if (!isEnrolled()) {
        log(QStringLiteral("Cannot sync - device not enrolled"));
        return;
    }
    const QString endpoint = m_appState->dohEndpoint();
    QStringList hosts;
    if (const QString host = EndpointText::host(endpoint); !host.isEmpty())
        hosts.append(host);
    // With endpoint host "a" and base host "b" the list is a, b; when both are "a" it holds one
    // entry, so no name is resolved twice.
    if (const QString host = EndpointText::host(m_appState->dohBaseUrl()); !host.isEmpty() && !hosts.contains(host))
        hosts.append(host);
    if (hosts.isEmpty()) {
        log(QStringLiteral("No DNS servers to sync"));
        return;
    }
    // One resolution at a time: a call made during it is dropped, not queued. If the endpoint
    // changed meanwhile, finishHelperSync() discards the result.
    if (m_isResolvingHelperDNS)
        return;
    m_isResolvingHelperDNS = true;
    QPointer<BackgroundService> self(this);
    // The worker gets its own copies of the resolver, endpoint and hosts, so it reads no member of
    // this object off the main thread.
    UtilityQueue::async([self, resolve = m_links.resolve, endpoint, hosts] {
        const QStringList addresses = resolve(hosts);
        MainQueue::async(
            [self, endpoint, hosts, addresses] {
                if (self)
                    self->finishHelperSync(endpoint, hosts, addresses);
            },
            self.data());
    });
}

void BackgroundService::finishHelperSync(const QString &endpoint, const QStringList &hosts, const QStringList &addresses)
{
    // Cleared ahead of every return below; left set, it would block all later syncs.
    m_isResolvingHelperDNS = false;
    if (!m_appState)
        return;
    // The endpoint moved on meanwhile: the next helper tick synchronises the new one.
    if (m_appState->dohEndpoint() != endpoint)
        return;
    // m_lastSyncedDoHEndpoint is left as it was, so a later helper tick still sees a changed
    // endpoint and tries again.
    if (addresses.isEmpty()) {
        log(QStringLiteral("Could not resolve ") + LogText::peer(listText(hosts)) + QStringLiteral(" \u2014 helper not re-synced"));
        return;
    }
    log(QStringLiteral("Syncing settings with helper: ") + LogText::peer(listText(hosts)) + QStringLiteral(" -> ") +
        LogText::peer(listText(addresses)));
    m_lastSyncedDoHEndpoint = endpoint;
    const HelperDNSSettings settings{addresses, addresses, endpoint, true, true};
    QPointer<BackgroundService> self(this);
    m_links.helper->updateSettings(settings, [self](const HelperOutcome<HelperDone> &outcome) {
        if (!self)
            return;
        if (!outcome) {
            log(QStringLiteral("Failed to sync settings: ") + LogText::peer(outcome.error().description()));
            return;
        }
        log(QStringLiteral("Settings synced with helper"));
        // Enabling waits for this answer, so the helper has accepted the addresses before its
        // protection is turned on.
        self->enableHelperProtection();
    });
}

void BackgroundService::enableHelperProtection()
{
    QPointer<BackgroundService> self(this);
    m_links.helper->enableProtection([self](const HelperOutcome<HelperDone> &outcome) {
        if (!self)
            return;
        if (!outcome) {
            log(QStringLiteral("Failed to enable protection: ") + LogText::peer(outcome.error().description()));
            return;
        }
        log(QStringLiteral("Helper protection enabled"));
        // The flags are not set from this success; they are published from what the helper then
        // reports about itself.
        self->refreshHelperStatus();
    });
}

void BackgroundService::resyncHelperIfEndpointChanged()
{
    if (!isEnrolled())
        return;
    const QString endpoint = m_appState->dohEndpoint();
    // The last synced endpoint starts out empty, so the first non-empty one counts as changed.
    // Without a socket file nothing is attempted, and the comparison is made again at the next
    // tick.
    if (endpoint.isEmpty() || endpoint == m_lastSyncedDoHEndpoint || !socketFileExists(m_links.helper->socketPath()))
        return;
    log(QStringLiteral("DoH endpoint changed, re-syncing helper"));
    syncSettingsWithHelper();
}

void BackgroundService::refreshHelperStatus()
{
    const bool socketExists = socketFileExists(m_links.helper->socketPath());
    // Provisional when the file exists: the daemon's own answer replaces it below.
    setIsHelperRunning(socketExists);
    if (!socketExists) {
        // With no socket there is nobody to ask, so the flags are cleared instead of keeping the
        // last answer. A helper that disappears after reporting protection therefore counts as a
        // change to unprotected.
        setIsHelperProtectionEnabled(false);
        setHelperDNSEnforcementActive(false);
        setHelperFirewallActive(false);
        setHelperIssues({QStringLiteral("Helper daemon not running")});
        reportProtectionTransitionIfNeeded(false);
        return;
    }
    QPointer<BackgroundService> self(this);
    m_links.helper->getStatus([self](const HelperOutcome<HelperStatus> &outcome) {
        if (!self)
            return;
        if (!outcome) {
            const QString description = outcome.error().description();
            log(QStringLiteral("Failed to get helper status: ") + LogText::peer(description));
            // A failed query replaces only the issues. The other helper flags keep their values
            // and no transition is reported, because the protection state is unknown rather than
            // off.
            self->setHelperIssues({description});
            return;
        }
        const HelperStatus &status = outcome.value();
        self->setIsHelperRunning(status.isRunning);
        self->setIsHelperProtectionEnabled(status.isProtectionEnabled);
        self->setHelperDNSEnforcementActive(status.isDNSEnforcementActive);
        self->setHelperFirewallActive(status.isFirewallActive);
        self->setHelperIssues(status.dnsIssues + status.firewallIssues);
        log(QStringLiteral("Helper status - Protection: ") + trueFalse(status.isProtectionEnabled) +
            QStringLiteral(", DNS: ") + trueFalse(status.isDNSEnforcementActive) + QStringLiteral(", Firewall: ") +
            trueFalse(status.isFirewallActive));
        // Both must hold: protection on with DNS enforcement off counts as unprotected. The
        // firewall has no part in it, as in isFullyProtected().
        self->reportProtectionTransitionIfNeeded(status.isProtectionEnabled && status.isDNSEnforcementActive);
    });
}

// Sends an event only when the state flips. The first value is a baseline and sends nothing: true,
// true, false, false, true gives protection_off at the third call and protection_on at the fifth.
void BackgroundService::reportProtectionTransitionIfNeeded(bool protectedNow)
{
    const QString deviceId = m_appState ? m_appState->deviceID() : m_links.sharedDeviceId();
    // Returns before anything is remembered. Once there is a baseline, a change seen without a
    // device id is thus still reported by a later call that has one, if it still holds.
    if (deviceId.isEmpty())
        return;
    if (!m_lastProtectedReported) {
        m_lastProtectedReported = protectedNow;
        return;
    }
    if (*m_lastProtectedReported == protectedNow)
        return;
    const bool wasProtected = *m_lastProtectedReported;
    m_lastProtectedReported = protectedNow;
    const QString event = protectedNow ? QStringLiteral("protection_on") : QStringLiteral("protection_off");
    const QString reason = protectedNow ? QStringLiteral("protection_restored") : QStringLiteral("protection_disabled");
    log(QStringLiteral("protection ") + onOff(wasProtected) + QStringLiteral(" -> ") + onOff(protectedNow) +
        QStringLiteral(", sending ") + event);
    m_links.events->sendEvent(deviceId, event, reason);
}

ProtectionHint BackgroundService::currentProtectionHint() const
{
    // Until a first value is recorded the hint keeps its defaults, so an unknown state is not
    // given as "down".
    if (!m_lastProtectedReported)
        return {};
    return *m_lastProtectedReported ? ProtectionHint{QStringLiteral("up"), true} : ProtectionHint{QStringLiteral("down"), false};
}

void BackgroundService::configureSystemDNS()
{
    if (!isEnrolled()) {
        log(QStringLiteral("Cannot configure system DNS - device not enrolled"));
        return;
    }
    const QString endpoint = m_appState->dohEndpoint();
    if (endpoint.isEmpty()) {
        log(QStringLiteral("Cannot configure system DNS - no DoH endpoint"));
        return;
    }
    log(QStringLiteral("Configuring system DNS with endpoint: ") +
        LogText::peer(EndpointText::schemeAndHost(endpoint)));
    QPointer<BackgroundService> self(this);
    m_links.dnsSettings->configureDNS(endpoint, [self](const std::optional<DNSSettingsError> &error) {
        if (!self)
            return;
        if (error) {
            log(QStringLiteral("Failed to configure system DNS: ") + LogText::peer(error->description()));
            return;
        }
        log(QStringLiteral("System DNS configured successfully"));
        // Reads the setting back, so the published flags come from the loaded configuration and
        // not from the request.
        self->refreshDNSExtensionStatus();
    });
}

void BackgroundService::refreshDNSExtensionStatus()
{
    SystemDNSSettingsControl *manager = m_links.dnsSettings;
    // The delayed lambda keeps this raw pointer, so the object behind the link must outlive the
    // 0.3 s wait.
    manager->loadCurrentConfiguration();
    // The copy is taken 0.3 s later whether or not the reload has finished; a slower one shows at
    // the next refresh.
    m_timers.scheduleOnce(0.3, this, [this, manager] {
        setIsDNSExtensionConfigured(manager->isConfigured());
        setIsDNSExtensionEnabled(manager->isEnabled());
    });
}

void BackgroundService::reapplySystemDNSIfNeeded()
{
    // Returns without a log line, unlike configureSystemDNS(), because this runs on every
    // verification tick.
    if (!isEnrolled() || m_appState->dohEndpoint().isEmpty())
        return;
    // The callback captures nothing, so it needs no check that this object still exists. A success
    // publishes nothing here; the helper tick's refresh picks up the new state.
    m_links.dnsSettings->reapplyConfigurationIfNeeded(m_appState->dohEndpoint(),
                                                      [](const std::optional<DNSSettingsError> &error) {
                                                          if (error)
                                                              log(QStringLiteral("Failed to reapply system DNS: ") +
                                                                  LogText::peer(error->description()));
                                                      });
}
