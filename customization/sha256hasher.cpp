/*
 * Feeds data piecewise into one OpenSSL digest context. The first failure sticks in _failed, after
 * which addData() returns false and result() an empty array.
 */
#include "sha256hasher.h"

#include <openssl/evp.h>

Sha256Hasher::Sha256Hasher()
    : _context(EVP_MD_CTX_new())
{
    _failed = !_context || EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1;
}

Sha256Hasher::~Sha256Hasher()
{
    EVP_MD_CTX_free(_context);
}

bool Sha256Hasher::addData(const char *data, qsizetype size)
{
    if (!_failed && size > 0)
        _failed = EVP_DigestUpdate(_context, data, size_t(size)) != 1;
    return !_failed;
}

QByteArray Sha256Hasher::result()
{
    if (_failed)
        return {};
    // Sized for the longest digest EVP can yield, then cut to the length SHA-256 reports.
    QByteArray digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_context, reinterpret_cast<unsigned char *>(digest.data()), &length) != 1) {
        _failed = true;
        return {};
    }
    digest.resize(length);
    return digest;
}
