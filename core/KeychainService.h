#pragma once

// The only code that touches the keychain item holding the 32-byte device secret.

#include <QByteArray>

#include <optional>

class Keychain;

class KeychainService {
public:
    explicit KeychainService(Keychain &keychain);

    // Over the desktop's Secret Service.
    static KeychainService &shared();

    // The secret's bytes, or no value when there is none or the store cannot be reached.
    std::optional<QByteArray> getSecret() const;
    // Replaces the item; true when the new one was stored. On false the old item is gone too.
    bool setSecret(const QByteArray &secret);
    void deleteSecret();

    static const char *const account;

private:
    Keychain &m_keychain;
};
