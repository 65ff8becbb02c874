/*
 * Makes notification texts fit for D-Bus, and escapes bodies unless the server is known not to
 * render markup.
 */
#include "platform/NotificationTexts.h"

namespace {

QString carriable(const QString &text)
{
    QString out = text;
    for (qsizetype at = 0; at < out.size(); ++at) {
        const QChar c = out.at(at);
        if (c.isHighSurrogate() && at + 1 < out.size() && out.at(at + 1).isLowSurrogate()) {
            ++at;
            continue;
        }
        // Valid pairs were skipped above, so a surrogate here is unpaired. One unit replaces one
        // unit, so the length and later indexes stay right.
        if (c.isNull() || c.isSurrogate())
            out[at] = QChar::ReplacementCharacter;
    }
    return out;
}

} // namespace

namespace NotificationTexts {

QString title(const QString &text)
{
    return carriable(text);
}

QString body(const QString &text, std::optional<bool> rendersMarkup)
{
    const QString sent = carriable(text);
    return rendersMarkup.value_or(true) ? sent.toHtmlEscaped() : sent;
}

} // namespace NotificationTexts
