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

    // What became of one change. A change that did not reach the disk (a read-only or full home
    // folder) is undone in memory too, so that reads keep showing what the disk holds.
    class Write {
    public:
        enum class Kind { save, removal };
        Write(Kind kind, QString key, QString error) : m_kind(kind), m_key(std::move(key)), m_error(std::move(error)) {}
        bool ok() const { return m_error.isEmpty(); }
        // Why it failed; empty when it did not.
        QString error() const { return m_error; }
        // "Failed to save <key>: <why>" or "Failed to remove <key>: <why>", for a caller's log line.
        QString failureText() const;

    private:
        Kind m_kind;
        QString m_key;
        QString m_error;
    };

    Write set(const QString &key, const QVariant &value);
    Write remove(const QString &key);

    QString filePath() const;

private:
    Write commit(Write::Kind kind, const QString &key, const std::optional<QVariant> &before);
    QString syncToDisk();
    void reopenAfterFailure();

    std::unique_ptr<QSettings> m_settings;
    bool m_failed = false; // the last change did not reach the disk
};
