#include "UserDefaults.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// QSettings is reentrant, not thread-safe; one lock per process keeps it simple.
QMutex &defaultsLock()
{
    static QMutex lock;
    return lock;
}
} // namespace

namespace {
// What a save killed half way leaves behind, removed before this process saves anything (the
// application runs once per user): the settings' temporaries, which hold the device record, and
// locks whose owner died before writing its name into them. QSettings would wait half a minute on
// such a lock before taking it for stale; a lock that names its dead owner is taken over at once.
void removeLeftoversOfKilledSaves(const QString &filePath)
{
    AtomicFile::removeStaleTemporaries(filePath);
    const QFileInfo target(filePath);
    static const QRegularExpression lockSuffix(QStringLiteral("^\\.lock(\\.rmlock)*$"));
    for (const QFileInfo &file : target.dir().entryInfoList({target.fileName() + QStringLiteral(".lock*")},
                                                           QDir::Files | QDir::Hidden | QDir::System)) {
        const bool isLock = lockSuffix.match(file.fileName().mid(target.fileName().size())).hasMatch();
        if (isLock && !file.isSymLink() && file.size() == 0)
            QFile::remove(file.filePath());
    }
}

// The record stored here carries the DNS token: the file is private from its first byte, and
// later rewrites keep the mode of the existing file.
QString preparedFile(const QString &filePath)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    removeLeftoversOfKilledSaves(filePath);
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0)
        ::close(fd);
    return filePath;
}
} // namespace

UserDefaults::UserDefaults(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(preparedFile(filePath), QSettings::IniFormat))
{
}

UserDefaults::~UserDefaults() = default;

UserDefaults &UserDefaults::standard()
{
    static UserDefaults defaults(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                                 + QStringLiteral("/velquist/com.velquist.childmac.ini"));
    return defaults;
}

bool UserDefaults::contains(const QString &key) const
{
    QMutexLocker locker(&defaultsLock());
    return m_settings->contains(key);
}

QVariant UserDefaults::value(const QString &key) const
{
    QMutexLocker locker(&defaultsLock());
    return m_settings->value(key);
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const
{
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v.toByteArray();
}

bool UserDefaults::boolValue(const QString &key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // The ini format reads booleans back as text.
    if (v.typeId() == QMetaType::QString)
        return v.toString() == QLatin1String("true");
    return false;
}

void UserDefaults::set(const QString &key, const QVariant &value)
{
    QMutexLocker locker(&defaultsLock());
    m_settings->setValue(key, value);
    syncToDisk();
}

void UserDefaults::remove(const QString &key)
{
    QMutexLocker locker(&defaultsLock());
    m_settings->remove(key);
    syncToDisk();
}

QString UserDefaults::filePath() const
{
    return m_settings->fileName();
}

void UserDefaults::syncToDisk()
{
    m_settings->sync();
    ::chmod(QFile::encodeName(m_settings->fileName()).constData(), S_IRUSR | S_IWUSR);
}
