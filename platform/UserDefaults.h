#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QSettings;

// The application's user defaults: a settings file of mode 0600, synced to disk before every
// change returns (a process may end right after a save).
class UserDefaults {
public:
    explicit UserDefaults(const QString &filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    // The per-user file of the application.
    static UserDefaults &standard();

    bool contains(const QString &key) const;
    QVariant value(const QString &key) const;
    // A text value, or no value when the key is absent or holds something else.
    std::optional<QString> string(const QString &key) const;
    // A data value, or no value when the key is absent or holds something else.
    std::optional<QByteArray> data(const QString &key) const;
    bool boolValue(const QString &key) const;

    void set(const QString &key, const QVariant &value);
    void remove(const QString &key);

    QString filePath() const;

private:
    void syncToDisk();

    std::unique_ptr<QSettings> m_settings;
};
