#include "shared/LogText.h"

#include <gtest/gtest.h>

namespace {

TEST(LogText, PeerTextIsEscapedSoThatOneEventStaysOneLine)
{
    struct Case {
        QByteArray field;
        QString shown;
    };
    const Case cases[] = {
        {"/Applications/Velquist Child.app/VelquistChildMac", "/Applications/Velquist Child.app/VelquistChildMac"},
        {"/tmp/x\n[2030-01-01T00:00:00Z] Protection disabled/a", "/tmp/x\\n[2030-01-01T00:00:00Z] Protection disabled/a"},
        {"a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1b[2Jd\\x7f"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"caf\xc3\xa9 \xe2\x9c\x93", QStringLiteral("café ✓")},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong slash, a surrogate.
        {"a\x80z \xe2\x9c z \xc0\xaf z \xed\xa0\x80", "a\\x80z \\xe2\\x9c z \\xc0\\xaf z \\xed\\xa0\\x80"},
        // Separators that some readers break lines at, and a C1 control.
        {"l\xe2\x80\xa8p\xe2\x80\xa9n\xc2\x85", "l\\u{2028}p\\u{2029}n\\u{0085}"},
        {QByteArray("nul\0byte", 8), "nul\\x00byte"},
        // Bidirectional controls that make a line read as another: an override, embeddings,
        // isolates and marks. Letters of right-to-left scripts stay as they are.
        {"gnp.\xe2\x80\xae" "exe", "gnp.\\u{202e}exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u{200e}\\u{200f}\\u{061c}"},
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", QStringLiteral("שלום")},
    };
    for (const Case &entry : cases) {
        EXPECT_EQ(LogText::peer(entry.field), entry.shown) << entry.field.toStdString();
        EXPECT_EQ(LogText::peer(QString::fromUtf8(entry.field)).contains(QLatin1Char('\n')), false);
    }
    EXPECT_EQ(LogText::peer(QStringLiteral("ping\n[2030-01-01T00:00:00Z] Protection disabled")),
              "ping\\n[2030-01-01T00:00:00Z] Protection disabled");
}

TEST(LogText, LongTextsAreCutAtACharacterBoundary)
{
    EXPECT_EQ(LogText::peer(QByteArray(1023, 'a')), QString(256, QLatin1Char('a')) + "...");
    EXPECT_EQ(LogText::peer(QByteArray(256, 'a')), QString(256, QLatin1Char('a')));
    // The limit falls inside "é" (two bytes): the character goes whole.
    EXPECT_EQ(LogText::peer(QByteArray(255, 'a') + "\xc3\xa9z"), QString(255, QLatin1Char('a')) + "...");
    // Escapes may lengthen a text but never past four characters a byte.
    EXPECT_LE(LogText::peer(QByteArray(1023, '\n')).size(), 256 * 4 + 3);
    // A text of a million characters, and one whose limit falls inside a surrogate pair.
    EXPECT_EQ(LogText::peer(QString(1'000'000, QLatin1Char('x')), 10), QString(10, QLatin1Char('x')) + "...");
    EXPECT_EQ(LogText::peer(QString(9, QLatin1Char('x')) + QStringLiteral("😀z"), 10), QString(9, QLatin1Char('x')) + "...");
    EXPECT_EQ(LogText::peer(QStringLiteral("ab😀"), 6), QStringLiteral("ab😀"));
}

} // namespace
