#pragma once

#include <QByteArray>
#include <QString>

struct evp_pkey_st;

// An RSA private key imported from PEM text: PKCS#1 ("RSA PRIVATE KEY") or
// PKCS#8 ("PRIVATE KEY"); the first private key of the text is used. The
// passphrase callback never asks anyone, so an encrypted key is refused
// instead of waiting on a terminal. Only plain RSA keys are accepted.
class PemRsaPrivateKey
{
public:
    enum class Status { Imported, NotImported, NotRsa };

    explicit PemRsaPrivateKey(const QByteArray &pem);
    ~PemRsaPrivateKey();
    PemRsaPrivateKey(const PemRsaPrivateKey &) = delete;
    PemRsaPrivateKey &operator=(const PemRsaPrivateKey &) = delete;

    Status status() const { return _status; }
    // OpenSSL's error code when the import failed.
    unsigned long importError() const { return _importError; }

    // The RSA PKCS#1 v1.5 signature of a SHA-256 digest, which is signed as a
    // precomputed hash with the SHA-256 DigestInfo prefix. Empty on failure,
    // with the reason in error.
    QByteArray signSha256Digest(const QByteArray &digest, QString *error) const;

private:
    evp_pkey_st *_key = nullptr;
    Status _status = Status::NotImported;
    unsigned long _importError = 0;
};
