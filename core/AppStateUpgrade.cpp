/*
 * Carries a device from an offered secret to the "upgraded" state. An offer's secret and token are
 * stored first, then its endpoint is probed, and only a proven endpoint is saved and confirmed
 * with the service. Probe and confirmation results return through the main queue and are dropped
 * if the AppState is gone. The upgrade state is set in memory and in the stored device info
 * together, and a failed probe or confirmation leaves it "pending".
 */
#include "core/AppState.h"

#include "core/DeviceSigner.h"
#include "core/DoHProbe.h"
#include "core/KeychainService.h"
#include "core/NetworkService.h"
#include "platform/Diagnostics.h"
#include "platform/MainQueue.h"
#include "shared/LogText.h"

#include <QPointer>

namespace {

constexpr int secretBytes = 32;
constexpr double probeTimeoutSeconds = 8.0;

// Neither the secret, its base64 text nor the DNS token ever reaches a line.
void upgradeLog(const QString &text)
{
    Diagnostics::line(QStringLiteral("[upgrade] ") + text);
}

// Standard base64 with its padding and nothing else in it, decoding to exactly 32 bytes.
std::optional<QByteArray> decodeSecret(const QString &text)
{
    const QByteArray encoded = text.toLatin1();
    // toLatin1 replaces characters it cannot hold, so the round trip refuses those, and the abort
    // flag below refuses others outside the alphabet. The length check demands the padding: 32
    // bytes make 44 characters, the last one "=".
    if (encoded.isEmpty() || encoded.size() % 4 != 0 || QString::fromLatin1(encoded) != text)
        return std::nullopt;
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != secretBytes)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

void AppState::handleUpgradeOffer(const UpgradeOffer &offer)
{
    const std::optional<QByteArray> secret = decodeSecret(offer.deviceSecret);
    if (!secret) {
        upgradeLog(QStringLiteral("bad secret in offer"));
        return;
    }
    // Both state and token must match: an upgraded device offered a different token goes through
    // the whole sequence again, back through "pending".
    if (m_upgradeState == QLatin1String("upgraded") && m_deviceInfo && m_deviceInfo->dohToken == offer.dohToken)
        return; // taken already
    // Stored before any state changes, so a Keychain failure leaves the state and the token as
    // they were.
    if (!m_keychain.setSecret(*secret)) {
        upgradeLog(QStringLiteral("failed to store secret in Keychain"));
        return;
    }
    setUpgradeState(QStringLiteral("pending"));
    // The token is saved now because applyProbeResult compares its offer with it. The endpoint is
    // left out, so the old one stays in use until the new one has answered.
    saveChangedCopy([&](StoredDeviceInfo &info) {
        info.upgradeState = QStringLiteral("pending");
        info.dohToken = offer.dohToken;
    });
    if (offer.dohEndpoint.isEmpty()) {
        upgradeLog(QStringLiteral("offer had no DoH endpoint — staying pending"));
        return;
    }
    upgradeLog(QStringLiteral("stored secret (fp=") + DeviceSigner::fingerprint(*secret) +
        QStringLiteral("), probing new token URL before confirming"));

    QPointer<AppState> self(this);
    DoHProbe::probe(offer.dohEndpoint, std::nullopt, probeTimeoutSeconds, ProbeSession::shared(),
                    [self, offer](bool proven) {
                        // Always later on the main queue, also when the probe refused at once.
                        MainQueue::async([self, offer, proven] {
                            if (self)
                                self->applyProbeResult(offer, proven);
                        });
                    });
}

void AppState::applyProbeResult(const UpgradeOffer &offer, bool proven)
{
    // A newer offer taken since, or the upgrade done meanwhile: this result is stale.
    if (!m_deviceInfo || !m_deviceInfo->dohToken || *m_deviceInfo->dohToken != offer.dohToken ||
        m_upgradeState == QLatin1String("upgraded"))
        return;
    if (!proven) {
        upgradeLog(QStringLiteral("probe of new token URL failed — keeping the old URL, will retry next check-in"));
        return;
    }
    // An offer without a base URL keeps the present one, in memory and in the stored copy alike.
    const bool newBaseUrl = !offer.dohBaseUrl.isEmpty();
    // The switch comes before the confirmation, which reports it as already made.
    setDohEndpoint(offer.dohEndpoint);
    if (newBaseUrl)
        setDohBaseUrl(offer.dohBaseUrl);
    saveChangedCopy([&](StoredDeviceInfo &info) {
        info.dohEndpoint = offer.dohEndpoint;
        if (newBaseUrl)
            info.dohBaseUrl = offer.dohBaseUrl;
    });
    m_forwards.scheduler->configureSystemDNS();
    m_forwards.scheduler->syncSettingsWithHelper();
    upgradeLog(QStringLiteral("new token URL proven; confirming (url_switched=true)"));

    QPointer<AppState> self(this);
    m_networkService.confirmUpgrade(m_deviceID, offer.dohToken, true, [self](const StatusResult &result) {
        MainQueue::async([self, result] {
            if (self)
                self->applyConfirmationResult(result);
        });
    });
}

void AppState::applyConfirmationResult(const StatusResult &result)
{
    // Nothing is rolled back here: the new endpoint stays, and because the state is still
    // "pending", the same offer passes the "taken already" test and runs again.
    if (!result) {
        upgradeLog(QStringLiteral("confirm failed, will retry next check-in: ") + LogText::peer(result.error().description()));
        return;
    }
    markUpgraded();
    upgradeLog(QStringLiteral("confirmed; now signing all requests"));
}

void AppState::markUpgraded()
{
    // From here on a repeated offer with the same token is ignored and a late probe result is
    // dropped.
    setUpgradeState(QStringLiteral("upgraded"));
    saveChangedCopy([](StoredDeviceInfo &info) { info.upgradeState = QStringLiteral("upgraded"); });
    m_forwards.noticeFeed->pollSoon();
}
