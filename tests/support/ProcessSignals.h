#pragma once

// Signals and the programs a test starts: which signals a running process catches or ignores, as
// the kernel tells in /proc/PID/status; a signal sent only to a process the test has; and the stop
// signals a program is started with.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

// One signal set of a /proc/PID/status text ("SigBlk", "SigIgn", "SigCgt"): bit n - 1 is signal n.
// 0 where the field is missing.
inline quint64 signalSet(const QByteArray &status, const QByteArray &field)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

inline bool signalSetHas(qint64 pid, const QByteArray &field, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return false;
    return (signalSet(status.readAll(), field) >> (signal - 1)) & 1;
}

// The process has a handler of its own for the signal: from then on the signal reaches the
// program instead of its default action.
inline bool catchesSignal(qint64 pid, int signal)
{
    return signalSetHas(pid, "SigCgt", signal);
}

// The kernel drops the signal before it reaches the process.
inline bool ignoresSignal(qint64 pid, int signal)
{
    return signalSetHas(pid, "SigIgn", signal);
}

// Sends `signal` to `pid`, a process the test started. A pid of 0 or less is none of the test's:
// kill() takes 0 for the test's whole process group (ctest, and the shell or script that started
// it) and -1 for every process it may signal. QProcess gives 0 for a program that did not start or
// has ended, so a failed start must fail here, not end the run; the caller adds what the program
// wrote.
inline ::testing::AssertionResult signalProcess(qint64 pid, int signal)
{
    if (pid <= 0)
        return ::testing::AssertionFailure() << "refused to send " << strsignal(signal) << " to pid " << pid
                                             << ": the program is not running";
    if (::kill(pid_t(pid), signal) != 0)
        return ::testing::AssertionFailure() << "could not send " << strsignal(signal) << " to pid " << pid << ": "
                                             << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

// `program` starts with SIGHUP and SIGINT at their default action, except those in `ignored`. A
// test run started in the background hands them down ignored, and a program that was started with
// them ignored keeps them so: a test that stops it with one of them would wait for nothing.
inline void setStopSignalsAtStart(QProcess &program, std::vector<int> ignored = {})
{
    // Runs in the child between fork and exec: nothing but async-signal-safe calls.
    program.setChildProcessModifier([ignored] {
        std::signal(SIGHUP, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        for (const int signal : ignored)
            std::signal(signal, SIG_IGN);
    });
}
