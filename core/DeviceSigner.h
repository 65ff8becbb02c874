#pragma once

// Nonce, canonical text and fingerprint of the device's request signatures. Stateless.

#include <QByteArray>
#include <QString>

namespace DeviceSigner {

// 16 bytes from the system's secure random source as unpadded base64url: 22 characters.
QString newNonce();

// Five lines joined by "\n", no newline at the end: method in upper case, full URL path,
// timestamp, nonce, and the lowercase hex SHA-256 of the exact body bytes.
QString canonical(const QString &method, const QString &path, qint64 timestamp, const QString &nonce,
                  const QByteArray &body);

// HMAC-SHA-256 of the canonical text (UTF-8) with the secret as key, in standard base64.
QString signature(const QByteArray &secret, const QString &canonicalText);

// The first 12 lowercase hex digits of the secret's SHA-256; names a secret in log lines.
QString fingerprint(const QByteArray &secret);

} // namespace DeviceSigner
