/*
 * Supplies the parts of a request signature. A fresh nonce goes into the canonical text along with
 * the body's hash, and that text is then signed with the device secret.
 */
#include "core/DeviceSigner.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <array>

namespace DeviceSigner {

QString newNonce()
{
    // Four 32-bit words give 16 bytes, which base64 turns into 24 characters, two of them the "="
    // signs omitted below.
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char *>(words.data()), sizeof(words));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString canonical(const QString &method, const QString &path, qint64 timestamp, const QString &nonce,
                  const QByteArray &body)
{
    // An empty body still hashes to 64 digits, so the fifth line is never blank.
    const QString bodyHash =
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    const QChar newline = QLatin1Char('\n');
    return method.toUpper() + newline + path + newline + QString::number(timestamp) + newline + nonce + newline +
           bodyHash;
}

QString signature(const QByteArray &secret, const QString &canonicalText)
{
    const QByteArray mac =
        QMessageAuthenticationCode::hash(canonicalText.toUtf8(), secret, QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toBase64());
}

QString fingerprint(const QByteArray &secret)
{
    return QString::fromLatin1(QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex().left(12));
}

} // namespace DeviceSigner
