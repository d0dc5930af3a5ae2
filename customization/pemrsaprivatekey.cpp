/*
 * Holds an OpenSSL private key from its import to the destructor and signs digests with it. The
 * constructor records the outcome as a status, and signing goes ahead only when that is Imported.
 * Import and signing both clear OpenSSL's per-thread error queue before and after their work, so
 * the error they report is their own and none is left for later code.
 */
#include "pemrsaprivatekey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

// Never prompts: an encrypted key simply does not import.
int refusePassphrase(char *, int, int, void *)
{
    return -1;
}

QString lastOpenSslError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
    return QString::fromLatin1(text);
}

} // namespace

PemRsaPrivateKey::PemRsaPrivateKey(const QByteArray &pem)
{
    ERR_clear_error();
    // A read-only view of the caller's buffer: the key text is not copied.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (bio) {
        _key = PEM_read_bio_PrivateKey(bio, nullptr, refusePassphrase, nullptr);
        BIO_free(bio);
    }
    if (!_key) {
        _importError = ERR_peek_last_error();
        _status = Status::NotImported;
    } else if (EVP_PKEY_get_base_id(_key) != EVP_PKEY_RSA) {
        // A key of another type is still owned here and freed by the destructor; RSA-PSS keys have
        // a separate id and also end up here.
        _status = Status::NotRsa;
    } else {
        _status = Status::Imported;
    }
    ERR_clear_error();
}

PemRsaPrivateKey::~PemRsaPrivateKey()
{
    // Frees and clears the key material.
    EVP_PKEY_free(_key);
}

QByteArray PemRsaPrivateKey::signSha256Digest(const QByteArray &digest, QString *error) const
{
    if (_status != Status::Imported) {
        *error = QStringLiteral("no RSA private key");
        return {};
    }

    ERR_clear_error();
    QByteArray signature;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(_key, nullptr);
    size_t length = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(digest.constData());
    // The padding and digest can be set only after sign_init. The first EVP_PKEY_sign call has no
    // output buffer and only reports the maximum length, 256 bytes for a 2048-bit key; the second
    // signs and sets the actual length.
    if (context && EVP_PKEY_sign_init(context) > 0 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0
        && EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) > 0
        && EVP_PKEY_sign(context, nullptr, &length, data, size_t(digest.size())) > 0) {
        signature.resize(qsizetype(length));
        if (EVP_PKEY_sign(context, reinterpret_cast<unsigned char *>(signature.data()), &length, data,
                          size_t(digest.size()))
            > 0)
            signature.resize(qsizetype(length));
        else
            signature.clear();
    }
    // Every failed step, even a null context, arrives here with an empty signature. The error text
    // must be taken before the queue is cleared below.
    if (signature.isEmpty())
        *error = lastOpenSslError();
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    return signature;
}
