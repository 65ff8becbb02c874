#include "ProcessRunner.h"

#include <QFile>

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The whole environment of every tool.
char pathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char localeVariable[] = "LC_ALL=C";
char *toolEnvironment[] = {pathVariable, localeVariable, nullptr};

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none; the
// exit is then looked for at short intervals.
int exitDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

constexpr int exitCheckWithoutDescriptorMs = 50;

} // namespace

ProcessResult SystemProcessRunner::run(const QString &program, const QStringList &arguments)
{
    ProcessResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.startError = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> argStore;
    argStore.push_back(path);
    for (const QString &a : arguments)
        argStore.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child gets both output streams on the pipe, default signal dispositions and an empty
    // mask; everything else it might inherit is close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Descriptors some library opened without close-on-exec would otherwise keep another
    // runner's pipe open and its read-to-end waiting.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // A process group of its own, so that at the bound whatever the tool started goes with it
    // (a leftover child would hold the pipe open).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), toolEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);

    if (spawnError != 0) {
        ::close(pipeFds[0]);
        result.startError = QStringLiteral("The file \u201C%1\u201D could not be started: %2 (errno %3)")
                                .arg(program, QString::fromLocal8Bit(std::strerror(spawnError)))
                                .arg(spawnError);
        return result;
    }
    result.started = true;

    // Read to the end of the output and wait for the exit, both within the bound.
    const Clock::time_point deadline = Clock::now() + m_bound;
    const int exitFd = exitDescriptor(pid);
    bool outputEnded = false;
    bool exited = false;
    int status = 0;
    char buffer[8192];
    while (!outputEnded || !exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.killedAtBound = true;
            break;
        }
        pollfd watched[2];
        nfds_t count = 0;
        if (!outputEnded)
            watched[count++] = {pipeFds[0], POLLIN, 0};
        if (!exited && exitFd >= 0)
            watched[count++] = {exitFd, POLLIN, 0};
        const bool checkExitOften = !exited && exitFd < 0;
        const int waitMs = int(checkExitOften ? std::min<long long>(left, exitCheckWithoutDescriptorMs) : left);
        if (::poll(watched, count, waitMs) < 0 && errno != EINTR) {
            result.killedAtBound = true; // cannot watch it any longer: end it as at the bound
            break;
        }
        if (!outputEnded && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                result.output.append(buffer, n);
            else if (n == 0 || errno != EINTR)
                outputEnded = true;
        }
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
    }
    if (result.killedAtBound) {
        // The group outlives an exited leader while a member (holding the pipe) remains.
        ::kill(-pid, SIGKILL);
        if (!exited)
            ::kill(pid, SIGKILL);
    }
    ::close(pipeFds[0]);
    if (exitFd >= 0)
        ::close(exitFd);
    if (!exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessRunner &ProcessRunner::system()
{
    static SystemProcessRunner runner;
    return runner;
}
