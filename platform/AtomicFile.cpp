#include "AtomicFile.h"

#include "WriteAll.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString failure(const char *operation, const QString &path, int error)
{
    return QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(operation), path, QString::fromLocal8Bit(std::strerror(error)));
}

// Fills an open temporary file; the failure's description, or nothing.
std::optional<QString> fill(int fd, const QString &temporary, const QByteArray &bytes, mode_t mode,
                            std::optional<gid_t> group)
{
    // The group first: the wider mode only ever applies to the final group.
    if (group && ::fchown(fd, uid_t(-1), *group) != 0)
        return failure("Could not set the group of", temporary, errno);
    if (::fchmod(fd, mode) != 0)
        return failure("Could not set the mode of", temporary, errno);
    if (!writeAll(fd, bytes))
        return failure("Could not write", temporary, errno);
    if (::fsync(fd) != 0)
        return failure("Could not sync", temporary, errno);
    return std::nullopt;
}

// The six characters mkostemp puts in place of "XXXXXX".
bool isTemporarySuffix(QStringView suffix)
{
    if (suffix.size() != 6)
        return false;
    for (const QChar c : suffix) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

} // namespace

namespace AtomicFile {

std::optional<QString> write(const QString &path, const QByteArray &bytes, mode_t mode, std::optional<gid_t> group)
{
    // A fresh name each time, created exclusively with owner-only access: a temporary left behind by
    // a run that crashed (whose process id a later run may get again) never blocks a write.
    QByteArray temporaryName = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporaryName.data(), O_CLOEXEC);
    const int createError = errno;
    const QString temporary = QFile::decodeName(temporaryName);
    if (fd < 0)
        return failure("Could not create", temporary, createError);
    std::optional<QString> error = fill(fd, temporary, bytes, mode, group);
    ::close(fd);
    if (!error && ::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0)
        error = failure("Could not move into place", path, errno);
    if (error)
        ::unlink(temporaryName.constData());
    return error;
}

QStringList removeStaleTemporaries(const QString &path)
{
    const QFileInfo target(path);
    const QString prefix = target.fileName() + QLatin1Char('.');
    QDir folder = target.dir();
    QStringList removed;
    for (const QString &name : folder.entryList({prefix + QStringLiteral("??????")}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (!isTemporarySuffix(QStringView(name).mid(prefix.size())))
            continue;
        const QByteArray candidate = QFile::encodeName(folder.filePath(name));
        struct stat info{};
        // lstat: a link with a matching name is not one of ours.
        if (::lstat(candidate.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(candidate.constData()) == 0)
            removed.append(folder.filePath(name));
    }
    return removed;
}

std::optional<QString> makeFolder(const QString &path)
{
    if (QDir().mkpath(path))
        return std::nullopt;
    return QStringLiteral("Could not create folder %1").arg(path);
}

} // namespace AtomicFile
