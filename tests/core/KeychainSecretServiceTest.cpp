// The keychain service over a real Secret Service. ctest runs the "WithSecretService" cases under
// tests/support/with-secret-service (a private bus with gnome-keyring) and the "NoSecretService"
// cases with a session bus address that leads nowhere.
#include "core/KeychainService.h"
#include "platform/Keychain.h"

#include <gtest/gtest.h>

#include <velquist/BuildSettings.h>

#include <libsecret/secret.h>

namespace {

// How many items the Secret Service holds for the device secret, whatever schema stored them.
int deviceSecretItemCount()
{
    // The DONT_MATCH_NAME flag keeps libsecret from adding the schema's name to the search, so an
    // item stored under another schema name is counted too. The entry with the null name ends the
    // attribute list.
    static const SecretSchema anySchema = {
        "any", SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    // The table gets no free functions because its keys and values are constants, so the unref
    // below releases the table alone.
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(BuildSettings::keychainServiceName));
    g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>("device-secret"));
    GError *error = nullptr;
    // Without SECRET_SEARCH_ALL libsecret returns at most one match, and a duplicate item would go
    // unnoticed.
    GList *items = secret_password_searchv_sync(&anySchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        // No expected count is negative, so a failed search cannot pass for zero items.
        return -1;
    }
    const int count = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

class WithSecretService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a session bus; run under tests/support/with-secret-service";
        service.deleteSecret();
    }
    void TearDown() override { service.deleteSecret(); }

    KeychainService service{Keychain::system()};
};

TEST_F(WithSecretService, SetTwiceLeavesOneItemWithTheSecondValue)
{
    // The second value is 32 bytes: 00 ff 10, then 29 bytes of aa from the 58 hex digits. Its
    // leading zero byte would cut the secret short if it were handled as a C string on the way.
    const QByteArray first(32, '\x01'), second = QByteArray::fromHex("00ff10" + QByteArray(58, 'a'));
    ASSERT_TRUE(service.setSecret(first));
    ASSERT_TRUE(service.setSecret(second));
    EXPECT_EQ(deviceSecretItemCount(), 1);
    EXPECT_EQ(service.getSecret(), second);
}

TEST_F(WithSecretService, GetAfterDeleteGivesNone)
{
    ASSERT_TRUE(service.setSecret(QByteArray(32, 'x')));
    service.deleteSecret();
    EXPECT_FALSE(service.getSecret());
    EXPECT_EQ(deviceSecretItemCount(), 0);
    service.deleteSecret(); // nothing there: silent
    EXPECT_FALSE(service.getSecret());
}

TEST_F(WithSecretService, OtherAccountsAreLeftAlone)
{
    const QString name = QString::fromUtf8(BuildSettings::keychainServiceName);
    // Same service name, different account: a delete that matched on the service name alone would
    // take this item too.
    ASSERT_TRUE(Keychain::system().add(name, "another-account", "keep"));
    ASSERT_TRUE(service.setSecret(QByteArray(32, 'y')));
    service.deleteSecret();
    EXPECT_EQ(Keychain::system().find(name, "another-account"), QByteArray("keep"));
    // The fixture's clean-up deletes the device secret and, as just checked, leaves this item, so
    // the test removes it itself.
    Keychain::system().remove(name, "another-account");
}

TEST(NoSecretService, GetGivesNoneAndSetGivesFalse)
{
    KeychainService service(Keychain::system());
    EXPECT_FALSE(service.getSecret());
    EXPECT_FALSE(service.setSecret(QByteArray(32, 'z')));
    service.deleteSecret();
}

} // namespace
