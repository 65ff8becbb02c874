#pragma once

// The real VelquistHelper as the daemon's integration tests see it: started as a child of the test
// (inside the sim/ namespace, where the system paths are scratch), stopped with a signal, and
// observed through its log file and /proc.

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

class DaemonProcess {
public:
    DaemonProcess() = default;
    ~DaemonProcess(); // kills a daemon still running
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // True when this process may start the daemon: root, inside the simulation's scratch mounts.
    static bool insideSimulation();
    // Removes what an earlier daemon left: its folder's files, the log file, the socket.
    static void resetState();

    // Starts the daemon (with `umask` when given, else the test's) and waits until it answers "ping"
    // and has logged the end of its start (its token file is written after the socket answers).
    bool start(int timeoutMs = 10000, std::optional<mode_t> umask = std::nullopt);
    // Sends `signal` and waits for the exit; the exit status, or -1 when it did not exit normally.
    int stop(int signal, int timeoutMs = 10000);
    pid_t pid() const { return m_pid; }

    // The administrator token the daemon wrote; empty when there is none.
    static QString adminToken();
    // What a system tool prints, as the daemon runs it (inside the simulation: the simulated tool).
    static QString toolOutput(const QString &program, const QStringList &arguments);

    static QString logText();
    // Waits until the log holds a line whose message is `message`.
    static bool waitForLog(const QString &message, int timeoutMs = 10000);
    // Messages of the log file in order, without their time prefix.
    static QStringList logMessages();
    // Sockets the daemon holds open: its listening socket plus the connections not yet closed.
    int openSocketCount() const;
    // The resident memory of a process; -1 when it cannot be read.
    static long residentKilobytes(pid_t pid);
    long residentKilobytes() const { return residentKilobytes(m_pid); }
    // The log file's size in bytes.
    static qint64 logSize();

private:
    pid_t m_pid = -1;
};
