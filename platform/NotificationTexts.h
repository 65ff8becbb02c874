#pragma once

#include <QString>

#include <optional>

// Texts as a notification server gets them. D-Bus carries no NUL and only well-formed UTF-8, so
// both are replaced by U+FFFD and the rest of the text goes whole. Titles are plain text to every
// server; a body is markup to a server that renders it, so it is escaped there, and also while the
// server's capabilities are unknown.
namespace NotificationTexts {

QString title(const QString &text);
QString body(const QString &text, std::optional<bool> rendersMarkup);

} // namespace NotificationTexts
