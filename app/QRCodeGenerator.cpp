#include "app/QRCodeGenerator.h"

#include "core/Models.h"
#include "platform/Diagnostics.h"


#include <qrencode.h>

#include <memory>

QImage QRCodeGenerator::generateQRCode(const QString &text, QSize size)
{
    if (size.isEmpty())
        return {};
    const QByteArray message = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(message.size()), reinterpret_cast<const unsigned char *>(message.constData()), 0,
                          QR_ECLEVEL_H),
        &QRcode_free);
    if (!code || code->width <= 0)
        return {};

    // One module of quiet zone on each side, as the symbol sits on its own white card.
    constexpr int margin = 1;
    const int modules = code->width + 2 * margin;
    QImage symbol(modules, modules, QImage::Format_RGB32);
    symbol.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (code->data[y * code->width + x] & 1)
                symbol.setPixel(x + margin, y + margin, qRgb(0, 0, 0));
        }
    }
    // Each axis is scaled by requested ÷ symbol size, so the whole symbol fills the size exactly.
    return symbol.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QString QRCodeGenerator::enrollmentPayload(const QString &enrollmentCode, const QString &deviceID,
                                           const QString &deviceName)
{
    QRCodeData data;
    data.enrollmentCode = enrollmentCode;
    data.deviceId = deviceID;
    data.deviceName = deviceName;
    const QByteArray json = data.toJson();
    // A round trip through UTF-8 that changes the bytes means they were not valid UTF-8.
    const QString text = QString::fromUtf8(json);
    if (json.isEmpty() || text.toUtf8() != json) {
        Diagnostics::line(QStringLiteral("[QRCodeGenerator] Failed to encode QR data"));
        return {};
    }
    Diagnostics::line(QStringLiteral("[QRCodeGenerator] Generated QR JSON: ") + text);
    return text;
}
