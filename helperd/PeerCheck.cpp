#include "PeerCheck.h"

#include "Logger.h"
#include "shared/LogText.h"

#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray procExe(pid_t pid)
{
    return "/proc/" + QByteArray::number(pid) + "/exe";
}

// The path of the program the process runs, as its bytes.
std::optional<QByteArray> executablePath(pid_t pid)
{
    char path[1024];
    const ssize_t length = ::readlink(procExe(pid).constData(), path, sizeof path - 1);
    if (length <= 0)
        return std::nullopt;
    return QByteArray(path, length);
}

// The running file itself (not whatever now sits at its path) must be owned by root and writable
// by nobody else, or anyone who could replace its contents could speak for the application.
bool isProtectedFile(pid_t pid)
{
    struct stat info{};
    return ::stat(procExe(pid).constData(), &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

RefusalLog::RefusalLog(Limits limits, Clock clock) : m_limits(limits), m_clock(std::move(clock)) {}

bool RefusalLog::admit(uid_t uid)
{
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_lock);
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
    // With no window open, a refusal that comes later opens one whose end nobody else would notice:
    // look again within a window's length.
    std::chrono::milliseconds due = m_limits.window;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto entry = m_windows.begin(); entry != m_windows.end();) {
        const Window &window = entry->second;
        const auto end = window.start + m_limits.window;
        if (now >= end) {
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

void RefusalLog::writeLeftOut(uid_t uid, qint64 leftOut)
{
    Logger::log(QStringLiteral("SECURITY: %1 more refused connections from UID %2 were not logged").arg(leftOut).arg(uid));
}

PeerCheck::PeerCheck(QString trustedExecutable, RefusalLog::Limits limits, RefusalLog::Clock clock)
    : m_trustedExecutable(std::move(trustedExecutable)), m_refusals(limits, std::move(clock))
{
}

QString PeerCheck::pidText(std::optional<pid_t> pid)
{
    return pid ? QString::number(*pid) : QStringLiteral("unknown");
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
        if (const std::optional<QByteArray> path = executablePath(*peer.pid)) {
            const QString shown = LogText::peer(*path);
            verdict.lines.append(QStringLiteral("Process path for PID %1: %2").arg(*peer.pid).arg(shown));
            verdict.allowed = *path == QFile::encodeName(m_trustedExecutable) && isProtectedFile(*peer.pid);
            if (!verdict.allowed)
                verdict.lines.append(QStringLiteral("SECURITY: Process at %1 is not a Velquist application").arg(shown));
        } else {
            verdict.lines.append(QStringLiteral("Could not get path for PID ") + QString::number(*peer.pid));
        }
    }
    if (!verdict.allowed) {
        verdict.lines.append(unauthorizedLine(peer.pid, peer.uid));
        verdict.logged = m_refusals.admit(peer.uid);
    }
    return verdict;
}
