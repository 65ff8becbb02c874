/*
 * Sends the device's check-in and carries the reply into the published state. performCheckin
 * gathers the screen and protection state, and its completion hands the result to
 * applyCheckinResult, which takes over the endpoint and base URL before it turns to an upgrade
 * offer. A new endpoint must first pass a filter that weighs the stored secret, the upgrade state
 * and the recorded DNS token.
 */
#include "core/AppState.h"

#include "core/CheckinEndpointPolicy.h"
#include "core/KeychainService.h"
#include "core/NetworkService.h"
#include "platform/Diagnostics.h"
#include "platform/Timers.h"
#include "shared/LogText.h"

#include <QPointer>

namespace {

// A date as the platform prints one by default: "2025-03-01 08:30:00 +0000".
QString defaultDateText(const QDateTime &date)
{
    // The quoted offset is literal text, true only because the date is converted to UTC first:
    // 10:30 at +02:00 prints as 08:30:00 +0000.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss '+0000'"));
}

} // namespace

void AppState::performCheckin()
{
    if (m_deviceID.isEmpty()) {
        log(QStringLiteral("Cannot checkin: No device ID"));
        setIsConnectedToServer(false);
        return;
    }
    const std::optional<QString> screenState = m_forwards.presence->currentScreenState();
    const ProtectionHint hint = m_forwards.scheduler->currentProtectionHint();

    QPointer<AppState> self(this);
    m_networkService.checkin(m_deviceID, screenState, hint.tunnelState, hint.isProtected,
                             [self](const Result<CheckinResponse> &result) {
                                 if (self)
                                     self->applyCheckinResult(result);
                             });
}

void AppState::applyCheckinResult(const Result<CheckinResponse> &result)
{
    if (!result) {
        setIsConnectedToServer(false);
        log(QStringLiteral("Checkin failed: ") + LogText::peer(result.error().description()));
        return;
    }
    const CheckinResponse &reply = result.value();
    setIsConnectedToServer(reply.isSuccessful());
    // Any reply that arrives counts here, even one that reports no success; a failed request keeps
    // the earlier time.
    setLastCheckinTime(m_clock.now());
    // Runs before the offer is handled, so the endpoint is judged by the upgrade state as it stood
    // before this reply's offer.
    updateFromCheckin(reply.dohEndpoint, reply.dohBaseUrl, reply.upgrade.has_value());
    if (reply.upgrade)
        handleUpgradeOffer(*reply.upgrade);
    else if (m_upgradeState == QLatin1String("pending") && m_keychain.getSecret())
        markUpgraded();
    log(QStringLiteral("Checkin successful at ") + defaultDateText(m_clock.now()));
}

bool AppState::isOnSigningPath() const
{
    return m_keychain.getSecret() || m_upgradeState != QLatin1String("legacy") || !heldDohToken().isEmpty();
}

QString AppState::heldDohToken() const
{
    return m_deviceInfo ? m_deviceInfo->dohToken.value_or(QString()) : QString();
}

void AppState::updateFromCheckin(const std::optional<QString> &dohEndpoint, const std::optional<QString> &dohBaseUrl,
                                 bool offerPresent)
{
    if (dohEndpoint && !dohEndpoint->isEmpty() && *dohEndpoint != m_dohEndpoint &&
        acceptsCheckinEndpoint(*dohEndpoint, offerPresent)) {
        setDohEndpoint(*dohEndpoint);
        saveChangedCopy([&](StoredDeviceInfo &info) { info.dohEndpoint = *dohEndpoint; });
    }
    // The token filter does not cover the base URL, so it can change even when the same reply's
    // endpoint was refused.
    if (dohBaseUrl && !dohBaseUrl->isEmpty() && *dohBaseUrl != m_dohBaseUrl) {
        setDohBaseUrl(*dohBaseUrl);
        saveChangedCopy([&](StoredDeviceInfo &info) { info.dohBaseUrl = *dohBaseUrl; });
    }
}

// Once on the signing path, a held tokenised endpoint gives way only to another tokenised one, and
// never to a reply that also offers an upgrade: then the offer's probe decides the switch.
bool AppState::acceptsCheckinEndpoint(const QString &endpoint, bool offerPresent) const
{
    const QString heldToken = heldDohToken();
    // Off the signing path, or while the held endpoint is not tokenised, a new endpoint is
    // accepted even alongside an offer.
    if (!isOnSigningPath() || !CheckinEndpointPolicy::isTokenEndpoint(m_dohEndpoint, heldToken))
        return true;
    return !offerPresent && CheckinEndpointPolicy::isTokenEndpoint(endpoint, heldToken);
}
