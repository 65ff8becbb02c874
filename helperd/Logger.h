#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>

// The daemon's only log writer: "[" ISO 8601 UTC "] " message, to standard output and appended
// to the log file. No levels; lines about refused peers and settings begin "SECURITY: ".
namespace Logger {

void log(const QString &message);

// How a field that a peer controls (an executable path, a command text) goes into a line: control
// characters, line and paragraph separators, backslashes and bytes that are not UTF-8 are written as
// escapes ("\n", "\x1b", "\u{2028}", "\\"), so one event is always one line and cannot pass
// for another; a field longer than `maximumBytes` is cut at a character boundary and ends in "...".
QString escapeField(QByteArrayView bytes, qsizetype maximumBytes = 256);
QString escapeField(const QString &text, qsizetype maximumBytes = 256);
inline QString escapeField(const QByteArray &bytes, qsizetype maximumBytes = 256)
{
    return escapeField(QByteArrayView(bytes), maximumBytes);
}

// Where the file lines go; "/var/log/velquist-helper.log" unless a test points it elsewhere.
void setLogFilePath(const QString &path);

// Tests capture the message texts (without the time prefix) here; an empty function stops it.
void setCapture(std::function<void(const QString &message)> capture);

} // namespace Logger
