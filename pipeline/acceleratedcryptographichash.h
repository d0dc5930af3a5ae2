#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <cstddef>
#include <memory>

// Incremental SHA-256 over any number of blocks, on OpenSSL's digest routines,
// which use the CPU's SHA instructions: QCryptographicHash is several times
// slower and would cap the write pipeline. The interface follows
// QCryptographicHash, but only Sha256 exists.
class AcceleratedCryptographicHash
{
public:
    // Throws std::runtime_error("Only sha256 implemented") for any other algorithm.
    explicit AcceleratedCryptographicHash(QCryptographicHash::Algorithm algorithm);
    ~AcceleratedCryptographicHash();

    AcceleratedCryptographicHash(const AcceleratedCryptographicHash &) = delete;
    AcceleratedCryptographicHash &operator=(const AcceleratedCryptographicHash &) = delete;
    AcceleratedCryptographicHash(AcceleratedCryptographicHash &&) = delete;
    AcceleratedCryptographicHash &operator=(AcceleratedCryptographicHash &&) = delete;

    // Ignored once result() has been called, until reset().
    void addData(const char *data, size_t length);

    // The 32 raw digest bytes; the first call finishes the digest, later calls
    // return the same bytes.
    QByteArray result() const;

    // The digest of everything added so far followed by `extra`, leaving this
    // digest as it was: one pass over a stream gives the digests of two lengths.
    // Empty once result() has been called.
    QByteArray resultWith(const char *extra, size_t length) const;

    // Starts a new digest with the algorithm given at construction.
    void reset();

private:
    struct impl;

    std::unique_ptr<impl> _impl;
    mutable QByteArray _result;
    mutable bool _finalized = false;
    QCryptographicHash::Algorithm _algorithm;
};
