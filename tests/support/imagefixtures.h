/*
 * Builds test images in memory and runs them through the command-line compressors in a scratch
 * directory, handing back the resulting bytes. The file helpers serve both compress() and the
 * tests, and signal failure by false or an empty array.
 */
#pragma once

// Images made at test time: mixed content (patterned data, zero runs, text),
// compressed by the real command-line tools.
#include "byte_pattern.h"
#include "run_command.h"

#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace imagefixtures {

// Patterned blocks with zero runs between them, like a file-system image.
inline QByteArray makeImage(qsizetype size, uint32_t seed)
{
    QByteArray image = patternBytes(size, seed);
    // Zero runs of 128 KiB start at 64 KiB and repeat every 512 KiB. A 1 MiB image has them at 64
    // to 192 KiB and 576 to 704 KiB; an image of 64 KiB or less has none.
    for (qsizetype offset = 64 * 1024; offset < size; offset += 512 * 1024) {
        // Clips the last run to the end of the image: at a size of 100 KiB the run is 36 KiB, not
        // 128.
        const qsizetype run = std::min<qsizetype>(128 * 1024, size - offset);
        memset(image.data() + offset, 0, static_cast<size_t>(run));
    }
    return image;
}

// Fills up to the next multiple of 512 with zeros: 1000 bytes leave a remainder of 488, so 24 are
// added to make 1024. Empty data and exact multiples come back unchanged.
inline QByteArray padTo512(QByteArray data)
{
    if (data.size() % 512 != 0)
        data.append(QByteArray(512 - data.size() % 512, '\0'));
    return data;
}

inline QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Writes `content` as `name` in `dir` and returns its path.
inline QString writeTempFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    writeFile(path, content);
    return path;
}

// A negative size reads from the offset to the end. A file that cannot be opened gives the same
// empty result as an empty one.
inline QByteArray readFile(const QString &path, qint64 offset = 0, qint64 size = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {};
    return size < 0 ? file.readAll() : file.read(size);
}

// Compresses `image` as `format` ("raw", "gz", "bz2", "xz", "xz-multiblock",
// "zst", "zip", "tar") with the system's tools; empty on failure.
inline QByteArray compress(const QByteArray &image, const QString &format)
{
    if (format == QLatin1String("raw"))
        return image;
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("image.img"));
    if (!writeFile(input, image))
        return {};
    CommandResult result;
    QString output;
    if (format == QLatin1String("gz")) {
        // With -k the tool keeps its input and writes the result beside it under the added suffix,
        // which is how the output path is known.
        result = runCommand(QStringLiteral("gzip"), {QStringLiteral("-k"), QStringLiteral("-6"), input});
        output = input + QStringLiteral(".gz");
    } else if (format == QLatin1String("bz2")) {
        result = runCommand(QStringLiteral("bzip2"), {QStringLiteral("-k"), input});
        output = input + QStringLiteral(".bz2");
    } else if (format == QLatin1String("xz")) {
        result = runCommand(QStringLiteral("xz"), {QStringLiteral("-k"), QStringLiteral("-T1"), input});
        output = input + QStringLiteral(".xz");
    } else if (format == QLatin1String("xz-multiblock")) {
        // The block size cuts the input into independent blocks, so a 1 MiB image becomes four;
        // the single-threaded run above writes one block.
        result = runCommand(QStringLiteral("xz"), {QStringLiteral("-k"), QStringLiteral("-T4"),
                                                   QStringLiteral("--block-size=256KiB"), input});
        output = input + QStringLiteral(".xz");
    } else if (format == QLatin1String("zst")) {
        result = runCommand(QStringLiteral("zstd"), {QStringLiteral("-q"), QStringLiteral("-k"), input});
        output = input + QStringLiteral(".zst");
    } else if (format == QLatin1String("zip")) {
        output = dir.filePath(QStringLiteral("image.zip"));
        // -j drops the directory part, so the entry is plain image.img; -C does the same for tar
        // below.
        result = runCommand(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-j"), output, input});
    } else if (format == QLatin1String("tar")) {
        output = dir.filePath(QStringLiteral("image.tar"));
        result = runCommand(QStringLiteral("tar"), {QStringLiteral("-cf"), output, QStringLiteral("-C"), dir.path(),
                                                    QStringLiteral("image.img")});
    }
    if (!result.succeeded())
        return {};
    return readFile(output);
}

} // namespace imagefixtures
