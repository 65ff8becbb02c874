#include "ConfigurationManager.h"

#include "Logger.h"
#include "platform/AtomicFile.h"
#include "shared/JsonFields.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>

namespace {

QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Only "2025-01-31T09:05:00Z": any other form of time makes the file unreadable.
std::optional<QDateTime> parseTime(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    QDateTime time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    if (!time.isValid())
        return std::nullopt;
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
    if (std::abs(version) > 9007199254740992.0 || version != double(qint64(version)))
        fields.fail(QStringLiteral("key \"version\" is not an integer"));
    settings.authToken = fields.optionalText(QStringLiteral("authToken"));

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
    QFile file(configPath);
    if (!file.exists()) {
        Logger::log(QStringLiteral("No config file found, using defaults"));
        return;
    }
    QString error;
    std::optional<HelperSettings> loaded;
    if (!file.open(QIODevice::ReadOnly))
        error = file.errorString();
    else
        loaded = decode(file.readAll(), &error);
    if (!loaded) {
        Logger::log(QStringLiteral("Failed to load configuration: ") + error);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = *loaded;
    Logger::log(QStringLiteral("Configuration loaded from ") + configPath);
}

void ConfigurationManager::save()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    saveLocked();
}

HelperSettings ConfigurationManager::settings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

void ConfigurationManager::change(const std::function<void(HelperSettings &)> &edit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    edit(m_settings);
    saveLocked();
}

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
