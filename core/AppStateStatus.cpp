/*
 * Runs the heartbeat, fetches the device status and checks the DNS settings, each through a
 * request answered in a completion. The heartbeat's completion only logs, while the other two
 * write published fields if the state still exists. Without a device ID no heartbeat or status
 * request is sent, but the DNS check still runs.
 */
#include "core/AppState.h"

#include "core/NetworkService.h"
#include "platform/Diagnostics.h"
#include "platform/Timers.h"
#include "shared/LogText.h"

#include <QPointer>

namespace {

const QString manualConfigurationWarning =
    QStringLiteral("DNS protection requires manual configuration. See instructions below.");

} // namespace

void AppState::startHeartbeat()
{
    // Ends an earlier timer first, so a repeated start does not leave two of them sending.
    stopHeartbeat();
    m_heartbeatTimer = m_timers.scheduleRepeating(heartbeatInterval, this, [this] { sendHeartbeat(); });
    // The first tick comes a full interval after the start, so without this call the first
    // heartbeat would be 60 seconds late.
    sendHeartbeat();
}

void AppState::stopHeartbeat()
{
    if (m_heartbeatTimer)
        m_heartbeatTimer->invalidate();
    m_heartbeatTimer.reset();
}

void AppState::sendHeartbeat()
{
    // The timer keeps running without an ID, so heartbeats begin at the next tick once one is set.
    if (m_deviceID.isEmpty())
        return;
    // The reply touches no state, so the completion needs no hold on it.
    m_networkService.sendHeartbeat(m_deviceID, [](const StatusResult &result) {
        if (result)
            log(QStringLiteral("Heartbeat sent successfully"));
        else
            log(QStringLiteral("Heartbeat failed: ") + LogText::peer(result.error().fullDescription()));
    });
}

void AppState::refreshDeviceStatus()
{
    if (m_deviceID.isEmpty())
        return;
    QPointer<AppState> self(this);
    m_networkService.getDeviceStatus(m_deviceID, [self](const Result<DeviceStatus> &result) {
        // A failure keeps the last known status on display.
        if (!result) {
            log(QStringLiteral("Failed to get device status: ") + LogText::peer(result.error().fullDescription()));
            return;
        }
        if (self)
            self->setDeviceStatus(result.value());
    });
}

void AppState::verifyDoHSettings()
{
    const std::optional<QString> expected = m_dohEndpoint.isEmpty() ? std::nullopt : std::optional(m_dohEndpoint);
    QPointer<AppState> self(this);
    m_networkService.verifyDoHSettings(expected, [self](const Result<DoHVerificationResult> &result) {
        if (self)
            self->applyVerificationResult(result);
    });
}

void AppState::applyVerificationResult(const Result<DoHVerificationResult> &result)
{
    if (!result) {
        setIsDoHValid(false);
        // The configuration warning stays as it was, since a check that failed says nothing about
        // the setup.
        setDohVerificationMessage(QStringLiteral("Verification failed: ") + result.error().description());
        log(QStringLiteral("DoH verification failed: ") + LogText::peer(result.error().description()));
    } else if (result->isValid) {
        setIsDoHValid(true);
        setDohVerificationMessage(QStringLiteral("DNS configured correctly"));
        setDohConfigWarning(QString());
        log(QStringLiteral("DoH verification: Valid"));
    } else {
        setIsDoHValid(false);
        setDohVerificationMessage(result->errorMessage.value_or(QStringLiteral("DNS not configured for Velquist")));
        setDohConfigWarning(manualConfigurationWarning);
        log(QStringLiteral("DoH verification: Invalid"));
    }
    // Read after every outcome, a failed check included, because it comes from the system setting
    // and not from the reply.
    setIsDNSSettingsActive(m_forwards.dnsSettings->isEnabled());
}
