#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <sys/types.h>

// Where the administrator token is kept between runs: the daemon's configuration.
class AdminTokenStore {
public:
    virtual ~AdminTokenStore() = default;
    // The persisted token, or the empty text when there is none.
    virtual QString storedAuthToken() = 0;
    virtual void storeAuthToken(const QString &token) = 0;
};

// The administrator token: made once from the system's secure random source, kept in the
// configuration, published to administrators in the token file.
class AdminToken {
public:
    // The system's secure random source; nothing when it fails.
    using RandomBytes = std::function<std::optional<QByteArray>(int count)>;
    static std::optional<QByteArray> systemRandomBytes(int count);

    explicit AdminToken(RandomBytes randomBytes = &systemRandomBytes);

    // Takes the stored token, or makes one and stores it.
    void loadOrGenerate(AdminTokenStore &store);
    // Writes the token file (owner root, group "admin", mode 0640) as one step; a failure is logged.
    void writeFile(const QString &directory, const QString &path) const;

    // 64 lowercase hexadecimal digits, or two upper-case UUIDs when the random source fails.
    QString generate() const;
    // Whether a request's token makes it an administrator request.
    bool matches(const std::optional<QString> &token) const;
    QString text() const { return m_token; }

private:
    const RandomBytes m_randomBytes;
    QString m_token;
};
