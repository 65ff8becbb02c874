/*
 * Keeps the daemon's settings in memory under m_mutex and mirrors them to a JSON file. load
 * replaces the memory copy only when the file passes the ownership checks and decodes completely;
 * otherwise the settings already held stay in force. Every change is made and written under the
 * same lock, so the file follows the order of the changes. Failures to read or write are logged,
 * not returned to the caller.
 */
#include "ConfigurationManager.h"

#include "Logger.h"
#include "platform/AtomicFile.h"
#include "shared/JsonFields.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString timeText(const QDateTime &time)
{
    // The Z is quoted literal text, so the time must be converted to UTC first. Fractions of a
    // second are dropped: 10:05:00.750 at UTC+1 is written as 09:05:00Z.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Only "2025-01-31T09:05:00Z": any other form of time makes the file unreadable.
std::optional<QDateTime> parseTime(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // The pattern checks only the shape; this step turns down impossible dates such as 2025-02-30.
    QDateTime time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    if (!time.isValid())
        return std::nullopt;
    // The quoted Z means nothing to fromString, which gives a local time. This keeps the clock
    // reading and relabels it as UTC; without it, 09:05 on a machine at UTC+1 would mean 08:05
    // UTC.
    time.setTimeZone(QTimeZone::utc());
    return time;
}

} // namespace

ConfigurationManager::ConfigurationManager(QString path, QString directory)
    : configPath(std::move(path)), configDirectory(std::move(directory))
{
}

QByteArray ConfigurationManager::encode(const HelperSettings &settings)
{
    QJsonObject object{
        {QStringLiteral("isProtectionEnabled"), settings.isProtectionEnabled},
        {QStringLiteral("dnsSettings"), settings.dnsSettings.toJson()},
        {QStringLiteral("lastUpdated"), timeText(settings.lastUpdated)},
        {QStringLiteral("version"), settings.version},
    };
    // With no token the key is left out altogether, which decode reads through optionalText.
    if (settings.authToken)
        object.insert(QStringLiteral("authToken"), *settings.authToken);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<HelperSettings> ConfigurationManager::decode(const QByteArray &document, QString *error)
{
    const JsonDocumentObject parsed = parseJsonObject(document);
    JsonFields fields(parsed.object);
    if (parsed.error)
        fields.fail(*parsed.error);

    HelperSettings settings;
    settings.isProtectionEnabled = fields.flag(QStringLiteral("isProtectionEnabled"));
    const std::optional<HelperDNSSettings> dnsSettings = HelperDNSSettings::fromJson(fields.object(QStringLiteral("dnsSettings")));
    if (!dnsSettings)
        fields.fail(QStringLiteral("key \"dnsSettings\" is not a readable DNS policy"));
    const QString lastUpdated = fields.text(QStringLiteral("lastUpdated"));
    const std::optional<QDateTime> time = parseTime(lastUpdated);
    if (!time)
        fields.fail(QStringLiteral("key \"lastUpdated\" is not a time of the form 2025-01-31T09:05:00Z"));
    const double version = fields.number(QStringLiteral("version"));
    // The bound is 2 to the 53rd, past which a double cannot hold every integer. It is tested
    // first because casting an out-of-range double to qint64 is undefined. 3.0 passes; 3.5 casts
    // to 3, differs and fails.
    if (std::abs(version) > 9007199254740992.0 || version != double(qint64(version)))
        fields.fail(QStringLiteral("key \"version\" is not an integer"));
    settings.authToken = fields.optionalText(QStringLiteral("authToken"));

    // Reading goes on after a failed field, so this test must come before the two dereferences
    // below: an empty dnsSettings or time has already called fail.
    if (!fields.ok()) {
        if (error)
            *error = *fields.error();
        return std::nullopt;
    }
    settings.dnsSettings = *dnsSettings;
    settings.lastUpdated = *time;
    settings.version = qint64(version);
    return settings;
}

void ConfigurationManager::load()
{
    const QByteArray path = QFile::encodeName(configPath);
    struct stat info{};
    // lstat looks at the path itself, so a link that points nowhere still counts as present and is
    // turned down on opening. Only ENOENT means there is no file yet; other errors go on to be
    // reported by the read.
    if (::lstat(path.constData(), &info) != 0 && errno == ENOENT) {
        Logger::log(QStringLiteral("No config file found, using defaults"));
        return;
    }
    QString error;
    std::optional<HelperSettings> loaded;
    if (const std::optional<QByteArray> bytes = readTrustedFile(configPath, &error))
        loaded = decode(*bytes, &error);
    if (!loaded) {
        Logger::log(QStringLiteral("Failed to load configuration: ") + error);
        return;
    }
    // The lock is taken only after reading and decoding, so callers of settings() do not wait for
    // the disk.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = *loaded;
    Logger::log(QStringLiteral("Configuration loaded from ") + configPath);
}

std::optional<QByteArray> ConfigurationManager::readTrustedFile(const QString &filePath, QString *error)
{
    // No link is followed, and the checks are made on the file that was opened, so nothing can be
    // swapped in between.
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(filePath, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat info{};
    std::optional<QByteArray> bytes;
    if (::fstat(fd, &info) != 0) {
        *error = QStringLiteral("%1: %2").arg(filePath, QString::fromLocal8Bit(std::strerror(errno)));
    } else if (!S_ISREG(info.st_mode)) {
        *error = filePath + QStringLiteral(" is not a regular file");
    } else if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Whoever else could write it could choose the administrator token.
        *error = QStringLiteral("%1 is owned by UID %2 with mode %3; only a file of UID %4 that no one else can write is trusted")
                     .arg(filePath)
                     .arg(info.st_uid)
                     .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
                     .arg(::geteuid());
    } else {
        // DontCloseHandle leaves the descriptor to the close call at the end, which serves every
        // branch, so it is closed exactly once.
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            bytes = file.readAll();
        // readAll has no failure result and may return only part of the file, so the error state
        // is checked and partial bytes are thrown away.
        if (!bytes || file.error() != QFileDevice::NoError) {
            *error = file.errorString();
            bytes.reset();
        }
    }
    ::close(fd);
    return bytes;
}

void ConfigurationManager::secureDirectory()
{
    const QByteArray path = QFile::encodeName(configDirectory);
    std::optional<QString> error = AtomicFile::makeFolder(configDirectory);
    // Later steps work on this descriptor rather than the path, so the folder that was inspected
    // is the one that gets changed.
    const int fd = error ? -1 : ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info{};
    if (!error && (fd < 0 || ::fstat(fd, &info) != 0))
        error = QStringLiteral("%1: %2").arg(configDirectory, QString::fromLocal8Bit(std::strerror(errno)));
    // Anyone who could write in the folder could put their own configuration, and so their own
    // token, in place: it belongs to the daemon's user and only it may write there.
    if (!error && (info.st_uid != ::geteuid() || info.st_gid != ::getegid() || (info.st_mode & 07777) != 0755)) {
        // The mask 07777 takes in the special bits too, so 01755 is reset just as 0775 is. info
        // keeps the earlier values for the log line.
        if (::fchown(fd, ::geteuid(), ::getegid()) != 0 || ::fchmod(fd, 0755) != 0)
            error = QStringLiteral("%1: %2").arg(configDirectory, QString::fromLocal8Bit(std::strerror(errno)));
        else
            Logger::log(QStringLiteral("SECURITY: %1 was owned by UID %2 with mode %3; now UID %4 with mode 0755")
                            .arg(configDirectory)
                            .arg(info.st_uid)
                            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
                            .arg(::geteuid()));
    }
    if (fd >= 0)
        ::close(fd);
    if (error)
        Logger::log(QStringLiteral("Failed to secure the state folder: ") + *error);
}

void ConfigurationManager::save()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    saveLocked();
}

HelperSettings ConfigurationManager::settings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned as a copy, so the caller can read it after the lock is released.
    return m_settings;
}

void ConfigurationManager::change(const std::function<void(HelperSettings &)> &edit)
{
    // edit runs with the mutex held, and std::mutex is not recursive: calling settings(), save()
    // or another change from inside it would deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    edit(m_settings);
    saveLocked();
}

bool ConfigurationManager::changeIfDifferent(const std::function<void(HelperSettings &)> &edit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Editing a copy lets an edit that alters nothing skip the disk write. True means the settings
    // in memory changed, even if writing them failed.
    HelperSettings edited = m_settings;
    edit(edited);
    if (edited == m_settings)
        return false;
    m_settings = std::move(edited);
    saveLocked();
    return true;
}

// The caller must already hold m_mutex, since m_settings is read here without locking. When
// writing fails, the new settings stay in memory and the next save tries again. Mode 0600 keeps
// the token inside the file from other users.
void ConfigurationManager::saveLocked()
{
    std::optional<QString> error = AtomicFile::makeFolder(configDirectory);
    if (!error)
        error = AtomicFile::write(configPath, encode(m_settings), 0600);
    if (error)
        Logger::log(QStringLiteral("Failed to save configuration: ") + *error);
    else
        Logger::log(QStringLiteral("Configuration saved to ") + configPath);
}
