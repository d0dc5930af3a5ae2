// Whole writes of a large image served over loopback HTTP onto a loop device,
// beside the command-line pipes that do the same work, in one run:
//   bench_pipeline [--size-mib N] [--formats xz,zstd,gzip,raw] [--workdir DIR]
// Needs root (a loop device of its own over a preallocated file).
#include "downloadextractthread.h"
#include "localfileextractthread.h"
#include "run_command.h"
#include "scratch_loop_device.h"
#include "testhttpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

#include <cstdio>

namespace {

constexpr qint64 MiB = 1024 * 1024;

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Real binaries and libraries, then zeros: compresses like a system image does.
bool makeImage(const QString &path, qint64 size)
{
    QFile image(path);
    if (!image.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 realPart = size * 7 / 10;
    qint64 written = 0;
    for (const char *root : {"/usr/lib", "/usr/bin", "/usr/share"}) {
        QDirIterator it(QString::fromLatin1(root), QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (written < realPart && it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.read(realPart - written);
            written += image.write(bytes);
        }
    }
    const QByteArray zeros(MiB, '\0');
    while (written < size)
        written += image.write(zeros.constData(), std::min<qint64>(MiB, size - written));
    return image.flush() && written == size;
}

QByteArray sha256OfFile(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (file.open(QIODevice::ReadOnly))
        hash.addData(&file);
    return hash.result().toHex();
}

double seconds(qint64 ms)
{
    return ms / 1000.0;
}

double rate(qint64 bytes, double secs)
{
    return secs > 0 ? bytes / double(MiB) / secs : 0;
}

double timeShell(const QString &command)
{
    runCommand(QStringLiteral("sync"), {});
    QElapsedTimer timer;
    timer.start();
    const CommandResult result = runCommand(QStringLiteral("bash"), {QStringLiteral("-o"), QStringLiteral("pipefail"),
                                                                    QStringLiteral("-c"), command},
                                            3600 * 1000);
    if (!result.succeeded()) {
        out() << "  pipe failed: " << command << "\n" << result.describe() << "\n";
        return 0;
    }
    return seconds(timer.elapsed());
}

// One write in a process of its own, so its peak resident memory is its own.
int runOne(const QStringList &args)
{
    // args: kind ("download" or "cache"), source, device, sha256, downloadSize, extractSize
    const bool fromCache = args.at(0) == QLatin1String("cache");
    QSettings().setValue(QStringLiteral("eject"), false);
    std::unique_ptr<DownloadThread> worker;
    if (fromCache)
        worker = std::make_unique<LocalFileExtractThread>(args.at(1).toUtf8(), args.at(2).toUtf8(), args.at(3).toLatin1());
    else
        worker = std::make_unique<DownloadExtractThread>(args.at(1).toUtf8(), args.at(2).toUtf8(), args.at(3).toLatin1());
    worker->_verifyEnabled = true;
    worker->_extractTotal = args.at(5).toLongLong();

    QElapsedTimer timer;
    qint64 writeDoneMs = -1;
    bool ok = false;
    QString failure;
    QObject::connect(worker.get(), &DownloadThread::finalSyncStarting, worker.get(),
                     [&] { writeDoneMs = timer.elapsed(); }, Qt::DirectConnection);
    QObject::connect(worker.get(), &DownloadThread::success, worker.get(), [&] { ok = true; }, Qt::DirectConnection);
    QObject::connect(worker.get(), &DownloadThread::error, worker.get(), [&](const QString &m) { failure = m; },
                     Qt::DirectConnection);
    timer.start();
    worker->start();
    worker->wait();
    const qint64 totalMs = timer.elapsed();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (!ok) {
        std::fprintf(stdout, "RESULT failed %s\n", qPrintable(failure.left(200).replace(QLatin1Char('\n'), QLatin1Char(' '))));
        return 1;
    }
    // The completion pauses one second before reporting; it is not part of the work.
    std::fprintf(stdout, "RESULT ok %lld %lld %ld\n", static_cast<long long>(writeDoneMs),
                 static_cast<long long>(totalMs - 1000), usage.ru_maxrss);
    return 0;
}

struct RunResult {
    bool ok = false;
    double writeSecs = 0;
    double verifySecs = 0;
    double peakMiB = 0;
};

RunResult runChild(const QStringList &args)
{
    // The loop device's backing file is written through the page cache: flush
    // what the previous run left dirty, or this run pays for its write-back.
    runCommand(QStringLiteral("sync"), {});
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--run-one")} + args);
    child.waitForFinished(-1);
    RunResult result;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        const QList<QByteArray> fields = line.split(' ');
        if (fields.value(1) == "ok" && fields.size() >= 5) {
            result.ok = true;
            const qint64 writeMs = fields.at(2).toLongLong();
            const qint64 totalMs = fields.at(3).toLongLong();
            result.writeSecs = seconds(writeMs);
            result.verifySecs = seconds(totalMs - writeMs);
            result.peakMiB = fields.at(4).toLongLong() / 1024.0;
        } else {
            out() << "  write failed: " << line << "\n";
        }
    }
    return result;
}

// A partition table in the first sector, as the images users write have.
bool writeMbr(const QString &image)
{
    QProcess sfdisk;
    sfdisk.start(QStringLiteral("sfdisk"), {QStringLiteral("-q"), image});
    if (!sfdisk.waitForStarted())
        return false;
    sfdisk.write("label: dos\nstart=2048, type=83\n");
    sfdisk.closeWriteChannel();
    return sfdisk.waitForFinished(60000) && sfdisk.exitCode() == 0;
}

// The same data with its first 4 KiB zero, as a bare file-system image begins:
// libarchive takes those zeros for an empty tar archive.
bool makeZeroFirstSectorCopy(const QString &image, const QString &copy)
{
    // Written block by block as the image itself was: a copy the kernel makes
    // on its own is served measurably slower, which is not what is measured.
    QFile from(image);
    QFile to(copy);
    if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block = from.read(MiB);
    block.replace(0, 4096, QByteArray(4096, '\0'));
    while (!block.isEmpty()) {
        if (to.write(block) != block.size())
            return false;
        block = from.read(MiB);
    }
    return to.flush() && to.size() == from.size();
}

// One image, compressed as `file` and served at `path`; its SHA-256 is `sha`.
struct BenchImage {
    QString file;
    QByteArray path;
    QString sha;
};

// The zero-first-sector image in `compressCommand`'s form beside the MBR image
// of the same data, from the download and from the cache, in alternating runs,
// the best of each: the machine's other work slows single runs by more than the
// difference looked for.
void benchZeroFirstSector(const QString &zeroImage, const QString &suffix, const QString &compressCommand,
                          const BenchImage &mbr, tavix::testing::TestHttpServer &server, const QString &device,
                          qint64 size)
{
    constexpr int kRounds = 6;
    if (!compressCommand.isEmpty())
        timeShell(compressCommand.arg(zeroImage));
    const BenchImage zero{zeroImage + suffix, "/zero-first-sector", QString::fromLatin1(sha256OfFile(zeroImage))};
    tavix::testing::TestHttpResponse response;
    response.bodyFile = zero.file;
    server.setResponse(zero.path, response);

    for (const QString &kind : {QStringLiteral("download"), QStringLiteral("cache")}) {
        RunResult best[2];
        const BenchImage *images[2] = {&mbr, &zero};
        for (int round = 0; round < kRounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                // Each goes first in turn, so that neither pays for what the other left behind.
                const int which = (round + turn) % 2;
                const BenchImage *image = images[which];
                const QString source = kind == QLatin1String("cache") ? image->file : server.url(image->path).toString();
                const RunResult run = runChild({kind, source, device, image->sha,
                                                QString::number(QFileInfo(image->file).size()), QString::number(size)});
                if (run.ok && (!best[which].ok || run.writeSecs < best[which].writeSecs))
                    best[which] = run;
            }
        }
        if (best[0].ok && best[1].ok)
            out() << QStringLiteral("  zero first sector, %1: %2 MiB/s beside the MBR image's %3 MiB/s (best of %4): %5\n")
                         .arg(kind)
                         .arg(rate(size, best[1].writeSecs), 0, 'f', 0)
                         .arg(rate(size, best[0].writeSecs), 0, 'f', 0)
                         .arg(kRounds)
                         .arg(best[0].writeSecs / best[1].writeSecs, 0, 'f', 2);
        out().flush();
    }
    if (!compressCommand.isEmpty())
        QFile::remove(zero.file);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
    QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
    if (argc > 1 && qstrcmp(argv[1], "--run-one") == 0)
        return runOne(app.arguments().mid(2));

    QCommandLineParser parser;
    parser.addOption({QStringLiteral("size-mib"), QStringLiteral("Image size in MiB."), QStringLiteral("n"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("formats"), QStringLiteral("Formats to run."), QStringLiteral("list"),
                      QStringLiteral("xz,zstd,gzip,raw")});
    parser.addOption({QStringLiteral("workdir"), QStringLiteral("Directory for the image files."), QStringLiteral("dir"),
                      QStringLiteral("/var/tmp")});
    parser.addHelpOption();
    parser.process(app);

    const QString reason = ScratchLoopDevice::unavailableReason();
    if (!reason.isEmpty()) {
        out() << "bench_pipeline: " << reason << "\n";
        return 2;
    }
    QTemporaryDir work(parser.value(QStringLiteral("workdir")) + QStringLiteral("/tavix-bench-pipeline-XXXXXX"));
    qputenv("XDG_CONFIG_HOME", work.filePath(QStringLiteral("config")).toLocal8Bit());
    const qint64 size = parser.value(QStringLiteral("size-mib")).toLongLong() * MiB;
    const QString imagePath = work.filePath(QStringLiteral("image.img"));
    out() << "Making a " << size / MiB << " MiB image of real files and zeros...\n";
    out().flush();
    if (!makeImage(imagePath, size))
        return 1;
    const QString zeroImagePath = work.filePath(QStringLiteral("zero-first-sector.img"));
    if (!writeMbr(imagePath) || !makeZeroFirstSectorCopy(imagePath, zeroImagePath))
        return 1;
    const QByteArray sha = sha256OfFile(imagePath);

    // The device: a loop device over a preallocated file, so the backing file's
    // allocation is not what is measured.
    const QString backing = work.filePath(QStringLiteral("device.img"));
    runCommand(QStringLiteral("fallocate"), {QStringLiteral("-l"), QString::number(size + 64 * MiB), backing});
    ScratchLoopDevice loop(backing, size + 64 * MiB);
    if (!loop.isValid()) {
        out() << "bench_pipeline: " << loop.error() << "\n";
        return 1;
    }
    const QString device = loop.devicePath();

    tavix::testing::TestHttpServer server;
    server.start();

    struct Format {
        QString name, suffix, compress, decode;
    };
    const QList<Format> formats = {
        {"xz", ".xz", "xz -T0 --block-size=8MiB -k -f %1", "xz -dc -T1|xz -dc -T0"},
        {"zstd", ".zst", "zstd -q -T0 -k -f %1", "zstd -dc"},
        {"gzip", ".gz", "gzip -k -f %1", "gzip -dc"},
        {"raw", "", "", ""},
    };
    const QStringList wanted = parser.value(QStringLiteral("formats")).split(QLatin1Char(','));

    const QString verifyPipe = QStringLiteral("dd if=%1 iflag=direct bs=8M count=%2 status=none | openssl dgst -sha256 >/dev/null")
                                   .arg(device)
                                   .arg((size + 8 * MiB - 1) / (8 * MiB));
    const double ddVerify = timeShell(verifyPipe);
    out() << QStringLiteral("Verify reference (dd iflag=direct | openssl dgst -sha256): %1 MiB/s\n").arg(rate(size, ddVerify), 0, 'f', 0);

    for (const Format &format : formats) {
        if (!wanted.contains(format.name))
            continue;
        const QString compressed = imagePath + format.suffix;
        if (!format.compress.isEmpty()) {
            out() << "Compressing with " << format.name << "...\n";
            out().flush();
            timeShell(format.compress.arg(imagePath));
        }
        const qint64 downloadSize = QFileInfo(compressed).size();
        tavix::testing::TestHttpResponse response;
        response.bodyFile = compressed;
        server.setResponse("/image", response);
        const QString url = server.url("/image").toString();

        const RunResult ours = runChild({QStringLiteral("download"), url, device, QString::fromLatin1(sha),
                                         QString::number(downloadSize), QString::number(size)});
        out() << QStringLiteral("\n%1 (%2 MiB download):\n").arg(format.name).arg(downloadSize / MiB);
        if (!ours.ok)
            continue;
        out() << QStringLiteral("  write   %1 MiB/s   verify %2 MiB/s   (%3 of the dd read)   peak RSS %4 MiB\n")
                     .arg(rate(size, ours.writeSecs), 0, 'f', 0)
                     .arg(rate(size, ours.verifySecs), 0, 'f', 0)
                     .arg(ddVerify > 0 ? ddVerify / ours.verifySecs : 0, 0, 'f', 2)
                     .arg(ours.peakMiB, 0, 'f', 0);

        const QStringList decoders = format.decode.isEmpty() ? QStringList{QString()} : format.decode.split(QLatin1Char('|'));
        for (const QString &decoder : decoders) {
            const QString pipe = QStringLiteral("curl -s %1 %2 | dd of=%3 oflag=direct bs=8M iflag=fullblock status=none")
                                     .arg(url, decoder.isEmpty() ? QString() : QStringLiteral("| ") + decoder, device);
            const double secs = timeShell(pipe);
            out() << QStringLiteral("  pipe    %1 MiB/s   curl | %2 dd oflag=direct   ours/pipe %3\n")
                         .arg(rate(size, secs), 0, 'f', 0)
                         .arg(decoder.isEmpty() ? QString() : decoder + QStringLiteral(" |"))
                         .arg(secs > 0 ? secs / ours.writeSecs : 0, 0, 'f', 2);
        }

        const RunResult cached = runChild({QStringLiteral("cache"), compressed, device, QString::fromLatin1(sha),
                                           QString::number(downloadSize), QString::number(size)});
        if (cached.ok)
            out() << QStringLiteral("  cache   %1 MiB/s   write from the cache file   cache/download %2   peak RSS %3 MiB\n")
                         .arg(rate(size, cached.writeSecs), 0, 'f', 0)
                         .arg(ours.writeSecs / cached.writeSecs, 0, 'f', 2)
                         .arg(cached.peakMiB, 0, 'f', 0);
        out().flush();
        benchZeroFirstSector(zeroImagePath, format.suffix, format.compress,
                             {compressed, "/image", QString::fromLatin1(sha)}, server, device, size);
        if (!format.compress.isEmpty())
            QFile::remove(compressed);
    }
    return 0;
}
