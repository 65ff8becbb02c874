#include "LogText.h"

#include <optional>
#include <utility>

namespace {

// The code point of the well-formed UTF-8 sequence at the start of `bytes` and its length, or
// nothing (overlong forms, surrogates and values past U+10FFFF are not well-formed).
std::optional<std::pair<char32_t, int>> decodeUtf8(QByteArrayView bytes)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return std::pair<char32_t, int>{lead, 1};
    int length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length)
        return std::nullopt;
    for (int i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return std::pair<char32_t, int>{value, length};
}

// C1 controls, the line and paragraph separators some readers break lines at, and the marks,
// embeddings, overrides and isolates that reorder what a terminal or viewer shows.
bool spelledOut(char32_t point)
{
    return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E || point == 0x200F ||
           (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

} // namespace

namespace LogText {

QString peer(QByteArrayView bytes, qsizetype maximumBytes)
{
    const bool cut = bytes.size() > maximumBytes;
    if (cut) {
        qsizetype end = maximumBytes;
        // Back to the start of the character the limit falls in.
        for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80; ++back)
            --end;
        bytes = bytes.first(end);
    }
    QString escaped;
    escaped.reserve(bytes.size() + 3);
    for (qsizetype at = 0; at < bytes.size();) {
        const auto decoded = decodeUtf8(bytes.sliced(at));
        if (!decoded) {
            escaped += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(bytes[at]), 2, 16, QLatin1Char('0'));
            ++at;
            continue;
        }
        const auto [point, length] = *decoded;
        at += length;
        switch (point) {
        case '\\': escaped += QStringLiteral("\\\\"); continue;
        case '\n': escaped += QStringLiteral("\\n"); continue;
        case '\r': escaped += QStringLiteral("\\r"); continue;
        case '\t': escaped += QStringLiteral("\\t"); continue;
        default: break;
        }
        if (point < 0x20 || point == 0x7F)
            escaped += QStringLiteral("\\x%1").arg(uint(point), 2, 16, QLatin1Char('0'));
        else if (spelledOut(point))
            escaped += QStringLiteral("\\u{%1}").arg(uint(point), 4, 16, QLatin1Char('0'));
        else
            escaped += QString::fromUcs4(&point, 1);
    }
    if (cut)
        escaped += QStringLiteral("...");
    return escaped;
}

QString peer(const QString &text, qsizetype maximumBytes)
{
    // Each UTF-16 unit takes at least one byte: what lies past the limit in units is cut anyway,
    // and a huge text is not converted whole.
    return peer(QByteArrayView(text.left(maximumBytes + 1).toUtf8()), maximumBytes);
}

} // namespace LogText
