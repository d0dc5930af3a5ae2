#pragma once

// Whole-disk and file-system images as users write them, made by the real tools
// at test time: a bare ext4, an ext4 that begins after 4 KiB of zeros, a hybrid
// ISO 9660 with an isohybrid MBR, MBR and GPT disks with their partitions made,
// and two images whose length is no multiple of the sector size.
#include "byte_pattern.h"
#include "imagefixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace diskimages {

constexpr qint64 kMiB = 1024 * 1024;
// Equals 20480 sectors of 512 bytes. The MBR image has its FAT partition in sectors 2048 to 6143
// (1 to 3 MiB) and ext4 from 6144 to the end (7 MiB). mkfs.fat counts blocks of 1 KiB, so its 2048
// blocks are the 4096 sectors given to sfdisk.
constexpr qint64 kImageSize = 10 * kMiB;

// A folder of real files: programs, libraries and texts of this system.
inline bool makeRealFiles(const QString &dir, qint64 budget = 3 * kMiB)
{
    if (!QDir().mkpath(dir + QStringLiteral("/doc")))
        return false;
    qint64 copied = 0;
    for (const char *root : {"/usr/bin", "/usr/share/common-licenses"}) {
        QDirIterator it(QString::fromLatin1(root), QDir::Files | QDir::NoSymLinks);
        // The budget is tested before a copy, so the total can pass it by less than one file of
        // budget / 4: with 3 MiB it stays below 3.75 MiB.
        while (copied < budget && it.hasNext()) {
            const QFileInfo info(it.next());
            if (info.size() > budget / 4)
                continue;
            // The character at index 5 tells the two roots apart: 'b' in /usr/bin, 's' in
            // /usr/share.
            const QString target = dir + (root[5] == 's' ? QStringLiteral("/doc/") : QStringLiteral("/")) + info.fileName();
            // QFile::copy does not overwrite and fails on unreadable files; such files are passed
            // over and do not count.
            if (QFile::copy(info.filePath(), target))
                copied += info.size();
        }
    }
    return copied > budget / 2;
}

// Runs a tool, with `input` on its standard input; on failure `error` tells what went wrong.
inline bool run(const QString &program, const QStringList &arguments, QString &error, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (process.waitForStarted(60000)) {
        process.write(input);
        // sfdisk reads its script up to the end of input, so without this close it would wait
        // until the time limit.
        process.closeWriteChannel();
        process.waitForFinished(60000);
    }
    // A process that never started also reports a normal exit with code 0, and one that ran out of
    // time has no result yet. Only error() shows these; UnknownError is its value while nothing
    // has gone wrong.
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
                    && process.error() == QProcess::UnknownError;
    if (!ok)
        error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
                + QString::fromLocal8Bit(process.readAllStandardError()) + process.errorString();
    return ok;
}

inline bool mkfsExt4(const QString &image, const QString &files, qint64 offset, qint64 size, QString &error)
{
    // -d fills the new file system from the folder, so nothing has to be mounted, and -F lets the
    // tool work on a plain file.
    QStringList args = {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-d"), files};
    if (offset > 0)
        args << QStringLiteral("-E") << QStringLiteral("offset=%1").arg(offset);
    // The size is given in KiB: for the image after 4 KiB of zeros it is 10236k, which with the
    // offset makes 10 MiB again.
    args << image << QStringLiteral("%1k").arg(size / 1024);
    return run(QStringLiteral("mkfs.ext4"), args, error);
}

inline bool allocate(const QString &image, qint64 size)
{
    QFile file(image);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

// Makes the image `name` in `dir` and returns its bytes; empty with `error` set on failure.
inline QByteArray make(const QString &name, const QTemporaryDir &dir, QString &error)
{
    const QString files = dir.filePath(QStringLiteral("files"));
    if (!QFileInfo::exists(files) && !makeRealFiles(files)) {
        error = QStringLiteral("cannot gather real files");
        return {};
    }
    const QString image = dir.filePath(name + QStringLiteral(".img"));
    QFile::remove(image);
    bool made = false;
    if (name == QLatin1String("ext4")) {
        made = mkfsExt4(image, files, 0, kImageSize, error);
    } else if (name == QLatin1String("ext4 after 4 KiB of zeros")) {
        made = mkfsExt4(image, files, 4096, kImageSize - 4096, error);
    } else if (name == QLatin1String("zero first sector")) {
        // The smallest case: random data whose first sector alone is zero.
        QByteArray bytes = patternBytes(8 * kMiB, 77);
        memset(bytes.data(), 0, 512);
        made = imagefixtures::writeFile(image, bytes);
    } else if (name == QLatin1String("1000 random bytes")) {
        // The smallest image whose length is no multiple of the sector size.
        made = imagefixtures::writeFile(image, patternBytes(1000, 1000));
    } else if (name == QLatin1String("iPXE kernel")) {
        // A real image of an odd length (306 521 bytes), as its package ships it.
        made = QFile::copy(QStringLiteral("/boot/ipxe.lkrn"), image);
        if (!made)
            error = QStringLiteral("/boot/ipxe.lkrn is missing (Debian package ipxe)");
    } else if (name == QLatin1String("hybrid ISO")) {
        const QString tree = dir.filePath(QStringLiteral("iso-tree"));
        made = QDir().mkpath(tree + QStringLiteral("/isolinux"))
               && QFile::copy(QStringLiteral("/usr/lib/ISOLINUX/isolinux.bin"), tree + QStringLiteral("/isolinux/isolinux.bin"))
               && run(QStringLiteral("cp"), {QStringLiteral("-r"), files, tree + QStringLiteral("/files")}, error)
               && run(QStringLiteral("xorriso"),
                      {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-quiet"), QStringLiteral("-o"), image,
                       QStringLiteral("-isohybrid-mbr"), QStringLiteral("/usr/lib/ISOLINUX/isohdpfx.bin"),
                       QStringLiteral("-b"), QStringLiteral("isolinux/isolinux.bin"), QStringLiteral("-c"),
                       QStringLiteral("isolinux/boot.cat"), QStringLiteral("-no-emul-boot"), QStringLiteral("-boot-load-size"),
                       QStringLiteral("4"), QStringLiteral("-boot-info-table"), QStringLiteral("-V"), QStringLiteral("TAVIX"), tree},
                      error);
    } else if (name == QLatin1String("MBR")) {
        // A FAT boot partition and an ext4 root partition.
        made = allocate(image, kImageSize)
               && run(QStringLiteral("sfdisk"), {QStringLiteral("-q"), image}, error,
                      "label: dos\nstart=2048, size=4096, type=c, bootable\nstart=6144, type=83\n")
               && run(QStringLiteral("mkfs.fat"), {QStringLiteral("--offset=2048"), QStringLiteral("-n"), QStringLiteral("BOOT"),
                                                   image, QStringLiteral("2048")}, error)
               && run(QStringLiteral("mcopy"), {QStringLiteral("-s"), QStringLiteral("-i"), image + QStringLiteral("@@1M"), files + QStringLiteral("/doc"),
                                                QStringLiteral("::")}, error)
               && mkfsExt4(image, files, 6144 * 512, kImageSize - 6144 * 512, error);
    } else if (name == QLatin1String("GPT")) {
        made = allocate(image, kImageSize)
               && run(QStringLiteral("sfdisk"), {QStringLiteral("-q"), image}, error, "label: gpt\nstart=2048, size=16384, type=L\n")
               && mkfsExt4(image, files, kMiB, 8 * kMiB, error);
    } else {
        error = QStringLiteral("no such image: ") + name;
    }
    if (!made)
        return {};
    const QByteArray bytes = imagefixtures::readFile(image);
    QFile::remove(image);
    return bytes;
}

inline const QStringList &names()
{
    static const QStringList all = {QStringLiteral("ext4"), QStringLiteral("ext4 after 4 KiB of zeros"),
                                    QStringLiteral("zero first sector"), QStringLiteral("hybrid ISO"),
                                    QStringLiteral("MBR"), QStringLiteral("GPT"),
                                    QStringLiteral("1000 random bytes"), QStringLiteral("iPXE kernel")};
    return all;
}

// The image as the device holds it: its last sector filled with zeros.
inline QByteArray padToSector(const QByteArray &image)
{
    return image + QByteArray((512 - image.size() % 512) % 512, '\0');
}

} // namespace diskimages
