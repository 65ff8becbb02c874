#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

// What one child process left behind.
struct ProcessResult {
    bool started = false;   // false: the program could not be started; see startError
    QString startError;     // the full description of why it could not start
    QByteArray output;      // standard output and standard error, interleaved on one pipe
    int exitStatus = -1;    // exit code, or -1 when it ended by a signal or never started
    bool killedAtBound = false; // it had not ended at the runner's bound and was killed
};

// Starts a program directly (no shell) with an argument list, reads its one output pipe while it
// runs and waits for it. Safe to call from any thread.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const QString &program, const QStringList &arguments) = 0;

    // Real programs, each killed (with whatever it started) when it has not ended within
    // `SystemProcessRunner::defaultBound`.
    static ProcessRunner &system();
};

// Real programs. Each gets a fixed, minimal environment (a standard PATH and LC_ALL=C), since
// callers judge the tools' English output by its text, and no terminal signals of ours. A program
// that has not ended and closed its output within `bound` is killed together with everything it
// started, and what it printed so far is returned.
class SystemProcessRunner final : public ProcessRunner {
public:
    // Far beyond any normal run of a system tool.
    static constexpr std::chrono::milliseconds defaultBound{60000};

    explicit SystemProcessRunner(std::chrono::milliseconds bound = defaultBound) : m_bound(bound) {}
    ProcessResult run(const QString &program, const QStringList &arguments) override;

private:
    std::chrono::milliseconds m_bound;
};
