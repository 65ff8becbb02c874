#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One generic-password store: items named by a service and an account, holding bytes.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's bytes, or no value when there is none or the store cannot be reached.
    virtual std::optional<QByteArray> find(const QString &service, const QString &account) = 0;
    // Adds one item; false when the store refused or cannot be reached.
    virtual bool add(const QString &service, const QString &account, const QByteArray &secret) = 0;
    // Deletes every item with this service and account; silent when there is none.
    virtual void remove(const QString &service, const QString &account) = 0;

    // The desktop's Secret Service (libsecret, synchronous calls); never a plain file.
    static Keychain &system();
};
