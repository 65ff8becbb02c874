#pragma once

// Reading a QR code back from a picture, as the parent's app scans it: zbar over a gray image.

#include <QByteArray>
#include <QImage>

#include <memory>
#include <vector>
#include <zbar.h>

// Decodes every QR code symbol in the picture with zbar; gives the data of each.
inline std::vector<QByteArray> decodeQRCodes(const QImage &picture)
{
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    QByteArray raw;
    for (int y = 0; y < gray.height(); ++y)
        raw.append(reinterpret_cast<const char *>(gray.constScanLine(y)), gray.width());

    std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
        zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // Binary mode: the symbol's bytes as they are, without a guess at their character set.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(zbar::zbar_image_create(),
                                                                                   &zbar::zbar_image_destroy);
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), unsigned(gray.width()), unsigned(gray.height()));
    zbar::zbar_image_set_data(image.get(), raw.constData(), unsigned(raw.size()), nullptr);
    zbar::zbar_scan_image(scanner.get(), image.get());

    std::vector<QByteArray> found;
    for (const zbar::zbar_symbol_t *symbol = zbar::zbar_image_first_symbol(image.get()); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
        if (zbar::zbar_symbol_get_type(symbol) == zbar::ZBAR_QRCODE)
            found.emplace_back(zbar::zbar_symbol_get_data(symbol), int(zbar::zbar_symbol_get_data_length(symbol)));
    }
    return found;
}
