/*
 * Stores secrets in the desktop's Secret Service through libsecret's blocking calls. Each
 * operation turns the service and account into UTF-8, builds an attribute table from them and
 * passes it with the one shared schema. Library errors are freed here and reach the caller only as
 * no value, false or an early end of the removal.
 */
#include "Keychain.h"

#include <libsecret/secret.h>

namespace {

// Items are found by their two attributes; the schema name keeps them apart from other programs'.
const SecretSchema *deviceSecretSchema()
{
    // Static because its address is handed out. The entry with the null name ends the attribute
    // list.
    static const SecretSchema schema = {
        "com.velquist.childmac.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// The table has no destroy functions and only borrows its strings, so both byte arrays must
// outlive it. Callers keep them in locals past the unref, and release the table themselves.
GHashTable *attributesFor(const QByteArray &service, const QByteArray &account)
{
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(service.constData()));
    g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(account.constData()));
    return attributes;
}

class SecretServiceKeychain final : public Keychain {
public:
    std::optional<QByteArray> find(const QString &service, const QString &account) override
    {
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        GHashTable *attributes = attributesFor(s, a);
        GError *error = nullptr;
        SecretValue *value = secret_password_lookupv_binary_sync(deviceSecretSchema(), attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        // A null value without an error means that no item matched.
        if (!value)
            return std::nullopt;
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        // Copied with its explicit length, since a secret may hold zero bytes and the buffer
        // belongs to the value released next.
        QByteArray result(bytes, qsizetype(length));
        secret_value_unref(value);
        return result;
    }

    bool add(const QString &service, const QString &account, const QByteArray &secret) override
    {
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        GHashTable *attributes = attributesFor(s, a);
        SecretValue *value = secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
        GError *error = nullptr;
        const QByteArray label = s + " " + a;
        // Storing under attributes that already exist in the collection updates that item instead
        // of adding a second. The label is only for display; lookups go by the attributes.
        const gboolean stored = secret_password_storev_binary_sync(deviceSecretSchema(), attributes,
                                                                   SECRET_COLLECTION_DEFAULT, label.constData(),
                                                                   value, nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        if (error) {
            g_error_free(error);
            return false;
        }
        return stored;
    }

    void remove(const QString &service, const QString &account) override
    {
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        GHashTable *attributes = attributesFor(s, a);
        GError *error = nullptr;
        // One call removes one item at most; repeat until none is left.
        for (int i = 0; i < 64; ++i) {
            const gboolean removed = secret_password_clearv_sync(deviceSecretSchema(), attributes, nullptr, &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
                break;
            }
            // False without an error means nothing matched any more. The loop's bound ends it even
            // if the service keeps reporting removals.
            if (!removed)
                break;
        }
        g_hash_table_unref(attributes);
    }
};

} // namespace

Keychain &Keychain::system()
{
    static SecretServiceKeychain keychain;
    return keychain;
}
