// Decode rate of XzStreamDecoder on multi-block and single-block xz images of real binaries,
// next to `xz -dc` and libarchive's own single-threaded xz decoding of the same files.
//
//   bench_xzdecode [--workdir DIR] [--size MiB] [--single-size MiB] [--block-size MiB] [--runs N]
//
// The images are made on the first run (a tar of /usr/bin and /usr/lib plus zeros, compressed
// with `xz -T0 --block-size=8MiB` and `xz -T1`) and kept in the work directory for later runs.
// --block-size 0 leaves the block size to xz (three times the dictionary, 24 MiB at -6).

#include "benchimage.h"
#include "decoderuns.h"
#include "xzstreamdecoder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using olvn_obrel::XzStreamDecoder;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Flushed at once because stdout is fully buffered when it goes to a pipe or file, and progress
// would otherwise show up late.
void say(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Picks the "file" row out of xz's tab-separated listing. Fields 1 and 2 are the stream and block
// counts, 3 the compressed size in bytes and 6 the name of the integrity check, hence the minimum
// of seven fields.
QString blockSummary(const QString &xzPath)
{
    QProcess xz;
    xz.start(QStringLiteral("xz"), {QStringLiteral("--robot"), QStringLiteral("--list"), xzPath});
    xz.waitForFinished(-1);
    for (const QByteArray &line : xz.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.value(0) == "file" && f.size() >= 7)
            return QStringLiteral("%1 stream(s), %2 block(s), %3 MiB compressed, check %4")
                .arg(QString::fromLatin1(f[1]), QString::fromLatin1(f[2]))
                .arg(f[3].toLongLong() / double(MiB), 0, 'f', 1)
                .arg(QString::fromLatin1(f[6]));
    }
    return QStringLiteral("(xz --list failed)");
}

// Reads the file once and drops the data, so that the first mode measured isn't charged for disk
// reads the later ones are spared. Failing to open it is ignored here, as the decodes report that
// themselves.
void warmPageCache(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray buffer(8 * MiB, Qt::Uninitialized);
    while (file.read(buffer.data(), buffer.size()) > 0) {
    }
}

// One row of the result table. The name is more than a label: main looks up rates by its prefix,
// so renaming a mode means adapting those lookups.
struct Mode {
    QString name;
    std::function<DecodeMeasurement()> run;
};

// In-process decodes run in a child process each, so that its peak resident memory belongs to
// that decode alone (freed heap is not given back between runs).
const QString ChildDecoder = QStringLiteral("decoder");
// These strings travel on the child's command line and are compared again in runChildMode, so both
// sides have to use the constants.
const QString ChildDecoderAllCores = QStringLiteral("decoder-all-cores");
const QString ChildLibarchiveOverDecoder = QStringLiteral("libarchive-over-decoder");
const QString ChildLibarchive = QStringLiteral("libarchive");

// Runs in the child process and maps the mode name to a decode. An unknown name comes back as an
// error in the measurement, and so reaches the parent like any other failure.
DecodeMeasurement runChildMode(const QString &mode, const QString &path)
{
    const DecodeBuffers buffers;
    DecodeMeasurement m;
    if (mode == ChildDecoder)
        m = DecodeRuns::streamDecoder(path, buffers, 0);
    else if (mode == ChildDecoderAllCores)
        m = DecodeRuns::streamDecoder(path, buffers, QThread::idealThreadCount());
    else if (mode == ChildLibarchiveOverDecoder)
        m = DecodeRuns::libarchiveOverStreamDecoder(path, buffers);
    else if (mode == ChildLibarchive)
        m = DecodeRuns::libarchiveOwnXz(path, buffers);
    else
        m.error = QStringLiteral("unknown mode %1").arg(mode);
    // Taken once more at the end so that a decode that returned early with an error carries a
    // figure too.
    m.peakRssKiB = DecodeRuns::peakRssKiB();
    return m;
}

// Packs a measurement into one tab-separated line that inChild takes apart by position, so the
// field order must match there. The error comes last and loses its tabs and newlines, which would
// otherwise split the record. When it is empty the line ends in a tab and still splits into seven
// fields.
QString serialise(const DecodeMeasurement &m)
{
    return QStringLiteral("RESULT\t%1\t%2\t%3\t%4\t%5\t%6")
        .arg(m.seconds, 0, 'g', 9)
        .arg(m.bytesOut)
        .arg(m.peakRssKiB)
        .arg(m.peakDecoderMemory)
        .arg(m.threads)
        .arg(QString(m.error).replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

// Starts this same executable with --child and waits without a time limit. The child's stderr goes
// straight to the terminal, and its stdout is searched for the RESULT line.
DecodeMeasurement inChild(const QString &mode, const QString &path)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode, path});
    child.waitForFinished(-1);
    DecodeMeasurement m;
    for (const QString &line : QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.value(0) != QLatin1String("RESULT") || f.size() < 7)
            continue;
        m.seconds = f[1].toDouble();
        m.bytesOut = f[2].toLongLong();
        m.peakRssKiB = f[3].toLongLong();
        m.peakDecoderMemory = f[4].toULongLong();
        m.threads = f[5].toInt();
        m.error = f[6];
        return m;
    }
    // Reached when the child could not start or died before printing, for example when it was
    // killed for using too much memory.
    m.error = QStringLiteral("the child process gave no result (exit code %1)").arg(child.exitCode());
    return m;
}

// Runs every mode `runs` times, interleaved so that drifts of the machine hit all alike, and
// prints the median rate of each. Returns the median rates in mode order (0 on failure).
std::vector<double> measure(const std::vector<Mode> &modes, int runs, qint64 expectedBytes)
{
    // Indexed by mode first, then by run.
    std::vector<std::vector<DecodeMeasurement>> results(modes.size());
    for (int r = 0; r < runs; ++r) {
        for (std::size_t i = 0; i < modes.size(); ++i)
            results[i].push_back(modes[i].run());
    }
    std::vector<double> medians;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        auto &all = results[i];
        // One bad run fails the whole mode. A decode that reports no error but yields the wrong
        // number of bytes counts as bad too, so a short output can't pass for a fast one.
        const auto failed = std::find_if(all.begin(), all.end(), [&](const DecodeMeasurement &m) {
            return !m.error.isEmpty() || m.bytesOut != expectedBytes;
        });
        if (failed != all.end()) {
            say(QStringLiteral("  %1: FAILED: %2 (%3 of %4 bytes)")
                    .arg(modes[i].name, 38)
                    .arg(failed->error)
                    .arg(failed->bytesOut)
                    .arg(expectedBytes));
            // The placeholder keeps the medians aligned with the modes, which callers index by
            // position.
            medians.push_back(0);
            continue;
        }
        std::sort(all.begin(), all.end(),
                  [](const DecodeMeasurement &a, const DecodeMeasurement &b) { return a.seconds < b.seconds; });
        // Sorted by time, the fastest run is at the front. Three runs give index 1, the true
        // middle; four give index 2, the slower of the two middle ones.
        const DecodeMeasurement &m = all[all.size() / 2];
        QString line = QStringLiteral("  %1: %2 MiB/s  (%3 s, best %4 MiB/s)")
                           .arg(modes[i].name, -38)
                           .arg(m.mibPerSecond(), 7, 'f', 1)
                           .arg(m.seconds, 0, 'f', 2)
                           .arg(all.front().mibPerSecond(), 0, 'f', 1);
        // Figures left at 0 were not measured and are omitted: the xz commands set no thread
        // count, and only runs through XzStreamDecoder have a liblzma estimate.
        if (m.threads > 0)
            line += QStringLiteral(", %1 thread(s)").arg(m.threads);
        if (m.peakRssKiB > 0)
            line += QStringLiteral(", peak RSS %1 MiB").arg(m.peakRssKiB / 1024.0, 0, 'f', 0);
        if (m.peakDecoderMemory > 0)
            line += QStringLiteral(", liblzma %1 MiB").arg(m.peakDecoderMemory / double(MiB), 0, 'f', 0);
        say(line);
        medians.push_back(m.mibPerSecond());
    }
    return medians;
}

} // namespace

// Acts as parent or as child depending on --child. The parent prepares both images, then measures
// the multi-block one and the single-block one in turn, each followed by a comparison of rates.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Multi-threaded xz decode rate"));
    parser.addHelpOption();
    const QCommandLineOption workdirOption(QStringLiteral("workdir"), QStringLiteral("Where the images are kept."),
                                           QStringLiteral("dir"), QDir::temp().filePath(QStringLiteral("bench-xzdecode")));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Multi-block image size in MiB."),
                                        QStringLiteral("MiB"), QStringLiteral("768"));
    const QCommandLineOption singleSizeOption(QStringLiteral("single-size"),
                                              QStringLiteral("Single-block image size in MiB."), QStringLiteral("MiB"),
                                              QStringLiteral("192"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs per mode (median shown)."),
                                        QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption blockSizeOption(QStringLiteral("block-size"),
                                             QStringLiteral("Block size of the multi-block image in MiB."),
                                             QStringLiteral("MiB"), QStringLiteral("8"));
    const QCommandLineOption childOption(QStringLiteral("child"), QStringLiteral("Internal: one decode, then exit."),
                                         QStringLiteral("mode"));
    parser.addOptions({workdirOption, sizeOption, singleSizeOption, blockSizeOption, runsOption, childOption});
    parser.process(app);
    // Handled before any image is prepared, so a child does a single decode and nothing else. The
    // exit code is 0 even if that decode failed, because the error travels in the RESULT line.
    if (parser.isSet(childOption)) {
        say(serialise(runChildMode(parser.value(childOption), parser.positionalArguments().value(0))));
        return 0;
    }

    const QDir dir(parser.value(workdirOption));
    QDir().mkpath(dir.path());
    const qint64 size = parser.value(sizeOption).toLongLong() * MiB;
    const qint64 singleSize = parser.value(singleSizeOption).toLongLong() * MiB;
    // At least one run is needed, since measure takes the middle element of each result list. Text
    // that is not a number parses to 0 and also becomes 1.
    const int runs = std::max(1, parser.value(runsOption).toInt());
    const qint64 blockSize = parser.value(blockSizeOption).toLongLong();
    QStringList multiArgs{QStringLiteral("-T0")};
    if (blockSize > 0)
        multiArgs << QStringLiteral("--block-size=%1MiB").arg(blockSize);

    // The names carry the sizes because an existing file is reused without a look at the options
    // it was made with. The defaults give image-768.raw, image-768.multi-8.xz, image-192.raw and
    // image-192.single.xz, and another block size gets a file of its own.
    const QString raw = dir.filePath(QStringLiteral("image-%1.raw").arg(size / MiB));
    const QString multi = dir.filePath(QStringLiteral("image-%1.multi-%2.xz").arg(size / MiB).arg(blockSize));
    const QString singleRaw = dir.filePath(QStringLiteral("image-%1.raw").arg(singleSize / MiB));
    const QString single = dir.filePath(QStringLiteral("image-%1.single.xz").arg(singleSize / MiB));

    say(QStringLiteral("Preparing images in %1 ...").arg(dir.path()));
    QString error;
    // The order matters, as each raw image must be there before it is compressed. The first
    // failure stops the chain and leaves its text in error.
    if (!BenchImage::makeRaw(raw, size, &error)
        || !BenchImage::compress(raw, multi, multiArgs, &error)
        || !BenchImage::makeRaw(singleRaw, singleSize, &error)
        || !BenchImage::compress(singleRaw, single, {QStringLiteral("-T1")}, &error)) {
        say(error);
        return 1;
    }

    // Only used for the line below. Each child creates its own DecodeBuffers, so the printed sizes
    // hold as long as both sides keep the defaults.
    const DecodeBuffers buffers;
    say(QStringLiteral("Input chunks %1 KiB, output buffer %2 KiB; XzStreamDecoder: %3 threads, "
                       "threading memory limit %4 MiB")
            .arg(buffers.inputChunk / 1024)
            .arg(buffers.output / 1024)
            .arg(XzStreamDecoder::defaultThreadCount())
            .arg(XzStreamDecoder::defaultMemlimitThreading() / MiB));

    // Builds the rows for one image. The inner lambdas capture by value because they run after
    // this call has returned. The order of the first four is relied on for the single-block ratio
    // at the end.
    auto modesFor = [&](const QString &path, bool multiBlock, qint64 bytes) {
        std::vector<Mode> modes{
            {QStringLiteral("XzStreamDecoder"), [=] { return inChild(ChildDecoder, path); }},
            {QStringLiteral("libarchive over XzStreamDecoder"),
             [=] { return inChild(ChildLibarchiveOverDecoder, path); }},
            {QStringLiteral("libarchive's own xz (single thread)"), [=] { return inChild(ChildLibarchive, path); }},
            {QStringLiteral("xz -dc -T1 > /dev/null"),
             [=] { return DecodeRuns::xzCommand(path, QStringLiteral("-T1"), bytes); }},
        };
        // Threads in liblzma work on separate blocks, so a file with one block gains nothing from
        // more of them, and the extra rows are left out.
        if (multiBlock) {
            // With no more cores than the default thread count this row would add nothing new. It
            // goes in second place, which shifts the later rows, so multi-block rates are looked
            // up by name and not by index.
            if (QThread::idealThreadCount() > XzStreamDecoder::defaultThreadCount())
                modes.insert(modes.begin() + 1,
                             {QStringLiteral("XzStreamDecoder, %1 threads").arg(QThread::idealThreadCount()),
                              [=] { return inChild(ChildDecoderAllCores, path); }});
            modes.push_back({QStringLiteral("xz -dc -T%1 > /dev/null").arg(XzStreamDecoder::defaultThreadCount()),
                             [=] {
                                 return DecodeRuns::xzCommand(
                                     path, QStringLiteral("-T%1").arg(XzStreamDecoder::defaultThreadCount()), bytes);
                             }});
            modes.push_back({QStringLiteral("xz -dc -T0 > /dev/null"),
                             [=] { return DecodeRuns::xzCommand(path, QStringLiteral("-T0"), bytes); }});
        }
        return modes;
    };

    warmPageCache(multi);
    say(QStringLiteral("\nMulti-block xz: %1 MiB image; %2").arg(size / MiB).arg(blockSummary(multi)));
    const std::vector<Mode> multiModes = modesFor(multi, true, size);
    const std::vector<double> m = measure(multiModes, runs, size);
    // Returns the first match. "XzStreamDecoder" also fits the row with a thread count, but the
    // default row stands before it and wins. A failed mode and an unknown prefix both give 0.
    auto rateOf = [&](const QString &prefix) {
        for (std::size_t i = 0; i < multiModes.size(); ++i) {
            if (multiModes[i].name.startsWith(prefix))
                return m[i];
        }
        return 0.0;
    };
    const double xzAllCores = rateOf(QStringLiteral("xz -dc -T0"));
    // A failed xz run has rate 0, and dividing by it would be meaningless.
    if (xzAllCores > 0) {
        say(QStringLiteral("  vs xz -dc -T0: XzStreamDecoder %1x, libarchive over XzStreamDecoder %2x")
                .arg(rateOf(QStringLiteral("XzStreamDecoder")) / xzAllCores, 0, 'f', 2)
                .arg(rateOf(QStringLiteral("libarchive over")) / xzAllCores, 0, 'f', 2));
    }

    warmPageCache(single);
    say(QStringLiteral("\nSingle-block xz: %1 MiB image; %2").arg(singleSize / MiB).arg(blockSummary(single)));
    const std::vector<double> s = measure(modesFor(single, false, singleSize), runs, singleSize);
    // Without the multi-block rows, index 1 is libarchive over XzStreamDecoder and index 2
    // libarchive's own filter. Rates of 300 and 240 MiB/s would print 1.25x.
    if (s[1] > 0 && s[2] > 0)
        say(QStringLiteral("  libarchive over XzStreamDecoder / libarchive's own: %1x").arg(s[1] / s[2], 0, 'f', 2));
    return 0;
}
