#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

class DeviceWrapperFatPartition;

// The boot partition as one signed boot image: collect its files, plan and
// pack "boot.img", and write "boot.sig" (the image's SHA-256, the time of
// signing and an RSA signature of the digest). Failures are logged and
// reported by the result; only files beyond what a boot image may hold throw.
class SecureBoot
{
public:
    // Files that fill a boot image already far beyond what boards load (MiB).
    static constexpr quint64 maxExtractedMiB = 256;

    // Throws std::runtime_error, with nothing collected, when the files hold
    // more than maxTotalSize bytes together.
    static QMap<QString, QByteArray> extractFatPartitionFiles(DeviceWrapperFatPartition *fat,
                                                              quint64 maxTotalSize = maxExtractedMiB * 1024 * 1024);
    static bool createBootImg(const QMap<QString, QByteArray> &files, const QString &outputPath);
    static bool generateBootSig(const QString &imagePath, const QString &keyPath, const QString &sigPath);

    // The size planned for a boot image holding files of this total size.
    static quint64 plannedBootImgSize(quint64 totalSize);

private:
    // Lower-case hexadecimal; empty on failure.
    static QByteArray sha256File(const QString &path);
    static QByteArray rsaSign(const QByteArray &digest, const QString &keyPath);
};
