// What the soundness check before the first write costs on a full 256 MiB
// FAT32 boot partition made by mkfs.fat and filled by mcopy: the first
// writeFile (check included) beside a second one (no check), the sync of the
// edits, and the first-boot edits as a whole.
//
// Usage: bench_fatcheck [directory for the image, default the temporary directory]

#include "bufferfileoperations.h"
#include "fatimage.h"

#include <devicewrapper.h>
#include <devicewrapperfatpartition.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// A tree of files of many sizes, about `total` bytes, in directories four deep.
bool makeTree(const QString &root, qint64 total)
{
    qint64 made = 0;
    for (int n = 0; made < total; ++n) {
        const QString directory =
            root + QStringLiteral("/overlays/d%1/e%2/f%3").arg(n % 7).arg(n % 5).arg(n % 3);
        if (!QDir().mkpath(directory))
            return false;
        // From a few bytes to a few MiB, as on a boot partition.
        const qint64 size = std::min<qint64>(total - made, (n % 10 == 0) ? 3 * 1024 * 1024 : 1 + (n * 7919) % 60000);
        QFile file(directory + QStringLiteral("/file number %1.dtbo").arg(n));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, char('a' + n % 26))) != size)
            return false;
        made += size;
    }
    return true;
}

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QTemporaryDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/fatcheck-XXXXXX")
                               : QDir::tempPath() + QStringLiteral("/fatcheck-XXXXXX"));

    for (int sectorsPerCluster : {1, 4}) {
        FatImage::Options options;
        options.fatBits = 32;
        options.partitionMiB = 256;
        options.sectorsPerCluster = sectorsPerCluster;
        FatImage image(dir.filePath(QStringLiteral("boot%1.img").arg(sectorsPerCluster)), options);
        const QString tree = dir.filePath(QStringLiteral("tree%1").arg(sectorsPerCluster));
        if (!image.isValid() || !makeTree(tree, 200ll * 1024 * 1024)) {
            std::fprintf(stderr, "cannot make the image: %s\n", qPrintable(image.error()));
            return 1;
        }
        const ToolRun copy = runTool(QStringLiteral("mcopy"),
                                     {QStringLiteral("-s"), QStringLiteral("-i"),
                                      image.path() + QStringLiteral("@@") + QString::number(image.partitionOffset()),
                                      tree + QStringLiteral("/overlays"), QStringLiteral("::")});
        if (copy.exitCode != 0 || image.listFiles().isEmpty()) {
            std::fprintf(stderr, "mcopy failed: %s\n", copy.errors.constData());
            return 1;
        }
        const int files = int(image.listFiles().size());

        const QByteArray bytes = image.readImage();
        double first = 0, second = 0, sync = 0, whole = 0;
        constexpr int rounds = 5;
        for (int round = 0; round < rounds; ++round) {
            BufferFileOperations device(bytes);
            QElapsedTimer all;
            all.start();
            DeviceWrapper wrapper(&device);
            DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
            QElapsedTimer timer;
            timer.start();
            fat->writeFile(QStringLiteral("config.txt"), QByteArray("enable_uart=1\n"));
            first += ms(timer);
            timer.restart();
            fat->writeFile(QStringLiteral("cmdline.txt"), QByteArray("console=tty1 root=/dev/sda2\n"));
            second += ms(timer);
            fat->writeFile(QStringLiteral("user-data"), QByteArray(2000, 'u'));
            timer.restart();
            wrapper.sync();
            sync += ms(timer);
            whole += ms(all);
        }
        std::printf("256 MiB FAT32, %d-byte clusters, %d files in %d MiB:\n"
                    "  first writeFile (check included) %.1f ms, second writeFile %.1f ms, "
                    "sync %.1f ms, edits as a whole %.1f ms (mean of %d)\n",
                    512 * sectorsPerCluster, files, int(bytes.size() >> 20), first / rounds, second / rounds,
                    sync / rounds, whole / rounds, rounds);
    }
    return 0;
}
