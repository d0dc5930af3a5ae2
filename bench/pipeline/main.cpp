// Whole writes of an image served over HTTP onto a loop device, alternating with
// the command-line pipes that do the same work, in one run:
//   bench_pipeline [--size-mib N | --image FILE] [--formats xz,xz1,zstd,gzip,bzip2,raw]
//                  [--repeats N] [--workdir DIR]
//   bench_pipeline --url URL --sha256 HEX [--repeats N]
// A generated or given image is compressed into each format and served over
// loopback; --url writes an image served elsewhere (its format by its suffix,
// an xz one by its count of blocks), from the download and from a copy of it.
// A write from the download fills a cache file beside it, as the application's does.
// Needs root (a loop device of its own over a preallocated file).
#include "acceleratedcryptographichash.h"
#include "downloadextractthread.h"
#include "heap_memory.h"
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
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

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

double median(std::vector<double> values)
{
    values.erase(std::remove(values.begin(), values.end(), 0.0), values.end());
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the pipeline's own digest does on one core, in MiB/s, over blocks of the
// write ring's size.
double sha256OneCoreRate()
{
    QByteArray block(8 * MiB, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 + (i >> 12));
    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    QElapsedTimer timer;
    timer.start();
    qint64 hashed = 0;
    while (timer.elapsed() < 1500 || hashed < 256 * MiB) {
        hash.addData(block.constData(), size_t(block.size()));
        hashed += block.size();
    }
    return rate(hashed, seconds(timer.elapsed()));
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

// ---- the writes, in a child process -------------------------------------------------------

qint64 statusKiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// The peak resident size counts from here on.
void resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

// Where a download of known size fills the cache, as the application's does.
struct CacheCopy {
    QString dir;
    qint64 downloadSize = 0; // 0: no cache copy
};

// One write, as the application does it: "download" from a URL (filling a cache
// file when the download's size is known) or "cache" from a file. Prints one
// RESULT line.
bool writeOnce(const QString &kind, const QString &source, const QString &device, const QByteArray &sha,
               qint64 extractSize, const CacheCopy &cacheCopy)
{
    std::unique_ptr<DownloadThread> worker;
    const bool fromCache = kind == QLatin1String("cache");
    if (fromCache)
        worker = std::make_unique<LocalFileExtractThread>(source.toUtf8(), device.toUtf8(), sha);
    else
        worker = std::make_unique<DownloadExtractThread>(source.toUtf8(), device.toUtf8(), sha);
    worker->_verifyEnabled = true;
    worker->_extractTotal = extractSize;
    const QString cacheFile = cacheCopy.dir + QLatin1Char('/') + QString::fromLatin1(sha) + QStringLiteral(".cache");
    const bool fillsCache = !fromCache && cacheCopy.downloadSize > 0;
    if (fillsCache)
        worker->setCacheFile(cacheFile, cacheCopy.downloadSize);

    QElapsedTimer timer;
    qint64 writeDoneMs = -1;
    bool ok = false;
    QString failure;
    QObject::connect(worker.get(), &DownloadThread::finalSyncStarting, worker.get(),
                     [&] { writeDoneMs = timer.elapsed(); }, Qt::DirectConnection);
    qint64 verifyMs = 0;
    QObject::connect(worker.get(), &DownloadThread::eventVerify, worker.get(),
                     [&](uint ms, bool, const QByteArray &, const QByteArray &) { verifyMs = ms; },
                     Qt::DirectConnection);
    qint64 successMs = -1;
    QObject::connect(worker.get(), &DownloadThread::success, worker.get(),
                     [&] {
                         ok = true;
                         successMs = timer.elapsed();
                     },
                     Qt::DirectConnection);
    QObject::connect(worker.get(), &DownloadThread::error, worker.get(), [&](const QString &m) { failure = m; },
                     Qt::DirectConnection);
    const qint64 rssBefore = statusKiB("VmRSS:");
    resetPeakRss();
    timer.start();
    worker->start();
    worker->wait();
    const qint64 totalMs = timer.elapsed();
    const qint64 written = worker->_bytesWritten.load();
    worker.reset();
    const qint64 peak = statusKiB("VmHWM:");
    if (fillsCache)
        QFile::remove(cacheFile);
    if (!ok) {
        std::fprintf(stdout, "RESULT failed %s\n", qPrintable(failure.left(200).replace(QLatin1Char('\n'), QLatin1Char(' '))));
        return false;
    }
    // The write phase ends where the final sync starts; the read-back is timed on
    // its own, without the syncs around it; the whole job runs from the start to
    // success, as the user waits for it.
    Q_UNUSED(totalMs);
    std::fprintf(stdout, "RESULT ok %lld %lld %lld %lld %lld %lld\n", static_cast<long long>(writeDoneMs),
                 static_cast<long long>(verifyMs), static_cast<long long>(successMs), static_cast<long long>(rssBefore),
                 static_cast<long long>(peak), static_cast<long long>(written));
    std::fflush(stdout);
    return true;
}

// args: device, sha256, extractSize, downloadSize, cache directory, then
// kind=source for each write, in order.
int runWrites(const QStringList &args)
{
    QSettings().setValue(QStringLiteral("eject"), false);
    const QString device = args.value(0);
    const QByteArray sha = args.value(1).toLatin1();
    const qint64 extractSize = args.value(2).toLongLong();
    const CacheCopy cacheCopy{args.value(4), args.value(3).toLongLong()};
    for (const QString &write : args.mid(5)) {
        const qsizetype eq = write.indexOf(QLatin1Char('='));
        if (!writeOnce(write.left(eq), write.mid(eq + 1), device, sha, extractSize, cacheCopy))
            return 1;
    }
    return 0;
}

struct RunResult {
    bool ok = false;
    double writeSecs = 0;
    double verifySecs = 0;
    double jobSecs = 0;
    double rssBeforeMiB = 0;
    double peakMiB = 0;
    qint64 bytes = 0;
};

struct Target {
    QString device;
    QByteArray sha;
    qint64 size = 0; // 0 when not known before the first write
    // The compressed download's size and where its cache copy goes; 0: none.
    qint64 downloadSize = 0;
    QString cacheDir;
};

// Writes in one process of their own, so the memory figures are theirs.
std::vector<RunResult> runWritesInChild(const Target &target, const QStringList &writes)
{
    // The loop device's backing file is written through the page cache: flush
    // what the previous run left dirty, or this run pays for its write-back.
    runCommand(QStringLiteral("sync"), {});
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{QStringLiteral("--run-writes"), target.device, QString::fromLatin1(target.sha),
                            QString::number(target.size), QString::number(target.downloadSize), target.cacheDir}
                    + writes);
    child.waitForFinished(-1);
    std::vector<RunResult> results;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        const QList<QByteArray> fields = line.split(' ');
        RunResult result;
        if (fields.value(1) == "ok" && fields.size() >= 8) {
            result.ok = true;
            result.writeSecs = seconds(fields.at(2).toLongLong());
            result.verifySecs = seconds(fields.at(3).toLongLong());
            result.jobSecs = seconds(fields.at(4).toLongLong());
            result.rssBeforeMiB = fields.at(5).toLongLong() / 1024.0;
            result.peakMiB = fields.at(6).toLongLong() / 1024.0;
            result.bytes = fields.at(7).toLongLong();
        } else {
            out() << "  write failed: " << line << "\n";
        }
        results.push_back(result);
    }
    return results;
}

RunResult runWriteInChild(const Target &target, const QString &kind, const QString &source)
{
    const std::vector<RunResult> results = runWritesInChild(target, {kind + QLatin1Char('=') + source});
    return results.empty() ? RunResult{} : results.front();
}

// ---- formats and references ---------------------------------------------------------------

struct Format {
    QString name, suffix, compress, decode, label;
};

const QList<Format> &formats()
{
    static const QList<Format> all = {
        {"xz", ".xz", "xz -T0 --block-size=8MiB -k -f %1", "xz -dc -T0", "multi-block xz"},
        {"xz1", ".xz", "xz -T1 -k -f %1", "xz -dc", "single-block xz"},
        {"zstd", ".zst", "zstd -q -T0 -k -f %1", "zstd -dc", "zstd"},
        {"gzip", ".gz", "gzip -k -f %1", "gzip -dc", "gzip"},
        {"bzip2", ".bz2", "bzip2 -k -f %1", "bzip2 -dc", "bzip2"},
        {"raw", "", "", "", "raw"},
    };
    return all;
}

const Format &formatNamed(const QString &name)
{
    for (const Format &format : formats())
        if (format.name == name)
            return format;
    return formats().last();
}

// An xz file of more than one block decodes in parallel; `xz --list` counts them.
bool isMultiBlockXz(const QString &file)
{
    const CommandResult list = runCommand(QStringLiteral("xz"), {QStringLiteral("--robot"), QStringLiteral("--list"), file});
    for (const QByteArray &line : list.output.split('\n'))
        if (line.startsWith("totals\t"))
            return line.split('\t').value(2).toLongLong() > 1;
    return false;
}

// The format of an image served elsewhere: by the suffix of its URL's path, and
// for xz by what the stream holds, read from `copy`, the file as it was served.
Format formatOfUrl(const QString &url, const QString &copy)
{
    const QString path = QUrl(url).path();
    if (path.endsWith(QLatin1String(".xz")))
        return formatNamed(isMultiBlockXz(copy) ? QStringLiteral("xz") : QStringLiteral("xz1"));
    for (const Format &format : formats())
        if (!format.suffix.isEmpty() && path.endsWith(format.suffix))
            return format;
    return formats().last();
}

// The pipe syncs at its end, as the writer does.
double pipeSecs(const QString &url, const QString &decode, const QString &device)
{
    const QString decoder = decode.isEmpty() ? QString() : QStringLiteral("| ") + decode;
    return timeShell(
        QStringLiteral("curl -s %1 %2 | dd of=%3 oflag=direct conv=fsync bs=8M iflag=fullblock status=none")
            .arg(url, decoder, device));
}

double readBackSecs(const QString &device, qint64 size)
{
    return timeShell(QStringLiteral("dd if=%1 iflag=direct bs=8M count=%2 status=none of=/dev/null")
                         .arg(device)
                         .arg((size + 8 * MiB - 1) / (8 * MiB)));
}

// The read-back as a pipe does it: the device read and hashed.
double hashedReadBackSecs(const QString &device, qint64 size)
{
    const QString read = QStringLiteral("dd if=%1 iflag=direct bs=8M count=%2 status=none")
                             .arg(device)
                             .arg((size + 8 * MiB - 1) / (8 * MiB));
    // Only the image is hashed; a pipe that is not needed costs a copy.
    const QString cut = size % (8 * MiB) == 0 ? QString() : QStringLiteral(" | head -c %1").arg(size);
    return timeShell(read + cut + QStringLiteral(" | openssl dgst -sha256 >/dev/null"));
}

// What the multi-threaded xz decoder may use beside its rings and the cache
// copy's queue in a write from the download.
quint64 xzDecoderLimit()
{
    SystemMemoryManager &memory = SystemMemoryManager::instance();
    const quint64 beside = SystemMemoryManager::XzInputRingSlots * memory.getOptimalInputBufferSize()
                           + SystemMemoryManager::XzWriteRingSlots * memory.getOptimalWriteBufferSize()
                           + SystemMemoryManager::XzCacheQueueBytes;
    return memory.getXzDecoderMemoryLimit(beside);
}

struct References {
    double sha256 = 0; // MiB/s, one core
    double readBack = 0; // MiB/s, dd iflag=direct of a written image
};

struct FormatRow {
    QString label;
    qint64 downloadMiB = 0;
    double write = 0, pipe = 0, verify = 0, cache = 0, peak = 0, cachePeak = 0;
    // Verify against the pipe's hashed read-back; the whole job against both pipes
    // one after the other; multi-block xz also against xz at the decoder's limit.
    double verifyPipe = 0, job = 0, jobPipe = 0, limitedPipe = 0;
};

// Our write and the format's pipe, `repeats` times in turn, then the write from
// the cache file; medians.
FormatRow measureFormat(const Format &format, const QString &url, const QString &cacheFile, Target &target,
                        int repeats)
{
    FormatRow row;
    row.label = format.label;
    std::vector<double> writes, pipes, verifies, peaks, caches, cachePeaks, verifyPipes, jobs, jobPipes, limitedPipes;
    const QString limitedDecode = format.name == QLatin1String("xz")
                                      ? QStringLiteral("xz -dc -T0 --memlimit-mt-decompress=%1").arg(xzDecoderLimit())
                                      : QString();
    for (int i = 0; i < repeats; ++i) {
        const RunResult ours = runWriteInChild(target, QStringLiteral("download"), url);
        if (!ours.ok)
            return row;
        if (target.size == 0)
            target.size = ours.bytes;
        writes.push_back(rate(target.size, ours.writeSecs));
        verifies.push_back(rate(target.size, ours.verifySecs));
        peaks.push_back(ours.peakMiB);
        jobs.push_back(ours.jobSecs);
        const double pipe = pipeSecs(url, format.decode, target.device);
        const double readBack = hashedReadBackSecs(target.device, target.size);
        pipes.push_back(rate(target.size, pipe));
        verifyPipes.push_back(rate(target.size, readBack));
        jobPipes.push_back(pipe > 0 && readBack > 0 ? pipe + readBack : 0);
        if (!limitedDecode.isEmpty())
            limitedPipes.push_back(rate(target.size, pipeSecs(url, limitedDecode, target.device)));
        if (!cacheFile.isEmpty()) {
            const RunResult cached = runWriteInChild(target, QStringLiteral("cache"), cacheFile);
            if (cached.ok) {
                caches.push_back(rate(target.size, cached.writeSecs));
                cachePeaks.push_back(cached.peakMiB);
            }
        }
        out() << QStringLiteral("  %1 run %2: write %3 MiB/s, pipe %4 MiB/s, verify %5 MiB/s, peak %6 MiB\n")
                     .arg(format.label)
                     .arg(i + 1)
                     .arg(writes.back(), 0, 'f', 0)
                     .arg(pipes.back(), 0, 'f', 0)
                     .arg(verifies.back(), 0, 'f', 0)
                     .arg(peaks.back(), 0, 'f', 0);
        out().flush();
    }
    row.write = median(writes);
    row.pipe = median(pipes);
    row.verify = median(verifies);
    row.peak = median(peaks);
    row.cache = median(caches);
    row.cachePeak = median(cachePeaks);
    row.verifyPipe = median(verifyPipes);
    row.job = median(jobs);
    row.jobPipe = median(jobPipes);
    row.limitedPipe = median(limitedPipes);
    return row;
}

void printTable(const QList<FormatRow> &rows, const References &refs, qint64 size)
{
    out() << QStringLiteral("\n%1 MiB image, %2 cores, one-core SHA-256 %3 MiB/s, dd read-back %4 MiB/s\n\n")
                 .arg(size / MiB)
                 .arg(QThread::idealThreadCount())
                 .arg(refs.sha256, 0, 'f', 0)
                 .arg(refs.readBack, 0, 'f', 0);
    const auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; };
    out() << "| format | download MiB | write MiB/s | pipe MiB/s | write / pipe | verify MiB/s | verify / pipe | "
             "job s | pipes s | job / pipes | peak RSS MiB | cache write MiB/s | cache peak RSS MiB |\n";
    out() << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const FormatRow &row : rows) {
        out() << QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11 | %12 | %13 |\n")
                     .arg(row.label)
                     .arg(row.downloadMiB)
                     .arg(row.write, 0, 'f', 0)
                     .arg(row.pipe, 0, 'f', 0)
                     .arg(ratio(row.write, row.pipe), 0, 'f', 2)
                     .arg(row.verify, 0, 'f', 0)
                     .arg(ratio(row.verify, row.verifyPipe), 0, 'f', 2)
                     .arg(row.job, 0, 'f', 1)
                     .arg(row.jobPipe, 0, 'f', 1)
                     // A ratio of speeds, as the others: the pipes' time over ours.
                     .arg(ratio(row.jobPipe, row.job), 0, 'f', 2)
                     .arg(row.peak, 0, 'f', 0)
                     .arg(row.cache, 0, 'f', 0)
                     .arg(row.cachePeak, 0, 'f', 0);
        if (row.limitedPipe > 0)
            out() << QStringLiteral("|   against xz at the decoder's limit of %1 MiB | | | %2 | %3 | | | | | | | | |\n")
                         .arg(xzDecoderLimit() / MiB)
                         .arg(row.limitedPipe, 0, 'f', 0)
                         .arg(ratio(row.write, row.limitedPipe), 0, 'f', 2);
    }
    out().flush();
}

// Three writes in one process, as a user writing card after card does: resident
// memory before each and its peak.
void measureSuccessiveWrites(const Target &target, const QString &url, const QString &cacheFile)
{
    const QStringList writes = {QStringLiteral("download=") + url, QStringLiteral("cache=") + cacheFile,
                                QStringLiteral("download=") + url};
    const std::vector<RunResult> results = runWritesInChild(target, writes);
    out() << "\nThree writes in one process (download, cache, download):\n";
    for (size_t i = 0; i < results.size(); ++i)
        out() << QStringLiteral("  write %1: resident before %2 MiB, peak %3 MiB\n")
                     .arg(i + 1)
                     .arg(results[i].rssBeforeMiB, 0, 'f', 0)
                     .arg(results[i].peakMiB, 0, 'f', 0);
    out().flush();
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
                const RunResult run = runWriteInChild(Target{device, image->sha.toLatin1(), size, 0, QString()}, kind, source);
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
    // As the application does at start-up.
    olvn_obrel::returnLargeBlocksToSystem();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
    QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
    if (argc > 1 && qstrcmp(argv[1], "--run-writes") == 0)
        return runWrites(app.arguments().mid(2));

    QCommandLineParser parser;
    parser.addOption({QStringLiteral("size-mib"), QStringLiteral("Size of the generated image in MiB."),
                      QStringLiteral("n"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("image"), QStringLiteral("An image file of your own instead of a generated one."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("url"), QStringLiteral("An image served elsewhere (needs --sha256)."),
                      QStringLiteral("url")});
    parser.addOption({QStringLiteral("sha256"), QStringLiteral("SHA-256 of the uncompressed image at --url."),
                      QStringLiteral("hex")});
    parser.addOption({QStringLiteral("formats"), QStringLiteral("Formats to run."), QStringLiteral("list"),
                      QStringLiteral("xz,xz1,zstd,gzip,bzip2,raw")});
    parser.addOption({QStringLiteral("repeats"), QStringLiteral("Runs of each write and pipe."), QStringLiteral("n"),
                      QStringLiteral("3")});
    parser.addOption({QStringLiteral("device-mib"), QStringLiteral("Size of the loop device for --url, in MiB."),
                      QStringLiteral("n"), QStringLiteral("16384")});
    parser.addOption({QStringLiteral("workdir"), QStringLiteral("Directory for the image files."), QStringLiteral("dir"),
                      QStringLiteral("/var/tmp")});
    parser.addHelpOption();
    parser.process(app);

    const QString reason = ScratchLoopDevice::unavailableReason();
    if (!reason.isEmpty()) {
        out() << "bench_pipeline: " << reason << "\n";
        return 2;
    }
    const int repeats = std::max(1, parser.value(QStringLiteral("repeats")).toInt());
    const QString url = parser.value(QStringLiteral("url"));
    if (!url.isEmpty() && parser.value(QStringLiteral("sha256")).isEmpty()) {
        out() << "bench_pipeline: --url needs --sha256\n";
        return 2;
    }
    QTemporaryDir work(parser.value(QStringLiteral("workdir")) + QStringLiteral("/tavix-bench-pipeline-XXXXXX"));
    qputenv("XDG_CONFIG_HOME", work.filePath(QStringLiteral("config")).toLocal8Bit());

    QString imagePath;
    QString zeroImagePath; // only beside the generated image
    qint64 size = 0;
    QByteArray sha;
    if (!url.isEmpty()) {
        sha = parser.value(QStringLiteral("sha256")).toLatin1().toLower();
        size = 0;
    } else if (parser.isSet(QStringLiteral("image"))) {
        // Compressed copies are made beside a link, not beside the user's file.
        imagePath = work.filePath(QStringLiteral("image.img"));
        QFile::link(QFileInfo(parser.value(QStringLiteral("image"))).absoluteFilePath(), imagePath);
        size = QFileInfo(imagePath).size();
        if (size <= 0) {
            out() << "bench_pipeline: cannot read " << parser.value(QStringLiteral("image")) << "\n";
            return 1;
        }
        out() << "Hashing " << parser.value(QStringLiteral("image")) << "...\n";
        out().flush();
        sha = sha256OfFile(imagePath);
    } else {
        size = parser.value(QStringLiteral("size-mib")).toLongLong() * MiB;
        imagePath = work.filePath(QStringLiteral("image.img"));
        out() << "Making a " << size / MiB << " MiB image of real files and zeros...\n";
        out().flush();
        if (!makeImage(imagePath, size))
            return 1;
        // Beside it the same data with its first 4 KiB zero, as a bare file-system
        // image begins; the generated image gets a partition table, as most have.
        zeroImagePath = work.filePath(QStringLiteral("zero-first-sector.img"));
        if (!writeMbr(imagePath) || !makeZeroFirstSectorCopy(imagePath, zeroImagePath))
            return 1;
        sha = sha256OfFile(imagePath);
    }

    // The device: a loop device over a preallocated file, so the backing file's
    // allocation is not what is measured.
    const qint64 deviceSize = size > 0 ? size + 64 * MiB : parser.value(QStringLiteral("device-mib")).toLongLong() * MiB;
    const QString backing = work.filePath(QStringLiteral("device.img"));
    runCommand(QStringLiteral("fallocate"), {QStringLiteral("-l"), QString::number(deviceSize), backing});
    ScratchLoopDevice loop(backing, deviceSize);
    if (!loop.isValid()) {
        out() << "bench_pipeline: " << loop.error() << "\n";
        return 1;
    }
    Target target{loop.devicePath(), sha, size, 0, work.filePath(QStringLiteral("cache"))};
    QDir().mkpath(target.cacheDir);

    if (!url.isEmpty()) {
        // Fetched once: its blocks tell an xz stream's kind, and it is the cache
        // file of the writes from the cache.
        const QString copy = work.filePath(QStringLiteral("url-image"));
        timeShell(QStringLiteral("curl -s -o %1 %2").arg(copy, url));
        const Format format = formatOfUrl(url, copy);
        target.downloadSize = QFileInfo(copy).size();
        References refs;
        refs.sha256 = sha256OneCoreRate();
        FormatRow row = measureFormat(format, url, copy, target, repeats);
        row.downloadMiB = QFileInfo(copy).size() / MiB;
        refs.readBack = rate(target.size, readBackSecs(target.device, target.size));
        printTable({row}, refs, target.size);
        return row.write > 0 ? 0 : 1;
    }

    References refs;
    refs.sha256 = sha256OneCoreRate();
    tavix::testing::TestHttpServer server;
    server.start();
    const QStringList wanted = parser.value(QStringLiteral("formats")).split(QLatin1Char(','));
    QList<FormatRow> rows;
    for (const Format &format : formats()) {
        if (!wanted.contains(format.name))
            continue;
        const QString compressed = imagePath + format.suffix;
        if (!format.compress.isEmpty()) {
            out() << "Compressing with " << format.label << "...\n";
            out().flush();
            timeShell(format.compress.arg(imagePath));
        }
        tavix::testing::TestHttpResponse response;
        response.bodyFile = compressed;
        server.setResponse("/image", response);
        const QString imageUrl = server.url("/image").toString();
        target.downloadSize = QFileInfo(compressed).size();

        FormatRow row = measureFormat(format, imageUrl, compressed, target, repeats);
        row.downloadMiB = QFileInfo(compressed).size() / MiB;
        rows << row;
        if (format.name == QLatin1String("xz"))
            measureSuccessiveWrites(target, imageUrl, compressed);
        if (!zeroImagePath.isEmpty())
            benchZeroFirstSector(zeroImagePath, format.suffix, format.compress, {compressed, "/image", QString::fromLatin1(sha)},
                                 server, target.device, size);
        if (!format.compress.isEmpty())
            QFile::remove(compressed);
    }
    // Read back what the last write left, as the verification does.
    refs.readBack = rate(size, readBackSecs(target.device, size));
    printTable(rows, refs, size);
    return 0;
}
