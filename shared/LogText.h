#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// How text that another party controls goes into a log line, in both programs: a service's error
// or message, a notification server's error, a peer's executable path or command. Control
// characters, line and paragraph separators, bidirectional controls (which can make a line read
// as another), backslashes and bytes that are not UTF-8 are written as escapes ("\n", "\x1b",
// "\u{202e}", "\\"), so one event is always one line and cannot pass for another; a text longer
// than `maximumBytes` (in UTF-8) is cut at a character boundary and ends in "...".
namespace LogText {

QString peer(QByteArrayView bytes, qsizetype maximumBytes = 256);
QString peer(const QString &text, qsizetype maximumBytes = 256);
inline QString peer(const QByteArray &bytes, qsizetype maximumBytes = 256)
{
    return peer(QByteArrayView(bytes), maximumBytes);
}

} // namespace LogText
