#include "Logger.h"

#include "platform/WriteAll.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The log file, kept open for appending. Every line goes to it with one write; with O_APPEND the
// kernel places each write whole at the end, so writers need no lock of their own. A thread that
// finds the file gone swaps in a new one; threads still writing to the old one hold it through their
// reference, so its descriptor is closed only after the last of them let go.
class OpenLog {
public:
    explicit OpenLog(QByteArray path) : m_path(std::move(path))
    {
        // No symbolic link is followed: a link planted at the log's path must not make root append
        // to a file of someone else's choosing.
        m_fd = ::open(m_path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        struct stat opened{};
        if (m_fd >= 0 && ::fstat(m_fd, &opened) == 0) {
            m_device = opened.st_dev;
            m_inode = opened.st_ino;
        }
    }
    ~OpenLog()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenLog(const OpenLog &) = delete;
    OpenLog &operator=(const OpenLog &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // A removed file still takes writes, which nobody will ever read: one fstat per line notices.
    bool isRemoved() const
    {
        struct stat now{};
        return ::fstat(m_fd, &now) != 0 || now.st_nlink == 0;
    }

    // Whether the path still leads to this file: false after the file was moved away (or never
    // opened). Costs a look-up of the path, so it is asked at most once a second.
    bool isAtPath() const
    {
        struct stat atPath{};
        return m_fd >= 0 && ::lstat(m_path.constData(), &atPath) == 0 && atPath.st_dev == m_device && atPath.st_ino == m_inode;
    }

    void write(const QByteArray &line) const
    {
        // Failures of the log file are ignored: logging must never stop the daemon.
        if (m_fd >= 0)
            [[maybe_unused]] const ssize_t written = ::write(m_fd, line.constData(), size_t(line.size()));
    }

private:
    const QByteArray m_path;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// Opened by the first line, not before: a program that links the daemon's code but never logs
// leaves the system's log alone.
std::atomic<std::shared_ptr<OpenLog>> openLog;
std::atomic<qint64> pathCheckedAt{0};
std::mutex reopening; // only threads that found the file gone wait here, never a plain write
QByteArray logPath = QByteArrayLiteral("/var/log/velquist-helper.log"); // under `reopening`

thread_local const Logger::Bounded *bound = nullptr;

// How the lines that carry a failure begin, after the component's own one-word prefix when it has
// one ("FirewallWatchdog: ").
const QLatin1String failureOpenings[] = {
    QLatin1String("Failed to "),
    QLatin1String("Command failed: "),
    QLatin1String("Accept failed: "),
    QLatin1String("Could not "),
    QLatin1String("DNS settings applied with some errors: "),
    QLatin1String("DoH configuration warning: "),
    QLatin1String("Profile installation may require user interaction: "),
};

std::atomic<bool> capturing{false};
std::mutex captureLock;
std::function<void(const QString &)> capture;

std::shared_ptr<OpenLog> currentLog(qint64 now)
{
    std::shared_ptr<OpenLog> log = openLog.load();
    qint64 checked = pathCheckedAt.load(std::memory_order_relaxed);
    // Whether the file was moved away is looked at by one line a second; a removal by every line.
    const bool checkPath = checked != now && pathCheckedAt.compare_exchange_strong(checked, now);
    if (log && log->isOpen() && !log->isRemoved() && (!checkPath || log->isAtPath()))
        return log;
    if (log && !log->isOpen() && !checkPath)
        return log; // a file that could not be opened is tried again once a second, not every line
    std::lock_guard lock(reopening);
    const std::shared_ptr<OpenLog> current = openLog.load();
    if (current != log)
        return current; // another thread made it again meanwhile
    auto reopened = std::make_shared<OpenLog>(logPath);
    openLog.store(reopened);
    return reopened;
}

// The stamp changes once a second: each thread formats it once a second, not once a line.
QByteArray stampOf(qint64 second)
{
    thread_local qint64 formattedSecond = -1;
    thread_local QByteArray formatted;
    if (second != formattedSecond) {
        formatted = QDateTime::fromSecsSinceEpoch(second, Qt::UTC).toString(Qt::ISODate).toLatin1();
        formattedSecond = second;
    }
    return formatted;
}

} // namespace

namespace Logger {

bool isRecordLine(const QString &message)
{
    if (message.startsWith(QLatin1String("SECURITY: ")))
        return true;
    // Texts of peers come only after a line's own opening, so none of them can make a line a record.
    QStringView text(message);
    const qsizetype colon = text.indexOf(u": ");
    const QStringView afterPrefix =
        colon > 0 && std::all_of(text.begin(), text.begin() + colon, [](QChar c) { return c.isLetter(); })
            ? text.mid(colon + 2)
            : QStringView();
    return std::any_of(std::begin(failureOpenings), std::end(failureOpenings), [&](QLatin1String opening) {
        return text.startsWith(opening) || afterPrefix.startsWith(opening);
    });
}

void log(const QString &message)
{
    if (const Bounded *const current = bound) {
        bound = nullptr;
        const bool written = current->admits(message);
        bound = current;
        if (!written)
            return;
    }
    const qint64 now = qint64(std::time(nullptr));
    QByteArray line;
    const QByteArray text = message.toUtf8();
    const QByteArray stamp = stampOf(now);
    line.reserve(stamp.size() + text.size() + 4);
    line.append('[').append(stamp).append("] ").append(text).append('\n');

    writeAll(STDOUT_FILENO, line);
    currentLog(now)->write(line);

    if (capturing.load(std::memory_order_acquire)) {
        std::lock_guard lock(captureLock);
        if (capture)
            capture(message);
    }
}

Bounded::Bounded(bool ordinaryLines, std::function<bool()> admitsRecord)
    : m_ordinaryLines(ordinaryLines), m_admitsRecord(std::move(admitsRecord)), m_outer(bound)
{
    bound = this;
}

Bounded::~Bounded()
{
    bound = m_outer;
}

bool Bounded::admits(const QString &message) const
{
    return isRecordLine(message) ? m_admitsRecord() : m_ordinaryLines;
}

void setLogFilePath(const QString &path)
{
    std::lock_guard lock(reopening);
    logPath = QFile::encodeName(path);
    openLog.store(nullptr);
}

void setCapture(std::function<void(const QString &message)> newCapture)
{
    std::lock_guard lock(captureLock);
    capture = std::move(newCapture);
    capturing.store(bool(capture), std::memory_order_release);
}

} // namespace Logger
