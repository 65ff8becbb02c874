/*
 * Checks the enrollment QR code from its JSON text to the finished picture. The payload has to
 * match byte for byte, and the picture is then examined in two independent ways: correctionLevel()
 * reads the format bits straight from the pixels, and zbar decodes the symbol as a scanner would.
 * Sizes and input that is too long are tested separately.
 */
#include "AppTestSupport.h"
#include "QRDecoder.h"
#include "app/QRCodeGenerator.h"

#include <QImage>
#include <gtest/gtest.h>

namespace {

// The error-correction level written in the symbol's format information next to its top-left
// finder pattern: 1 L, 0 M, 3 Q, 2 H.
int correctionLevel(const QImage &picture)
{
    auto dark = [&](double x, double y) { return qGray(picture.pixel(int(x), int(y))) < 128; };
    // The finder's top-left corner is the symbol's first dark pixel; its top edge is 7 modules long.
    int top = -1, left = -1;
    // Scans row by row and stops at the first dark pixel. This relies on an upright symbol on a
    // light background.
    for (int y = 0; y < picture.height() && top < 0; ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (dark(x, y)) {
                top = y;
                left = x;
                break;
            }
        }
    }
    // An entirely light picture holds no symbol; -1 matches none of the levels.
    if (top < 0)
        return -1;
    int run = 0;
    while (left + run < picture.width() && dark(left + run, top))
        ++run;
    // The dark run along the finder's top edge gives the scale: 28 pixels mean 4 pixels per
    // module. A light module follows the finder, so the run ends there.
    const double module = run / 7.0;
    // Samples the middle of a module, away from rounding at its edges: at 4 pixels per module,
    // column 8 is read 34 pixels from the left.
    auto bit = [&](int column, int row) {
        return dark(left + (column + 0.5) * module, top + (row + 0.5) * module) ? 1 : 0;
    };
    // Collects the 15 format bits, lowest first: down column 8, around the corner, then leftwards
    // along row 8. Row 6 and column 6 are left out because they belong to the timing patterns.
    int bits = 0;
    for (int i = 0; i <= 5; ++i)
        bits |= bit(8, i) << i;
    bits |= bit(8, 7) << 6;
    bits |= bit(8, 8) << 7;
    bits |= bit(7, 8) << 8;
    for (int i = 9; i < 15; ++i)
        bits |= bit(14 - i, 8) << i;
    // The format bits are stored XORed with 0x5412, whose top two bits are 10. Level H is 2, also
    // binary 10, so its two stored modules are light: 00 XOR 10 gives 2.
    return ((bits ^ 0x5412) >> 13) & 3;
}

} // namespace

TEST(QRCodeTest, EnrollmentPayloadDecodesFromThe200PointImageAtLevelH)
{
    DiagnosticsCapture diagnostics;
    struct Case {
        QString code;
        QString deviceID;
        QString deviceName;
        QByteArray json;
    };
    // The second name holds letters outside ASCII and quotes, so it covers both the UTF-8 encoding
    // and the JSON escaping.
    for (const Case &c : std::vector<Case>{
             {"ABC123", "dev-0001", "Mac",
              R"({"enrollment_code":"ABC123","device_id":"dev-0001","device_name":"Mac","device_type":"macos"})"},
             {"Z9Y8X7", "6F1C2B4A-0D3E-4C5B-9A8F-7E6D5C4B3A21", QString::fromUtf8("Émilie’s \"Mac\""),
              QByteArray(R"({"enrollment_code":"Z9Y8X7","device_id":"6F1C2B4A-0D3E-4C5B-9A8F-7E6D5C4B3A21",)")
                  + QString::fromUtf8(R"("device_name":"Émilie’s \"Mac\"","device_type":"macos"})").toUtf8()},
         }) {
        SCOPED_TRACE(c.deviceName.toStdString());
        diagnostics.clear();
        const QString payload = QRCodeGenerator::enrollmentPayload(c.code, c.deviceID, c.deviceName);
        EXPECT_EQ(payload.toUtf8(), c.json);
        EXPECT_EQ(diagnostics.lines(), QStringList{"[QRCodeGenerator] Generated QR JSON: " + QString::fromUtf8(c.json)});

        const QImage image = QRCodeGenerator::generateQRCode(payload, QSize(200, 200));
        ASSERT_EQ(image.size(), QSize(200, 200));
        // Hard module edges: no grey from smoothing.
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const int g = qGray(image.pixel(x, y));
                ASSERT_TRUE(g == 0 || g == 255) << x << "," << y;
            }
        }
        EXPECT_EQ(correctionLevel(image), 2);
        // As shown: on its white card.
        QImage onCard(232, 232, QImage::Format_RGB32);
        // The card leaves 16 pixels on each side, 200 + 2 * 16 = 232, as a light margin around the
        // symbol.
        onCard.fill(Qt::white);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                onCard.setPixel(x + 16, y + 16, image.pixel(x, y));
        EXPECT_EQ(decodeQRCodes(onCard), std::vector<QByteArray>{c.json});
    }
}

TEST(QRCodeTest, EveryRequestedSizeIsFilledExactly)
{
    // Includes a size that is not square and one far smaller than the symbol's modules.
    for (const QSize size : {QSize(200, 200), QSize(57, 91), QSize(1, 1)})
        EXPECT_EQ(QRCodeGenerator::generateQRCode(QStringLiteral("hello"), size).size(), size);
    // An empty size gives a null image.
    EXPECT_TRUE(QRCodeGenerator::generateQRCode(QStringLiteral("hello"), QSize(0, 0)).isNull());
    // More than a level-H symbol holds.
    EXPECT_TRUE(QRCodeGenerator::generateQRCode(QString(2000, u'x'), QSize(200, 200)).isNull());
}
