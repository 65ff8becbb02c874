#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What one child process left behind.
struct ProcessResult {
    bool started = false;   // false: the program could not be started; see startError
    QString startError;     // the full description of why it could not start
    QByteArray output;      // standard output and standard error, interleaved on one pipe
    int exitStatus = -1;    // exit code, or -1 when it ended by a signal or never started
};

// Starts a program directly (no shell) with an argument list, reads its one output pipe while it
// runs and waits for it. Safe to call from any thread.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const QString &program, const QStringList &arguments) = 0;

    static ProcessRunner &system();
};
