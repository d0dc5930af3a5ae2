/*
 * Wraps an OpenSSL digest context in a private struct and feeds it block by block. Blocks go in
 * through addData(), and result() closes the digest and keeps its bytes. resultWith() works on a
 * copy, so it has to come before result(), and reset() swaps in a fresh context.
 */
#include "acceleratedcryptographichash.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace {

constexpr int Sha256DigestLength = 32;

} // namespace

struct AcceleratedCryptographicHash::impl {
    // The destructor does not run when a constructor throws, so a failed init has to free the
    // context by hand.
    explicit impl(QCryptographicHash::Algorithm algorithm)
    {
        if (algorithm != QCryptographicHash::Sha256) {
            throw std::runtime_error("Only sha256 implemented");
        }
        context = EVP_MD_CTX_new();
        if (!context) {
            throw std::bad_alloc();
        }
        if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context);
            throw std::runtime_error("SHA-256 is not available from the crypto library");
        }
    }

    ~impl() { EVP_MD_CTX_free(context); }

    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    EVP_MD_CTX *context = nullptr;
};

AcceleratedCryptographicHash::AcceleratedCryptographicHash(QCryptographicHash::Algorithm algorithm)
    : _impl(std::make_unique<impl>(algorithm))
    , _algorithm(algorithm)
{
}

AcceleratedCryptographicHash::~AcceleratedCryptographicHash() = default;

void AcceleratedCryptographicHash::addData(const char *data, size_t length)
{
    if (_finalized || length == 0) {
        return;
    }
    // The digest routine takes the full size_t: blocks above 4 GiB are not cut short.
    if (EVP_DigestUpdate(_impl->context, data, length) != 1) {
        // A digest that silently skipped bytes would pass a corrupted image as good.
        throw std::runtime_error("SHA-256 update failed");
    }
}

// Const for callers, yet the first call closes the context and fills the mutable cache, so two
// threads must not make it at once.
QByteArray AcceleratedCryptographicHash::result() const
{
    if (!_finalized) {
        QByteArray digest(Sha256DigestLength, Qt::Uninitialized);
        unsigned int written = 0;
        if (EVP_DigestFinal_ex(_impl->context, reinterpret_cast<unsigned char *>(digest.data()), &written) != 1
            || written != Sha256DigestLength) {
            throw std::runtime_error("SHA-256 finalisation failed");
        }
        _result = digest;
        _finalized = true;
    }
    return _result;
}

// With 100 bytes added and 5 in `extra`, this gives the digest of 105 bytes, while result() still
// gives that of 100.
QByteArray AcceleratedCryptographicHash::resultWith(const char *extra, size_t length) const
{
    if (_finalized)
        return {};
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    if (!copy)
        throw std::bad_alloc();
    QByteArray digest(Sha256DigestLength, Qt::Uninitialized);
    unsigned int written = 0;
    const bool ok = EVP_MD_CTX_copy_ex(copy, _impl->context) == 1
                    && (length == 0 || EVP_DigestUpdate(copy, extra, length) == 1)
                    && EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char *>(digest.data()), &written) == 1
                    && written == Sha256DigestLength;
    // Freed before the outcome is looked at, so the throw below leaks nothing.
    EVP_MD_CTX_free(copy);
    if (!ok)
        throw std::runtime_error("SHA-256 of a copied state failed");
    return digest;
}

void AcceleratedCryptographicHash::reset()
{
    // Built before the old state is touched: if this throws, the digest stays as it was.
    auto fresh = std::make_unique<impl>(_algorithm);
    _impl = std::move(fresh);
    _result.clear();
    _finalized = false;
}
