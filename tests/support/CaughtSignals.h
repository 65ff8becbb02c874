#pragma once

// Whether a running process has a handler of its own for a signal, as the kernel tells in
// /proc/PID/status: from then on the signal reaches the program instead of its default action.

#include <QByteArray>
#include <QFile>
#include <QString>

inline bool catchesSignal(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}
