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

UserDefaults::Write UserDefaults::set(const QString &key, const QVariant &value)
{
    QMutexLocker locker(&defaultsLock());
    reopenAfterFailure();
    const std::optional<QVariant> before = m_settings->contains(key) ? std::optional(m_settings->value(key)) : std::nullopt;
    m_settings->setValue(key, value);
    return commit(Write::Kind::save, key, before);
}

UserDefaults::Write UserDefaults::remove(const QString &key)
{
    QMutexLocker locker(&defaultsLock());
    reopenAfterFailure();
    const std::optional<QVariant> before = m_settings->contains(key) ? std::optional(m_settings->value(key)) : std::nullopt;
    m_settings->remove(key);
    return commit(Write::Kind::removal, key, before);
}

QString UserDefaults::filePath() const
{
    return m_settings->fileName();
}

// QSettings keeps a change that it could not write and tries it again with the next one, and keeps
// the first error it met for ever. A failed change is put back as it was, so that reads show the
// disk, and the next change starts on settings read anew, so that it reports its own outcome.
UserDefaults::Write UserDefaults::commit(Write::Kind kind, const QString &key, const std::optional<QVariant> &before)
{
    const QString error = syncToDisk();
    if (error.isEmpty())
        return Write(kind, key, QString());
    if (before)
        m_settings->setValue(key, *before);
    else
        m_settings->remove(key);
    m_failed = true;
    return Write(kind, key, error);
}

// Not at once after the failure: new settings on the same file share its pending changes and
// would meet the same error while the folder is still not writable.
void UserDefaults::reopenAfterFailure()
{
    if (!m_failed)
        return;
    m_failed = false;
    const QString path = m_settings->fileName();
    m_settings.reset();
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

QString UserDefaults::syncToDisk()
{
    m_settings->sync();
    const QByteArray path = QFile::encodeName(m_settings->fileName());
    switch (m_settings->status()) {
    case QSettings::NoError:
        ::chmod(path.constData(), S_IRUSR | S_IWUSR);
        return QString();
    case QSettings::FormatError:
        return QStringLiteral("The user defaults file %1 is damaged").arg(m_settings->fileName());
    case QSettings::AccessError:
        break;
    }
    return QStringLiteral("The user defaults file %1 could not be written").arg(m_settings->fileName());
}

QString UserDefaults::Write::failureText() const
{
    return (m_kind == Kind::save ? QStringLiteral("Failed to save ") : QStringLiteral("Failed to remove ")) + m_key +
           QStringLiteral(": ") + m_error;
}
