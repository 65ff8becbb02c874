/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text.
 * makeTestCertificates first makes a self-signed CA, then a server certificate that takes its
 * issuer name and key identifier from that CA and is signed with the CA's key. Each certificate
 * goes through the same order: key, basic fields, issuer, extensions, signature. The CA's private
 * key is not returned, so nothing more can be signed by it after the call. Failures that are
 * checked throw, and the smart pointers release the OpenSSL objects.
 */
#include "devservice/Certificates.h"

#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace devservice {
namespace {

// Takes the free function as a template argument, so the deleter has no state and the pointer
// stays as small as a raw one.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long kValiditySeconds = 365L * 24 * 3600;

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

KeyPtr newKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// The context tells OpenSSL which certificates to read when a value refers to them: "hash" uses
// the subject's key, "keyid" the issuer's key identifier. For the self-signed CA both are the same
// certificate.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The result isn't usable yet: the caller still sets the issuer name, adds extensions and signs,
// in that order.
CertPtr newCertificate(EVP_PKEY *key, const char *commonName)
{
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clears the top bit to keep the serial within 127 bits: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // A day of slack before now tolerates clocks that differ a little between processes.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Velquist devservice"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    return cert;
}

void sign(X509 *cert, EVP_PKEY *issuerKey)
{
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signature");
}

QByteArray fromBio(BIO *bio)
{
    char *data = nullptr;
    // The pointer refers to memory the BIO owns; QByteArray copies it, so the text outlives the
    // BIO.
    long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray certificatePem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
    return fromBio(bio.get());
}

QByteArray keyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written unencrypted, so it can be read back
    // without a password.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
    return fromBio(bio.get());
}

// Host names go into an OpenSSL configuration text, so only host-name characters may pass.
bool isHostName(const QString &host)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$"));
    return pattern.match(host).hasMatch();
}

QByteArray subjectAltNames(const QStringList &extraHostNames)
{
    QByteArray names = "IP:127.0.0.1,DNS:localhost";
    for (const QString &host : extraHostNames) {
        if (!isHostName(host))
            throw std::invalid_argument("not a host name: " + host.toStdString());
        names += ",DNS:" + host.toUtf8();
    }
    return names;
}

} // namespace

Certificates makeTestCertificates(const QStringList &extraHostNames)
{
    KeyPtr caKey = newKey();
    CertPtr ca = newCertificate(caKey.get(), "Velquist devservice test CA");
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Has to be in place before the server certificate is built, whose "keyid:always" copies this
    // identifier and fails without it.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), caKey.get());

    KeyPtr serverKey = newKey();
    CertPtr server = newCertificate(serverKey.get(), "127.0.0.1");
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, subjectAltNames(extraHostNames).constData());
    // The signature covers the names and extensions, so it comes last; a later change would
    // invalidate it.
    sign(server.get(), caKey.get());

    return {certificatePem(ca.get()), certificatePem(server.get()), keyPem(serverKey.get())};
}

} // namespace devservice
