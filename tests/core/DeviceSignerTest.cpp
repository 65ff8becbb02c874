/*
 * Checks how requests are signed and where the secret is kept. DeviceSigner builds a canonical
 * text from method, path, time, nonce and body hash, and signs it with HMAC-SHA256; the expected
 * values are computed separately with Qt's own hash classes. KeychainService is tested over a fake
 * keychain, which shows how many items exist and can be told to refuse new ones.
 */
#include "core/DeviceSigner.h"
#include "core/KeychainService.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

#include <velquist/BuildSettings.h>

namespace {

TEST(DeviceSigner, CanonicalTextHasFiveLinesWithoutTrailingNewline)
{
    const QString text = DeviceSigner::canonical("post", "/api/v1/device/checkin", 1700000000, "nonce-1", "{\"a\":1}");
    const QStringList lines = text.split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "POST");
    EXPECT_EQ(lines[1], "/api/v1/device/checkin");
    EXPECT_EQ(lines[2], "1700000000");
    EXPECT_EQ(lines[3], "nonce-1");
    EXPECT_EQ(lines[4], QCryptographicHash::hash("{\"a\":1}", QCryptographicHash::Sha256).toHex());
    EXPECT_FALSE(text.endsWith('\n'));
}

// An empty body still gets a hash line, the SHA-256 of no bytes, so the text has five lines here
// too. The method is put in upper case whatever its spelling.
TEST(DeviceSigner, EmptyBodyHashesZeroBytes)
{
    const QString text = DeviceSigner::canonical("Get", "/p", 0, "n", QByteArray());
    EXPECT_EQ(text, "GET\n/p\n0\nn\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DeviceSigner, SignatureIsBase64HmacOverTheCanonicalText)
{
    const QByteArray secret(32, '\x07');
    const QString text = DeviceSigner::canonical("POST", "/api/v1/device/event", 1, "n", "{}");
    const QString signature = DeviceSigner::signature(secret, text);
    // The 32 bytes of the HMAC fill 11 groups of three, the last one padded, and each group
    // becomes four characters: 44.
    EXPECT_EQ(signature.size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(signature.toLatin1()),
              QMessageAuthenticationCode::hash(text.toUtf8(), secret, QCryptographicHash::Sha256));
}

TEST(DeviceSigner, NoncesAreUnpaddedBase64UrlOf16RandomBytes)
{
    // 16 bytes are 128 bits; at six bits a character that takes 22 characters, with no padding.
    const QRegularExpression alphabet("^[A-Za-z0-9_-]{22}$");
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString nonce = DeviceSigner::newNonce();
        EXPECT_TRUE(alphabet.match(nonce).hasMatch()) << nonce.toStdString();
        EXPECT_EQ(QByteArray::fromBase64(nonce.toLatin1(), QByteArray::Base64UrlEncoding).size(), 16);
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 200);
}

TEST(DeviceSigner, FingerprintIsTwelveHexDigitsOfTheSha256)
{
    const QByteArray secret(32, 'k');
    EXPECT_EQ(DeviceSigner::fingerprint(secret),
              QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex().left(12));
    EXPECT_EQ(DeviceSigner::fingerprint(QByteArray()), "e3b0c44298fc");
}

TEST(KeychainService, OneItemUnderTheServiceNameAndAccount)
{
    FakeKeychain keychain;
    KeychainService service(keychain);
    EXPECT_FALSE(service.getSecret());

    EXPECT_TRUE(service.setSecret(QByteArray(32, 'a')));
    // A second store replaces the first, so the count stays at one item.
    EXPECT_TRUE(service.setSecret(QByteArray(32, 'b')));
    EXPECT_EQ(keychain.itemCount(), 1);
    EXPECT_EQ(service.getSecret(), QByteArray(32, 'b'));
    EXPECT_EQ(keychain.find(BuildSettings::keychainServiceName, "device-secret"), QByteArray(32, 'b'));

    service.deleteSecret();
    EXPECT_FALSE(service.getSecret());
    EXPECT_EQ(keychain.itemCount(), 0);
}

TEST(KeychainService, RefusedStoreLeavesNoSecret)
{
    FakeKeychain keychain;
    KeychainService service(keychain);
    ASSERT_TRUE(service.setSecret(QByteArray(32, 'a')));
    keychain.refuseAdds = true;
    EXPECT_FALSE(service.setSecret(QByteArray(32, 'b')));
    // The old secret is gone as well: a failed replacement leaves none, not the previous one.
    EXPECT_FALSE(service.getSecret());
}

} // namespace
