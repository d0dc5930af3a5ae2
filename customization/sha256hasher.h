#pragma once

#include <QByteArray>

struct evp_md_ctx_st;

// Incremental SHA-256 for the boot-image signature, over OpenSSL's EVP
// interface (which uses the CPU's SHA instructions where present).
class Sha256Hasher
{
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher &) = delete;
    Sha256Hasher &operator=(const Sha256Hasher &) = delete;

    bool addData(const char *data, qsizetype size);
    // The 32-byte digest; empty when hashing failed.
    QByteArray result();

private:
    evp_md_ctx_st *_context;
    bool _failed = false;
};
