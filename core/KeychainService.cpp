/*
 * Reads, replaces and deletes a single secret through a Keychain that it only borrows, using the
 * same service name and account in each call so that they all reach one item.
 */
#include "core/KeychainService.h"

#include "platform/Keychain.h"

#include <velquist/BuildSettings.h>

const char *const KeychainService::account = "device-secret";

namespace {
QString serviceName()
{
    return QString::fromUtf8(BuildSettings::keychainServiceName);
}
} // namespace

KeychainService::KeychainService(Keychain &keychain) : m_keychain(keychain) {}

KeychainService &KeychainService::shared()
{
    // Built on the first call; C++ runs this initialiser once even when several threads arrive
    // together.
    static KeychainService instance(Keychain::system());
    return instance;
}

std::optional<QByteArray> KeychainService::getSecret() const
{
    return m_keychain.find(serviceName(), QString::fromLatin1(account));
}

bool KeychainService::setSecret(const QByteArray &secret)
{
    deleteSecret();
    return m_keychain.add(serviceName(), QString::fromLatin1(account), secret);
}

void KeychainService::deleteSecret()
{
    m_keychain.remove(serviceName(), QString::fromLatin1(account));
}
