#pragma once

// QR-code images of the enrollment payload, for the parent's app to scan.

#include <QImage>
#include <QSize>
#include <QString>

class QRCodeGenerator {
public:
    // A QR code symbol of the text's UTF-8 bytes at error-correction level H, scaled to exactly
    // `size` pixels with hard module edges (no smoothing). A null image when it cannot be made.
    static QImage generateQRCode(const QString &text, QSize size);

    // The enrollment payload: the compact JSON of the code, the device id, this machine's name and
    // the device type. Writes the "[QRCodeGenerator] " lines. Empty when it cannot be encoded.
    static QString enrollmentPayload(const QString &enrollmentCode, const QString &deviceID, const QString &deviceName);
};
