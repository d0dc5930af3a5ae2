#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

class DeviceWrapperFatPartition;

// The boot partition as one signed boot image: collect its files, plan and
// pack "boot.img", and write "boot.sig" (the image's SHA-256, the time of
// signing and an RSA signature of the digest). None of these throws; a
// failure is logged and reported by the result.
class SecureBoot
{
public:
    static QMap<QString, QByteArray> extractFatPartitionFiles(DeviceWrapperFatPartition *fat);
    static bool createBootImg(const QMap<QString, QByteArray> &files, const QString &outputPath);
    static bool generateBootSig(const QString &imagePath, const QString &keyPath, const QString &sigPath);

    // The size planned for a boot image holding files of this total size.
    static quint64 plannedBootImgSize(quint64 totalSize);

private:
    // Lower-case hexadecimal; empty on failure.
    static QByteArray sha256File(const QString &path);
    static QByteArray rsaSign(const QByteArray &digest, const QString &keyPath);
};
