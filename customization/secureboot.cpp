/*
 * Reads a FAT partition's files into memory, works out the size of a boot image, and signs an
 * image that is already on disk. The functions share no state: data passes only through arguments,
 * results and the files named by path. generateBootSig drives the two private helpers: sha256File
 * streams the image, the hex it returns is turned back into raw bytes, and rsaSign signs those.
 * Helpers report failure as an empty value, so a result must be tested before it is passed on.
 */
#include "secureboot.h"

#include "devicewrapperfatpartition.h"
#include "pemrsaprivatekey.h"
#include "sha256hasher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QSaveFile>

#include <openssl/crypto.h>

#include <stdexcept>

namespace {

constexpr quint64 mebibyte = 1024 * 1024;
constexpr qint64 hashChunkSize = 1024 * 1024;

// Key bytes are overwritten once they are no longer needed, on every path.
class WipedBuffer
{
public:
    explicit WipedBuffer(qsizetype size)
        : bytes(size, '\0')
    {
    }
    // OPENSSL_cleanse is used because a plain memset before destruction may be optimised away.
    // data() detaches a shared QByteArray, so a copy of bytes still alive here would get a fresh
    // duplicate wiped and keep the key itself.
    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;

    QByteArray bytes;
};

} // namespace

// An empty map can mean a null partition, a failed listing or no file with contents; only the log
// tells them apart. A single unreadable file is left out and the rest are still collected.
QMap<QString, QByteArray> SecureBoot::extractFatPartitionFiles(DeviceWrapperFatPartition *fat, quint64 maxTotalSize)
{
    QMap<QString, QByteArray> files;
    if (!fat) {
        qDebug() << "SecureBoot::extractFatPartitionFiles: null FAT partition";
        return files;
    }

    // A damaged directory makes the listing throw: then there is nothing to collect.
    QList<QString> paths;
    try {
        paths = fat->listAllFilesRecursive();
    } catch (const std::exception &e) {
        qDebug().noquote() << "SecureBoot: ERROR listing files:" << e.what();
        return files;
    }
    qDebug() << "SecureBoot: found" << paths.size() << "files (including subdirectories)";

    // Stays at or below maxTotalSize as long as readFile keeps to the limit it is given; the
    // unsigned subtraction below would wrap otherwise. With a limit of 256 MiB and 200 MiB read,
    // the next file may hold 56 MiB.
    quint64 total = 0;
    for (const QString &path : paths) {
        try {
            // Each file is read only when it fits beside those read already.
            const QByteArray contents = fat->readFile(path, maxTotalSize - total);
            // An empty result covers both an empty file and a failed read. Neither enters the map;
            // fileExists only picks the log message.
            if (!contents.isEmpty()) {
                files.insert(path, contents);
                total += quint64(contents.size());
                qDebug().noquote() << "SecureBoot: extracted" << path << "(" << contents.size() << "bytes)";
            } else if (fat->fileExists(path)) {
                qDebug().noquote() << "SecureBoot: WARNING - file" << path << "is zero-length, skipping";
            } else {
                qDebug().noquote() << "SecureBoot: WARNING - file" << path << "could not be read";
            }
        } catch (const FatFileTooLargeError &) {
            qDebug().noquote() << "SecureBoot: the files reach beyond" << maxTotalSize << "bytes at" << path;
            // Thrown inside a handler, this is not caught by the std::exception handler beside it,
            // so it leaves the function and the partial map is dropped.
            throw std::runtime_error(QCoreApplication::translate("SecureBoot",
                                                                 "The boot partition's files are larger than %1 MiB "
                                                                 "together, too large for a signed boot image")
                                         .arg(maxTotalSize / mebibyte)
                                         .toStdString());
        } catch (const std::exception &e) {
            qDebug().noquote() << "SecureBoot: ERROR reading" << path << ":" << e.what();
        }
    }

    qDebug() << "SecureBoot: extracted" << files.size() << "total files from FAT partition";
    qDebug() << "SecureBoot: total extracted size:" << total << "bytes (" << total / mebibyte << "MB)";
    return files;
}

// Adds half again, rounds down to a whole MiB and adds one more, with a floor of 33 MiB. Files of
// 100 MiB give 150 + 1 = 151 MiB; files of 10 MiB give 15, which is not above 32, so 33 MiB.
quint64 SecureBoot::plannedBootImgSize(quint64 totalSize)
{
    const quint64 withHeadroom = (totalSize + totalSize / 2) / mebibyte * mebibyte;
    return withHeadroom > 32 * mebibyte ? withHeadroom + mebibyte : 33 * mebibyte;
}

bool SecureBoot::createBootImg(const QMap<QString, QByteArray> &files, const QString &outputPath)
{
    Q_UNUSED(outputPath)
    if (files.isEmpty()) {
        qDebug() << "SecureBoot::createBootImg: no files to pack";
        return false;
    }

    quint64 total = 0;
    for (const QByteArray &contents : files)
        total += quint64(contents.size());
    qDebug() << "SecureBoot: creating boot.img of size" << plannedBootImgSize(total) << "bytes for" << files.size()
             << "files";
    // The layout of the packed image is not defined yet: no image is made.
    return false;
}

QByteArray SecureBoot::sha256File(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << "SecureBoot::sha256File: failed to open" << path;
        return {};
    }

    Sha256Hasher hasher;
    // One buffer is reused, so memory use does not grow with the image. The last read is usually
    // shorter, which is why got, not the chunk size, goes to the hasher.
    QByteArray chunk(hashChunkSize, '\0');
    while (true) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        // A read error must not pass for the end of the file.
        if (got < 0) {
            qDebug().noquote() << "SecureBoot::sha256File: failed to read" << path;
            return {};
        }
        // An empty file ends here on the first pass and yields the valid digest of no data, not a
        // failure.
        if (got == 0)
            break;
        if (!hasher.addData(chunk.constData(), got))
            return {};
    }
    // A failed hasher gives an empty digest, whose hex is empty too, so the caller sees the
    // failure.
    return hasher.result().toHex();
}

// Takes the raw digest bytes, not their hex text, and returns the signature as hex.
QByteArray SecureBoot::rsaSign(const QByteArray &digest, const QString &keyPath)
{
    QFile keyFile(keyPath);
    // Unbuffered and read in one piece, so no copy of the key is left behind
    // in buffers that are not wiped.
    if (!keyFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qDebug().noquote() << "SecureBoot::rsaSign: failed to open key file" << keyPath;
        return {};
    }
    const qint64 size = keyFile.size();
    // Also refuses sources that report no size, such as pipes, and keeps a wrong path from
    // allocating a huge buffer.
    if (size <= 0 || size > 1024 * 1024) {
        qDebug() << "SecureBoot::rsaSign: failed to create key buffer";
        return {};
    }
    // Allocated at full size at once, since growing it would leave unwiped key bytes in the old
    // block. The braces matter: with parentheses this line would declare a function.
    WipedBuffer key{qsizetype(size)};
    if (keyFile.read(key.bytes.data(), size) != size) {
        qDebug().noquote() << "SecureBoot::rsaSign: failed to open key file" << keyPath;
        return {};
    }
    keyFile.close();

    const PemRsaPrivateKey privateKey(key.bytes);
    switch (privateKey.status()) {
    case PemRsaPrivateKey::Status::NotImported:
        qDebug() << "SecureBoot::rsaSign: failed to import private key, status:" << privateKey.importError();
        return {};
    case PemRsaPrivateKey::Status::NotRsa:
        qDebug() << "SecureBoot::rsaSign: failed to import private key, status: not an RSA key";
        return {};
    case PemRsaPrivateKey::Status::Imported:
        break;
    }

    QString error;
    const QByteArray signature = privateKey.signSha256Digest(digest, &error);
    if (signature.isEmpty()) {
        qDebug().noquote() << "SecureBoot::rsaSign: failed to sign data:" << error;
        return {};
    }
    return signature.toHex();
}

bool SecureBoot::generateBootSig(const QString &imagePath, const QString &keyPath, const QString &sigPath)
{
    qDebug().noquote() << "SecureBoot: generating boot.sig for" << imagePath;

    const QByteArray hash = sha256File(imagePath);
    if (hash.isEmpty()) {
        qDebug() << "SecureBoot::generateBootSig: failed to hash boot.img";
        return false;
    }
    qDebug().noquote() << "SecureBoot: boot.img SHA-256:" << hash;

    // The signature covers the 32 raw bytes, while the file records the same digest as 64 hex
    // digits.
    const QByteArray digest = QByteArray::fromHex(hash);
    if (digest.size() != 32) {
        qDebug() << "SecureBoot::generateBootSig: invalid hash size:" << digest.size();
        return false;
    }

    const qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    qDebug() << "SecureBoot: timestamp:" << timestamp;

    const QByteArray signature = rsaSign(digest, keyPath);
    if (signature.isEmpty()) {
        qDebug() << "SecureBoot::generateBootSig: failed to sign boot.img";
        return false;
    }
    qDebug().noquote() << "SecureBoot: RSA signature:" << signature;

    // Written beside the target and renamed over it: a failed or partial
    // write never leaves a truncated signature file. Unbuffered, because a
    // buffered flush lets a short write pass unnoticed.
    QSaveFile sigFile(sigPath);
    if (!sigFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        qDebug().noquote() << "SecureBoot::generateBootSig: failed to create" << sigPath;
        return false;
    }
    const QByteArray contents =
        hash + '\n' + "ts: " + QByteArray::number(timestamp) + '\n' + "rsa2048: " + signature + '\n';
    // After cancelWriting, commit returns false, so a short write takes the failure path below and
    // an existing signature file stays as it was.
    if (sigFile.write(contents) != contents.size())
        sigFile.cancelWriting();
    if (!sigFile.commit()) {
        qDebug().noquote() << "SecureBoot::generateBootSig: failed to write" << sigPath;
        return false;
    }
    qDebug().noquote() << "SecureBoot: boot.sig created successfully at" << sigPath;
    return true;
}
