#pragma once

#include "shared/HelperProtocol.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

// The daemon's whole persistent state.
struct HelperSettings {
    bool isProtectionEnabled = false;
    HelperDNSSettings dnsSettings;
    // When the default record was made, in whole seconds as the file keeps it; nothing changes it later.
    QDateTime lastUpdated = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    qint64 version = 1;
    std::optional<QString> authToken;

    bool operator==(const HelperSettings &) const = default;
};

// Keeps HelperSettings in a JSON file readable only by root. One mutex guards the record: readers
// get a copy, and a change is saved while the mutex is held, so the file always holds a record that
// existed in memory and two saves never interleave.
class ConfigurationManager {
public:
    ConfigurationManager(QString configPath, QString configDirectory);

    // Makes the folder when missing and gives it to the daemon's user, writable by no one else
    // (0755), whatever it was before.
    void secureDirectory();
    // Replaces the record with the file's when it is readable and trusted (the daemon's user owns it
    // and no one else can write it); otherwise keeps the defaults.
    void load();
    // Writes the record as it stands (the orderly stop).
    void save();

    HelperSettings settings() const;
    // Changes the record and saves it, under the mutex.
    void change(const std::function<void(HelperSettings &)> &edit);
    // The same, but a record the edit leaves as it was is not written again; returns whether it
    // changed.
    bool changeIfDifferent(const std::function<void(HelperSettings &)> &edit);

    const QString configPath;
    const QString configDirectory;

    // The file's text for a record, and the record for a file's text (or the reason it is unreadable).
    static QByteArray encode(const HelperSettings &settings);
    static std::optional<HelperSettings> decode(const QByteArray &document, QString *error = nullptr);

    // A file's bytes when it is a regular file (not a link) that the daemon's user owns and no one
    // else can write; otherwise nothing and the reason.
    static std::optional<QByteArray> readTrustedFile(const QString &path, QString *error);

private:
    void saveLocked();

    mutable std::mutex m_mutex;
    HelperSettings m_settings;
};
