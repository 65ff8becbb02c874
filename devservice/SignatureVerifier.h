#pragma once

#include "devservice/Messages.h"
#include "devservice/ServiceClock.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

namespace devservice {

// The service's check of the four device-signing headers. Written from the wire format alone, not
// from the application's signer, so that the two keep each other honest.
class SignatureVerifier {
public:
    enum class Verdict { valid, missingHeaders, unknownDevice, badSignature, staleTimestamp, replayedNonce };

    static constexpr qint64 maxClockSkewSeconds = 300;

    explicit SignatureVerifier(const ServiceClock &clock) : m_clock(clock) {}

    void setSecret(const QString &deviceId, const QByteArray &secret);
    // True when the request carries any of the four headers, i.e. claims to be signed.
    static bool carriesSignature(const RecordedRequest &request);
    // A valid request's nonce is remembered, so the same request is refused the second time.
    Verdict verify(const RecordedRequest &request);

private:
    QByteArray expectedSignature(const RecordedRequest &request, const QByteArray &secret) const;

    const ServiceClock &m_clock;
    QMutex m_lock;
    QHash<QString, QByteArray> m_secrets;
    QSet<QByteArray> m_seenNonces; // per device: "<device id> <nonce>"
};

const char *verdictName(SignatureVerifier::Verdict verdict);

} // namespace devservice
