#include "Logger.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// One lock keeps each line whole on both standard output and the file.
QMutex writeLock;
QString logFilePath = QStringLiteral("/var/log/velquist-helper.log");
std::function<void(const QString &)> capture;
} // namespace

namespace Logger {

void log(const QString &message)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    const QByteArray line = (QStringLiteral("[") + stamp + QStringLiteral("] ") + message).toUtf8() + '\n';

    QMutexLocker locker(&writeLock);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
    const int fd = ::open(QFile::encodeName(logFilePath).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Write failures of the log file are ignored: logging must never stop the daemon.
        [[maybe_unused]] ssize_t written = ::write(fd, line.constData(), size_t(line.size()));
        ::close(fd);
    }
    if (capture)
        capture(message);
}

void setLogFilePath(const QString &path)
{
    QMutexLocker locker(&writeLock);
    logFilePath = path;
}

void setCapture(std::function<void(const QString &message)> newCapture)
{
    QMutexLocker locker(&writeLock);
    capture = std::move(newCapture);
}

} // namespace Logger
