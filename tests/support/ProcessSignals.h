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

// Sends `signal` to `pid`, a process the test started. A pid that is not above 0 as kill() takes it
// is none of the test's: kill() takes 0 for the test's whole process group (ctest, and the shell or
// script that started it) and -1 for every process it may signal. So the value must survive its
// narrowing to pid_t unchanged: a pid read from a file as 4294967295 would become -1, 4294967296 0.
// QProcess gives 0 for a program that did not start or has ended, so a failed start must fail here,
// not end the run; the caller adds what the program wrote.
inline ::testing::AssertionResult signalProcess(qint64 pid, int signal)
{
    const pid_t target = pid_t(pid);
    if (qint64(target) != pid)
        return ::testing::AssertionFailure() << "refused to send " << strsignal(signal) << " to pid " << pid
                                             << ": outside the range of a pid";
    if (target <= 0)
        return ::testing::AssertionFailure() << "refused to send " << strsignal(signal) << " to pid " << pid
                                             << ": the program is not running";
    if (::kill(target, signal) != 0)
        return ::testing::AssertionFailure() << "could not send " << strsignal(signal) << " to pid " << pid << ": "
                                             << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

// Gives `signal` the plain action `handler` (SIG_DFL, SIG_IGN or a function); async-signal-safe, so
// also for a child between fork and exec.
inline void setSignalAction(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// `program` starts with SIGHUP and SIGINT at their default action, except those in `ignored`. ctest
// starts each test with default actions, but a test program run directly as a script's background
// job is started with SIGINT ignored and hands that on to the programs it starts, and a program
// started with a stop signal ignored keeps it so: a test that stops it with one of them would wait
// for nothing. A QProcess keeps one child process modifier: this one replaces any set before.
inline void setStopSignalsAtStart(QProcess &program, std::vector<int> ignored = {})
{
    // Runs in the child between fork and exec: nothing but async-signal-safe calls.
    program.setChildProcessModifier([ignored] {
        setSignalAction(SIGHUP, SIG_DFL);
        setSignalAction(SIGINT, SIG_DFL);
        for (const int signal : ignored)
            setSignalAction(signal, SIG_IGN);
    });
}
