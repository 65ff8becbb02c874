#include "PeerCheck.h"

#include "Logger.h"
#include "shared/LogText.h"

#include <QFile>

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Which file (or namespace) a name leads to, whatever path text names it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

FileIdentity identityOf(const struct stat &info)
{
    return FileIdentity{info.st_dev, info.st_ino};
}

// The process's folder in /proc, held open so that every look through it after the open is at one
// process: the path of its executable, that file itself and its user namespace are all read of the
// process that held the pid at the open, and once that process ends, looks fail rather than reach the
// next one given its pid. It does not make that process the peer: the pid is the one the kernel
// recorded when the peer connected, read before this open, and a peer that has ended by then may
// have left its pid to another process, which is then the one looked at.
class ProcessDirectory {
public:
    explicit ProcessDirectory(pid_t pid)
        : m_fd(::open(("/proc/" + QByteArray::number(pid)).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~ProcessDirectory()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ProcessDirectory(const ProcessDirectory &) = delete;
    ProcessDirectory &operator=(const ProcessDirectory &) = delete;

    int fd() const { return m_fd; }

    // The path of the program the process runs, as its bytes.
    std::optional<QByteArray> executablePath() const
    {
        char path[1024];
        const ssize_t length = m_fd < 0 ? -1 : ::readlinkat(m_fd, "exe", path, sizeof path - 1);
        if (length <= 0)
            return std::nullopt;
        return QByteArray(path, length);
    }

private:
    const int m_fd;
};

// What a name inside a process's folder leads to ("exe": the running file itself, not whatever
// now sits at its path; "ns/user": its user namespace).
std::optional<struct stat> statIn(int process, const char *name)
{
    struct stat info{};
    if (process < 0 || ::fstatat(process, name, &info, 0) != 0)
        return std::nullopt;
    return info;
}

std::optional<struct stat> statOf(const QByteArray &path)
{
    struct stat info{};
    if (::stat(path.constData(), &info) != 0)
        return std::nullopt;
    return info;
}

std::optional<FileIdentity> ownUserNamespace()
{
    const std::optional<struct stat> info = statOf("/proc/self/ns/user");
    return info ? std::optional<FileIdentity>(identityOf(*info)) : std::nullopt;
}

QString unauthorizedLine(std::optional<pid_t> pid, uid_t uid)
{
    return QStringLiteral("SECURITY: Unauthorized connection attempt from PID %1, UID %2").arg(PeerCheck::pidText(pid)).arg(uid);
}

} // namespace

std::optional<PeerCredentials> PeerCredentials::of(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    PeerCredentials peer;
    peer.uid = credentials.uid;
    if (credentials.pid >= 1)
        peer.pid = credentials.pid;
    return peer;
}

RefusalLog::RefusalLog(Limits limits, Clock clock, QString leftOutLine)
    : m_limits(limits), m_leftOutLine(std::move(leftOutLine)), m_clock(std::move(clock))
{
}

bool RefusalLog::admit(uid_t uid)
{
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closed)
        return true;
    Window &window = m_windows[uid];
    if (window.logged == 0 || now - window.start >= m_limits.window) {
        if (window.leftOut > 0)
            writeLeftOut(uid, window.leftOut);
        window = Window{now, 0, 0};
    }
    if (window.logged < m_limits.burst) {
        ++window.logged;
        return true;
    }
    ++window.leftOut;
    return false;
}

std::chrono::milliseconds RefusalLog::flush()
{
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_lock);
    return flushLocked(now, false);
}

void RefusalLog::close()
{
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_lock);
    flushLocked(now, true);
    m_closed = true;
}

void RefusalLog::reopen()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = false;
}

std::chrono::milliseconds RefusalLog::flushLocked(std::chrono::steady_clock::time_point now, bool all)
{
    // With no window open, a refusal that comes later opens one whose end nobody else would notice:
    // look again within a window's length.
    std::chrono::milliseconds due = m_limits.window;
    for (auto entry = m_windows.begin(); entry != m_windows.end();) {
        const Window &window = entry->second;
        const auto end = window.start + m_limits.window;
        if (all || now >= end) {
            if (window.leftOut > 0)
                writeLeftOut(entry->first, window.leftOut);
            entry = m_windows.erase(entry);
            continue;
        }
        due = std::min(due, std::chrono::ceil<std::chrono::milliseconds>(end - now));
        ++entry;
    }
    return due;
}

void RefusalLog::writeLeftOut(uid_t uid, qint64 leftOut) const
{
    Logger::log(m_leftOutLine.arg(leftOut).arg(uid));
}

PeerCheck::PeerCheck(QString trustedExecutable, RefusalLog::Limits limits, RefusalLog::Clock clock)
    : m_trustedExecutable(std::move(trustedExecutable))
    , m_refusals(limits, clock)
    , m_served(limits, clock, QStringLiteral("%1 more connections from UID %2 were not logged"))
    , m_records(limits, clock, QStringLiteral("SECURITY: %1 more security and failure lines of connections from UID %2 were not logged"))
{
}

QString PeerCheck::pidText(std::optional<pid_t> pid)
{
    return pid ? QString::number(*pid) : QStringLiteral("unknown");
}

std::chrono::milliseconds PeerCheck::flush()
{
    return std::min({m_refusals.flush(), m_served.flush(), m_records.flush()});
}

void PeerCheck::closeLogs()
{
    m_refusals.close();
    m_served.close();
    m_records.close();
}

void PeerCheck::openLogs()
{
    m_refusals.reopen();
    m_served.reopen();
    m_records.reopen();
}

std::optional<QString> PeerCheck::refusalReason(int process, const QByteArray &path) const
{
    // First what can be read without touching the peer's files: a file system of the peer's making
    // could keep a look at its file waiting.
    static const std::optional<FileIdentity> ownNamespace = ownUserNamespace();
    const std::optional<struct stat> peerNamespace = statIn(process, "ns/user");
    // In a namespace of its own a user can point its process's executable at any file, or mount any
    // file at any path.
    if (!peerNamespace || !ownNamespace || identityOf(*peerNamespace) != *ownNamespace)
        return QStringLiteral("it runs in another user namespace");
    const QByteArray trusted = QFile::encodeName(m_trustedExecutable);
    if (path != trusted)
        return QString();
    const std::optional<struct stat> running = statIn(process, "exe");
    const std::optional<struct stat> installed = statOf(trusted);
    if (!running || !installed || identityOf(*running) != identityOf(*installed))
        return QStringLiteral("the file it runs is not the installed executable");
    // Anyone who could rewrite the file could speak for the application.
    if (running->st_uid != 0 || (running->st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("the installed executable can be changed by users other than root");
    return std::nullopt;
}

PeerVerdict PeerCheck::check(const PeerCredentials &peer)
{
    PeerVerdict verdict;
    verdict.lines.append(QStringLiteral("Connection from PID: %1, UID: %2").arg(pidText(peer.pid)).arg(peer.uid));
    if (peer.uid == 0) {
        verdict.allowed = true;
        return verdict;
    }
    if (peer.pid) {
        const ProcessDirectory process(*peer.pid);
        if (const std::optional<QByteArray> path = process.executablePath()) {
            const QString shown = LogText::peer(*path);
            verdict.lines.append(QStringLiteral("Process path for PID %1: %2").arg(*peer.pid).arg(shown));
            const std::optional<QString> reason = refusalReason(process.fd(), *path);
            verdict.allowed = !reason;
            if (reason) {
                QString line = QStringLiteral("SECURITY: Process at %1 is not a Velquist application").arg(shown);
                if (!reason->isEmpty())
                    line += QStringLiteral(" (%1)").arg(*reason);
                verdict.lines.append(line);
            }
        } else {
            verdict.lines.append(QStringLiteral("Could not get path for PID ") + QString::number(*peer.pid));
        }
    }
    if (verdict.allowed) {
        verdict.logged = m_served.admit(peer.uid);
    } else {
        verdict.lines.append(unauthorizedLine(peer.pid, peer.uid));
        verdict.logged = m_refusals.admit(peer.uid);
    }
    return verdict;
}
