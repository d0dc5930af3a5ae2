/*
 * Times whole-file xz decodes along four routes: the stream decoder alone, the decoder feeding
 * libarchive, libarchive's own filter, and an external xz process. The two libarchive routes share
 * one read loop and differ only in the callback and client struct handed to it. The in-process
 * routes count the decoded bytes, while the external one takes the count from its caller. A
 * failure is reported in the error field of the returned measurement.
 */
#include "decoderuns.h"

#include "xzstreamdecoder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <archive.h>

#include <algorithm>
#include <cerrno>
#include <memory>

using olvn_obrel::XzStreamDecoder;

namespace DecodeRuns {

namespace {

// Client data for readFileChunk. The chunk lives here because libarchive goes on reading it after
// the callback has returned.
struct FileSource {
    QFile file;
    QByteArray chunk;
};

la_ssize_t readFileChunk(archive *, void *client, const void **buffer)
{
    auto *source = static_cast<FileSource *>(client);
    const qint64 n = source->file.read(source->chunk.data(), source->chunk.size());
    *buffer = source->chunk.constData();
    // libarchive takes 0 as the end of the input and a negative value as an error.
    return n < 0 ? -1 : la_ssize_t(n);
}

// Client data for readDecoded. The decoder's state has to survive between callbacks, since each
// call hands over one piece of output and the next one resumes from there.
struct DecodedSource {
    QFile file;
    QByteArray chunk;
    QByteArray decoded;
    XzStreamDecoder decoder;
    quint64 peakMemory = 0;
};

// What the pipeline's read callback will do once it has seen the xz magic.
la_ssize_t readDecoded(archive *a, void *client, const void **buffer)
{
    auto *source = static_cast<DecodedSource *>(client);
    XzStreamDecoder &decoder = source->decoder;
    *buffer = nullptr;
    for (;;) {
        // The chunk is refilled only once the decoder has used up all of it, otherwise unread
        // input would be overwritten.
        if (decoder.pendingInput() == 0 && !decoder.inputFinished()) {
            const qint64 n = source->file.read(source->chunk.data(), source->chunk.size());
            if (n > 0)
                decoder.setInput(source->chunk.constData(), std::size_t(n));
            else
                decoder.finishInput();
        }
        std::size_t produced = 0;
        switch (decoder.decode(source->decoded.data(), std::size_t(source->decoded.size()), produced)) {
        case XzStreamDecoder::Status::Output:
            source->peakMemory = std::max(source->peakMemory, decoder.memoryUsage());
            *buffer = source->decoded.constData();
            // The lent buffer is written again only on the next callback, when libarchive is done
            // with this block.
            return la_ssize_t(produced);
        case XzStreamDecoder::Status::NeedInput:
        case XzStreamDecoder::Status::Busy:
            // Returning here with nothing produced would look like the end of the file to
            // libarchive, so the loop goes on until there is output, an end or an error.
            continue;
        case XzStreamDecoder::Status::StreamEnd:
            return 0;
        case XzStreamDecoder::Status::Truncated:
        case XzStreamDecoder::Status::Error:
            // Stored in the archive so that readThroughLibarchive can fetch the text with
            // archive_error_string.
            archive_set_error(a, EIO, "%s", qPrintable(decoder.errorText()));
            return -1;
        }
    }
}

// Reads the first entry to its end through the given callback. The client must outlive the call;
// the archive is created and freed here.
DecodeMeasurement readThroughLibarchive(void *client, archive_read_callback *callback, const DecodeBuffers &buffers)
{
    DecodeMeasurement m;
    archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    // The raw format is not part of format_all. It presents data that no other format claims as a
    // single entry, which is what a disk image needs.
    archive_read_support_format_raw(a);
    QByteArray out(buffers.output, Qt::Uninitialized);

    QElapsedTimer timer;
    // Started before the open, because detecting filters and formats already pulls data through
    // the callback.
    timer.start();
    archive_entry *entry = nullptr;
    if (archive_read_open(a, client, nullptr, callback, nullptr) != ARCHIVE_OK
        || archive_read_next_header(a, &entry) != ARCHIVE_OK) {
        m.error = QString::fromUtf8(archive_error_string(a));
    } else {
        for (;;) {
            const la_ssize_t n = archive_read_data(a, out.data(), std::size_t(out.size()));
            if (n < 0) {
                m.error = QString::fromUtf8(archive_error_string(a));
                break;
            }
            if (n == 0)
                break;
            m.bytesOut += n;
        }
    }
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    archive_read_free(a);
    return m;
}

} // namespace

// Finds the line starting with VmHWM: and takes the first word after it, so "VmHWM:   20480 kB"
// gives 20480. Returns 0 if the file or the line is missing, which the report treats as not known.
qint64 peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Drives the decoder with the same refill rule as readDecoded, but drops the output by reusing one
// buffer.
DecodeMeasurement streamDecoder(const QString &path, const DecodeBuffers &buffers, int threads)
{
    DecodeMeasurement m;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m.error = file.errorString();
        return m;
    }
    QByteArray chunk(buffers.inputChunk, Qt::Uninitialized);
    QByteArray out(buffers.output, Qt::Uninitialized);

    QElapsedTimer timer;
    timer.start();
    XzStreamDecoder::Options options;
    options.threads = threads;
    // Built after the timer has started, so the cost of setting up the decoder is part of the
    // result.
    XzStreamDecoder decoder(options);
    // Read back from the decoder, since a request of 0 lets it choose the number.
    m.threads = decoder.threads();
    for (;;) {
        if (decoder.pendingInput() == 0 && !decoder.inputFinished()) {
            const qint64 n = file.read(chunk.data(), chunk.size());
            if (n > 0)
                decoder.setInput(chunk.constData(), std::size_t(n));
            else
                decoder.finishInput();
        }
        std::size_t produced = 0;
        const XzStreamDecoder::Status status = decoder.decode(out.data(), std::size_t(out.size()), produced);
        if (status == XzStreamDecoder::Status::Output) {
            m.bytesOut += qint64(produced);
            m.peakDecoderMemory = std::max(m.peakDecoderMemory, decoder.memoryUsage());
            continue;
        }
        if (status == XzStreamDecoder::Status::NeedInput || status == XzStreamDecoder::Status::Busy)
            continue;
        // Truncated and Error end up here, and bytesOut keeps what was decoded until then.
        if (status != XzStreamDecoder::Status::StreamEnd)
            m.error = decoder.errorText();
        break;
    }
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    m.peakRssKiB = peakRssKiB();
    return m;
}

DecodeMeasurement libarchiveOverStreamDecoder(const QString &path, const DecodeBuffers &buffers)
{
    auto source = std::make_unique<DecodedSource>();
    source->file.setFileName(path);
    if (!source->file.open(QIODevice::ReadOnly))
        return {source->file.errorString()};
    source->chunk.resize(buffers.inputChunk);
    // The decoded bytes are lent to libarchive, which copies them into its caller's buffer.
    source->decoded.resize(buffers.output);
    DecodeMeasurement m = readThroughLibarchive(source.get(), readDecoded, buffers);
    m.peakRssKiB = peakRssKiB();
    m.peakDecoderMemory = source->peakMemory;
    m.threads = source->decoder.threads();
    return m;
}

DecodeMeasurement libarchiveOwnXz(const QString &path, const DecodeBuffers &buffers)
{
    FileSource source;
    source.file.setFileName(path);
    if (!source.file.open(QIODevice::ReadOnly))
        return {source.file.errorString()};
    source.chunk.resize(buffers.inputChunk);
    DecodeMeasurement m = readThroughLibarchive(&source, readFileChunk, buffers);
    m.peakRssKiB = peakRssKiB();
    m.threads = 1;
    return m;
}

// Runs xz as a separate process with its output discarded, so the decoded size can't be counted
// and bytesOut is taken on trust from the caller. The time includes starting the process.
DecodeMeasurement xzCommand(const QString &path, const QString &threadArg, qint64 bytesOut)
{
    DecodeMeasurement m;
    // GNU time reports the child's peak resident memory (KiB) on stderr.
    const QString time = QStandardPaths::findExecutable(QStringLiteral("time"), {QStringLiteral("/usr/bin")});
    QProcess xz;
    xz.setStandardOutputFile(QProcess::nullDevice());
    const QStringList xzArgs{QStringLiteral("-dc"), threadArg, path};
    QElapsedTimer timer;
    timer.start();
    // Without GNU time the decode is still measured; stderr is then normally empty, and the peak
    // memory parses to 0.
    if (time.isEmpty())
        xz.start(QStringLiteral("xz"), xzArgs);
    else
        xz.start(time, QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("xz")} + xzArgs);
    if (!xz.waitForStarted() || !xz.waitForFinished(-1) || xz.exitStatus() != QProcess::NormalExit
        || xz.exitCode() != 0) {
        m.error = QStringLiteral("xz %1 failed: %2").arg(xzArgs.join(QLatin1Char(' ')),
                                                         QString::fromLocal8Bit(xz.readAllStandardError()));
        return m;
    }
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    m.bytesOut = bytesOut;
    // GNU time writes its figure after the command has ended, so it is the last line even if xz
    // printed messages before it.
    m.peakRssKiB = QString::fromLocal8Bit(xz.readAllStandardError()).trimmed().split(QLatin1Char('\n')).last().toLongLong();
    return m;
}

} // namespace DecodeRuns
