/*
 * Cuts overlong text, counting UTF-16 units; the ellipsis comes on top of the length.
 */
#include "notices/ShownText.h"

namespace ShownText {

QString cut(const QString &text, qsizetype length)
{
    if (text.size() <= length)
        return text;
    qsizetype end = length;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QChar(0x2026);
}

} // namespace ShownText
