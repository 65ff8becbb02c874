#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QPair>

// The four device-signing headers, computed here from the canonical text written out line by line
// (method, path, timestamp, nonce, SHA-256 of the body), independently of the application's signer.
struct HandSigned {
    QByteArray deviceId;
    QByteArray secret;
    QByteArray method = "POST";
    QByteArray path;
    QByteArray body;
    qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    QByteArray nonce = "AAECAwQFBgcICQoLDA0ODw";

    QList<QPair<QByteArray, QByteArray>> headers() const
    {
        const QByteArray canonical = method + "\n" + path + "\n" + QByteArray::number(timestamp) + "\n" + nonce
                                     + "\n" + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        return {
            {"X-VQ-Device", deviceId},
            {"X-VQ-Timestamp", QByteArray::number(timestamp)},
            {"X-VQ-Nonce", nonce},
            {"X-VQ-Signature", QMessageAuthenticationCode::hash(canonical, secret, QCryptographicHash::Sha256).toBase64()},
        };
    }
};
