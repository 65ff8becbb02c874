/*
 * Forks and execs the helper daemon, then watches it from outside. A successful start() leaves the
 * child's pid in m_pid, which stop(), the destructor and the /proc readers work from. The log and
 * token readers go by fixed paths, so they also work once the daemon is gone. Since start() looks
 * for its closing line in the whole log, a log left by an earlier daemon must be removed first.
 */
#include "DaemonProcess.h"

#include "HelperSocketClient.h"
#include "platform/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString logFile = QStringLiteral("/var/log/velquist-helper.log");
const QString daemonFolder = QStringLiteral("/Library/Velquist");

bool onTmpfs(const char *path)
{
    struct statfs info{};
    return ::statfs(path, &info) == 0 && info.f_type == TMPFS_MAGIC;
}

} // namespace

DaemonProcess::~DaemonProcess()
{
    // m_pid is -1 before a start, after a failed fork and after a completed stop(). Without this
    // test, kill(-1) would signal every process root can reach.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool DaemonProcess::insideSimulation()
{
    // Being root is not enough: resetState() deletes files under /Library and /var/log, so these
    // must be scratch mounts.
    return ::geteuid() == 0 && onTmpfs("/Library") && onTmpfs("/var/log") && onTmpfs("/run");
}

void DaemonProcess::resetState()
{
    QDir folder(daemonFolder);
    // QDir::System adds sockets, pipes and dangling links, which QDir::Files alone leaves out.
    // Subfolders stay.
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        folder.remove(name);
    QFile::remove(logFile);
    QFile::remove(HelperSocketClient::defaultSocketPath);
}

bool DaemonProcess::start(int timeoutMs, std::optional<mode_t> umask)
{
    const QByteArray executable = QByteArrayLiteral(VELQUIST_HELPER_EXECUTABLE);
    m_pid = ::fork();
    if (m_pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        // The mask of blocked signals survives both fork and exec, so the daemon would otherwise
        // start with whatever the test had blocked.
        sigset_t none;
        sigemptyset(&none);
        // SIGINT handed down ignored needs no reset: the daemon blocks it and reads it from its
        // signalfd, and the kernel queues a blocked signal whatever its action.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (umask)
            ::umask(*umask);
        ::execl(executable.constData(), executable.constData(), nullptr);
        ::_exit(127);
    }
    // Only a failed fork shows here. A failed exec ends the child with 127 and shows as a ping
    // that gets no answer in time. Each of the two waits below has the full timeoutMs.
    if (m_pid < 0)
        return false;
    const QByteArray ping = HelperSocketClient::command(QStringLiteral("ping")).encode();
    // The socket answers before the start is over (the token file is written after it).
    return QTest::qWaitFor([&] { return HelperSocketClient::exchange(ping).has_value(); }, timeoutMs)
        && waitForLog(QStringLiteral("Velquist Helper Daemon started successfully"), timeoutMs);
}

// Signal 0 delivers nothing, so stop(0) just waits for an exit that was set off some other way.
int DaemonProcess::stop(int signal, int timeoutMs)
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    int status = 0;
    const bool ended = QTest::qWaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
    // On a timeout m_pid is kept, so the destructor can still kill the child.
    if (!ended)
        return -1;
    // The child is reaped and its pid may be reused, so it must not be signalled again.
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

QString DaemonProcess::adminToken()
{
    QFile file(QStringLiteral("/Library/Velquist/auth-token"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString DaemonProcess::toolOutput(const QString &program, const QStringList &arguments)
{
    return QString::fromUtf8(ProcessRunner::system().run(program, arguments).output);
}

QString DaemonProcess::logText()
{
    QFile file(logFile);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

qint64 DaemonProcess::logSize()
{
    return QFileInfo(logFile).size();
}

QStringList DaemonProcess::logMessages()
{
    QStringList messages;
    for (const QString &line : logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Cuts after the first "] " only: "[x] ready" has it at 2, so mid(4) gives "ready", and
        // later brackets stay in the message.
        const qsizetype end = line.indexOf(QStringLiteral("] "));
        messages.append(end < 0 ? line : line.mid(end + 2));
    }
    return messages;
}

bool DaemonProcess::waitForLog(const QString &message, int timeoutMs)
{
    // Reads the whole log on each poll, so a message written before the call counts too.
    return QTest::qWaitFor([&] { return logMessages().contains(message); }, timeoutMs);
}

int DaemonProcess::openSocketCount() const
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(m_pid);
    int sockets = 0;
    // The links of open sockets point to no real path, so QDir::System is needed to list them.
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        char target[256];
        const ssize_t length = ::readlink(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), target, sizeof target);
        // A descriptor closed since the listing makes readlink return -1 and adds 0. readlink
        // writes no terminating zero, hence the explicit length.
        sockets += length > 0 && QByteArray(target, length).startsWith("socket:");
    }
    return sockets;
}

long DaemonProcess::residentKilobytes(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "VmRSS:   5120 kB" loses its six-character label, is trimmed to "5120 kB" and gives
        // 5120.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}
