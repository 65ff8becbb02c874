/*
 * Checks a signed request by rebuilding the signed text, computing its keyed hash with the
 * device's stored secret and comparing the result with the signature header. The checks run in a
 * fixed order: headers present, device known, signature, timestamp, nonce. The first failure
 * decides the verdict, and only a fully accepted request changes the nonce set. Secrets and nonces
 * share one mutex.
 */
#include "devservice/SignatureVerifier.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QUrl>

#include <openssl/crypto.h>

namespace devservice {
namespace {

const QByteArray kDevice = "X-VQ-Device";
const QByteArray kTimestamp = "X-VQ-Timestamp";
const QByteArray kNonce = "X-VQ-Nonce";
const QByteArray kSignature = "X-VQ-Signature";

// Five lines joined by newlines: upper-case method, percent-decoded path, timestamp, nonce and the
// body's SHA-256 in lower-case hex. The path "/a%20b" is signed as "/a b", and an empty body still
// contributes its hash.
QByteArray canonicalText(const RecordedRequest &request)
{
    const QByteArray decodedPath = QUrl::fromPercentEncoding(request.path).toUtf8();
    return QByteArrayList{request.method.toUpper(), decodedPath, request.header(kTimestamp),
                          request.header(kNonce),
                          QCryptographicHash::hash(request.body, QCryptographicHash::Sha256).toHex()}
        .join('\n');
}

std::optional<qint64> parseTimestamp(const QByteArray &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // toLongLong accepts a leading sign or whitespace, so the first character must be a digit:
    // "+5" and "-5" are refused.
    if (!ok || text.isEmpty() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    return value;
}

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both;
    // its running time does not depend on where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

void SignatureVerifier::setSecret(const QString &deviceId, const QByteArray &secret)
{
    QMutexLocker locker(&m_lock);
    m_secrets.insert(deviceId, secret);
}

bool SignatureVerifier::carriesSignature(const RecordedRequest &request)
{
    for (const QByteArray &name : {kDevice, kTimestamp, kNonce, kSignature}) {
        // A header present with an empty value does not count, matching verify, which treats it as
        // missing.
        if (!request.header(name).isEmpty())
            return true;
    }
    return false;
}

QByteArray SignatureVerifier::expectedSignature(const RecordedRequest &request, const QByteArray &secret) const
{
    return QMessageAuthenticationCode::hash(canonicalText(request), secret, QCryptographicHash::Sha256)
        .toBase64();
}

SignatureVerifier::Verdict SignatureVerifier::verify(const RecordedRequest &request)
{
    const QByteArray deviceId = request.header(kDevice);
    const QByteArray nonce = request.header(kNonce);
    const QByteArray signature = request.header(kSignature);
    if (deviceId.isEmpty() || request.header(kTimestamp).isEmpty() || nonce.isEmpty() || signature.isEmpty())
        return Verdict::missingHeaders;

    // Held until the nonce is stored, so two copies of a request arriving together cannot both be
    // accepted.
    QMutexLocker locker(&m_lock);
    const auto secret = m_secrets.constFind(QString::fromUtf8(deviceId));
    if (secret == m_secrets.constEnd())
        return Verdict::unknownDevice;
    if (!sameBytes(signature, expectedSignature(request, *secret)))
        return Verdict::badSignature;
    const auto timestamp = parseTimestamp(request.header(kTimestamp));
    // The limit applies both ways and is inclusive: at service time 1000, timestamps 700 to 1300
    // pass and 699 is stale.
    if (!timestamp || std::abs(m_clock.nowSeconds() - *timestamp) > maxClockSkewSeconds)
        return Verdict::staleTimestamp;
    // Only authentic requests spend a nonce, so forged ones cannot lock a device out.
    const QByteArray nonceKey = deviceId + ' ' + nonce;
    if (m_seenNonces.contains(nonceKey))
        return Verdict::replayedNonce;
    m_seenNonces.insert(nonceKey);
    return Verdict::valid;
}

const char *verdictName(SignatureVerifier::Verdict verdict)
{
    switch (verdict) {
    case SignatureVerifier::Verdict::valid: return "valid";
    case SignatureVerifier::Verdict::missingHeaders: return "missing signing headers";
    case SignatureVerifier::Verdict::unknownDevice: return "unknown device";
    case SignatureVerifier::Verdict::badSignature: return "bad signature";
    case SignatureVerifier::Verdict::staleTimestamp: return "stale timestamp";
    case SignatureVerifier::Verdict::replayedNonce: return "replayed nonce";
    }
    return "unknown";
}

} // namespace devservice
