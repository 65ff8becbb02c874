#include "HelperSocketClient.h"

#include <QFile>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t maximumReplySize = 8192;

// Only async-signal-safe calls from here to exchangeOn: they also run in a forked child of a
// threaded process.
int connectTo(const QByteArray &path)
{
    sockaddr_un address{};
    if (size_t(path.size()) >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The reply's length in `reply`, or 0 when none came.
ssize_t exchangeOn(int fd, const QByteArray &request, char (&reply)[maximumReplySize])
{
    const timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // A refused peer's request may find the connection already closed; the refusal is still there
    // to read.
    [[maybe_unused]] const ssize_t sent = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    const ssize_t received = ::recv(fd, reply, sizeof reply, 0);
    return received > 0 ? received : 0;
}

// In a forked child: takes `uid`'s identity, then runs `program` when one is given; returns only
// to go on without one.
void becomeUserOrRun(uid_t uid, const char *program, const char *const *arguments)
{
    if (::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0)
        ::_exit(3);
    if (program) {
        ::execv(program, const_cast<char *const *>(arguments));
        ::_exit(4);
    }
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, got);
    return bytes;
}

} // namespace

namespace HelperSocketClient {

std::optional<QByteArray> exchange(const QByteArray &request, const QString &socketPath)
{
    const int fd = connectTo(QFile::encodeName(socketPath));
    if (fd < 0)
        return std::nullopt;
    char reply[maximumReplySize];
    const ssize_t length = exchangeOn(fd, request, reply);
    ::close(fd);
    return length > 0 ? std::optional<QByteArray>(QByteArray(reply, length)) : std::nullopt;
}

std::optional<HelperResponse> send(const HelperRequest &request, const QString &socketPath)
{
    const std::optional<QByteArray> reply = exchange(request.encode(), socketPath);
    return reply ? HelperResponse::decode(*reply) : std::nullopt;
}

std::optional<HelperStatus> status(const QString &socketPath)
{
    const std::optional<HelperResponse> reply = send(command(QStringLiteral("status")), socketPath);
    if (!reply || !reply->success || !reply->data)
        return std::nullopt;
    return HelperStatus::decode(*reply->data);
}

bool connectAndClose(const QString &socketPath)
{
    const int fd = connectTo(QFile::encodeName(socketPath));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

namespace {

// Forks a child that takes `uid`'s identity with its standard output on a pipe, then runs
// `arguments` when there are any and `body` otherwise (its result is the exit status).
ProgramRun forkAsUser(uid_t uid, const QList<QByteArray> &arguments, const std::function<int()> &body)
{
    // Everything the child needs is prepared before the fork.
    std::vector<const char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(argument.constData());
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        becomeUserOrRun(uid, argv.front(), argv.data());
        ::_exit(body());
    }
    ::close(pipeEnds[1]);
    ProgramRun run;
    run.output = child > 0 ? readAll(pipeEnds[0]) : QByteArray();
    ::close(pipeEnds[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    return run;
}

} // namespace

ProgramRun runAsUser(uid_t uid, const QList<QByteArray> &arguments)
{
    return forkAsUser(uid, arguments, [] { return 4; });
}

std::optional<QByteArray> exchangeAsUser(uid_t uid, const QByteArray &request, const QString &socketPath, const QString &program)
{
    const QByteArray path = QFile::encodeName(socketPath);
    QList<QByteArray> arguments;
    if (!program.isEmpty())
        arguments = {QFile::encodeName(program), "--socket", path, request};
    const ProgramRun run = forkAsUser(uid, arguments, [&] {
        const int fd = connectTo(path);
        char reply[maximumReplySize];
        const ssize_t length = fd < 0 ? 0 : exchangeOn(fd, request, reply);
        if (length == 0)
            return 1;
        [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, reply, size_t(length));
        return 0;
    });
    if (run.exitStatus != 0)
        return std::nullopt;
    return run.output.trimmed();
}

HeldConnections::HeldConnections(uid_t uid, int count, const QString &socketPath, const QString &program)
{
    // Everything the child needs is prepared before the fork.
    const QByteArray path = QFile::encodeName(socketPath);
    const QByteArray programPath = QFile::encodeName(program);
    const QByteArray countText = QByteArray::number(count);
    const char *arguments[] = {programPath.constData(), "--socket", path.constData(), "--hold", countText.constData(), nullptr};
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(report[1], STDOUT_FILENO);
        ::dup2(hold[0], STDIN_FILENO);
        // Without an exec the pipes' other ends stay open here too: the hold would never end.
        ::close(hold[1]);
        ::close(report[0]);
        becomeUserOrRun(uid, program.isEmpty() ? nullptr : programPath.constData(), arguments);
        for (int i = 0; i < count; ++i) {
            const char connected = connectTo(path) >= 0 ? '1' : '0';
            [[maybe_unused]] const ssize_t put = ::write(STDOUT_FILENO, &connected, 1);
        }
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    char byte;
    for (int i = 0; m_pid > 0 && i < count && ::read(report[0], &byte, 1) == 1; ++i)
        m_connected += byte == '1';
    ::close(report[0]);
}

HeldConnections::~HeldConnections()
{
    if (m_hold >= 0)
        ::close(m_hold);
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

HelperRequest command(const QString &name, std::optional<QString> token)
{
    return {name, std::nullopt, std::move(token)};
}

HelperRequest updateSettings(const HelperDNSSettings &settings, std::optional<QString> token)
{
    return {QStringLiteral("updateSettings"), settings.encode(), std::move(token)};
}

} // namespace HelperSocketClient
