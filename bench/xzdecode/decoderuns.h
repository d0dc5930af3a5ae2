#pragma once

#include <QString>
#include <QStringList>

// One timed decode of a whole xz file, with its output thrown away.
struct DecodeMeasurement {
    QString error;       // empty on success
    double seconds = 0;
    qint64 bytesOut = 0;
    qint64 peakRssKiB = 0;          // of the process that decoded
    quint64 peakDecoderMemory = 0;  // liblzma's estimate, XzStreamDecoder runs only
    int threads = 0;

    double mibPerSecond() const { return seconds > 0 ? double(bytesOut) / (1024.0 * 1024.0) / seconds : 0; }
};

struct DecodeBuffers {
    qint64 inputChunk = 1024 * 1024;  // like an input ring slot
    qint64 output = 8 * 1024 * 1024;  // like a write ring slot
};

namespace DecodeRuns {

// XzStreamDecoder alone: file chunks in, decoded bytes into one output buffer. threads 0 is the
// decoder's default.
DecodeMeasurement streamDecoder(const QString &path, const DecodeBuffers &buffers, int threads);

// The pipeline's path: libarchive (all filters and formats plus raw) reading the bytes that
// XzStreamDecoder decodes in its read callback.
DecodeMeasurement libarchiveOverStreamDecoder(const QString &path, const DecodeBuffers &buffers);

// libarchive's own xz filter, single-threaded, on the same file chunks.
DecodeMeasurement libarchiveOwnXz(const QString &path, const DecodeBuffers &buffers);

// Peak resident memory of this process so far (VmHWM), in KiB.
qint64 peakRssKiB();

// `xz -dc <threadArg> path > /dev/null`, e.g. "-T1" or "-T0".
DecodeMeasurement xzCommand(const QString &path, const QString &threadArg, qint64 bytesOut);

} // namespace DecodeRuns
