#pragma once

#include <QString>
#include <QStringList>

// Makes the benchmark's inputs: a raw image of real binaries and zeros, and xz files of it.
namespace BenchImage {

// A disk-image-like file of `size` bytes: 1 MiB of random bytes (a boot area, so that no
// archive format is detected in the decoded data), a tar of /usr/bin and /usr/lib, and zeros
// (a fifth of the size, the free space of a file system). Kept when it already has that size.
bool makeRaw(const QString &path, qint64 size, QString *error);

// Runs `xz -c <args> source > target`; kept when target is newer than source.
bool compress(const QString &source, const QString &target, const QStringList &args, QString *error);

} // namespace BenchImage
