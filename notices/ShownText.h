#pragma once

#include <QString>

// Service texts as they reach a window, a menu or a notification: whole up to a length a person
// can read, cut beyond it with an ellipsis. The stored records keep the texts as received.
namespace ShownText {

constexpr qsizetype titleLength = 300;
constexpr qsizetype bodyLength = 2000;

// The first `length` characters (a surrogate pair is never split) and "…", or the whole text.
QString cut(const QString &text, qsizetype length);

inline QString title(const QString &text) { return cut(text, titleLength); }
inline QString body(const QString &text) { return cut(text, bodyLength); }

} // namespace ShownText
