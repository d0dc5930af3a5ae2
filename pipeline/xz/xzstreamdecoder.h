#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <memory>

namespace olvn_obrel {

// Multi-threaded decoder for .xz data, shaped for a pull-style read callback.
//
// The caller lends input chunks as they arrive and asks for decoded bytes in a buffer of its
// own. Every decode() call answers with exactly one Status: either some bytes (Output), or what
// is needed to go on (NeedInput, Busy), or the final state (StreamEnd, Truncated, Error). Bytes
// decoded before the final state are always handed out first, so a caller never loses output
// that precedes an end or an error, and the final state repeats on every later call.
//
// Typical read-callback loop:
//
//     for (;;) {
//         if (decoder.pendingInput() == 0 && !decoder.inputFinished()) {
//             release the previously lent chunk;
//             if (next chunk) decoder.setInput(chunk, size); else decoder.finishInput();
//         }
//         std::size_t n = 0;
//         switch (decoder.decode(buffer, capacity, n)) {
//         case Output:    return n;             // lend buffer[0, n)
//         case NeedInput: continue;             // the next chunk is fetched above
//         case Busy:      check for a cancel; continue;
//         case StreamEnd: return 0;             // clean end of data
//         case Truncated: see below;
//         case Error:     report errorText(); return -1;
//         }
//     }
//
// Input is borrowed, not copied: the chunk passed to setInput() must stay valid and unchanged
// until pendingInput() is 0 (a NeedInput answer says so). liblzma itself copies what its worker
// threads need.
//
// Truncated versus clean end: StreamEnd comes only after finishInput() and only when every
// stream ended with a valid footer (stream padding and several concatenated streams are
// accepted). Truncated means the input ended inside a stream; its errorText() contains
// "No progress is possible", the same words the single-threaded path gives for a truncated xz,
// so the extraction loop can treat it exactly the same way: as the end of data only when an
// expected hash exists to catch it, and as an extraction error otherwise (libarchive keeps the
// text when the read callback sets it with archive_set_error() and returns -1). No input at all,
// and fewer than 12 bytes after the last stream (too short for a stream header), also read as
// Truncated; so do zero bytes after the last stream that are no whole stream padding (a count
// that is not a multiple of four), which liblzma itself calls corrupt. A cut exactly between two
// concatenated streams leaves valid xz data and is seen as StreamEnd; only the image hash can
// catch that. The output before Truncated is a correct prefix of the image.
//
// Corrupt data (a bad check value, a damaged header, garbage after a stream) gives Error with
// liblzma's meaning in errorText(), e.g. "Compressed data is corrupt". The integrity check of the
// container (CRC32, CRC64 or SHA-256) is always verified; streams without a check, or with a
// check this liblzma cannot verify, are decoded like the single-threaded path does, and
// integrityCheck() tells which was seen.
//
// Memory: the stream's headers say how much memory a block needs (mostly its dictionary). A
// block that needs more than the stop limit is refused with Error as soon as its header is read,
// before any of its output, and exceedsMemoryLimit() tells so; the limit never refuses what xz's
// own presets make (a 64 MiB dictionary at -9).
//
// One object decodes one input; it is used from one thread at a time.
class XzStreamDecoder
{
public:
    enum class Status {
        Output,    // `produced` bytes were written to the caller's buffer
        NeedInput, // the lent input is used up: lend the next chunk or call finishInput()
        Busy,      // the worker threads have nothing ready within the timeout; call again
        StreamEnd, // all input decoded and every stream ended cleanly
        Truncated, // the input ended inside a stream ("No progress is possible")
        Error,     // corrupt or unsupported data, or no memory; see errorText()
    };

    // What the first bytes of an input say.
    enum class Sniff {
        Xz,            // the six-byte xz stream magic
        NotXz,         // something else
        NeedMoreBytes, // fewer than six bytes, all matching the magic so far
    };

    // The weakest integrity check among the streams seen so far.
    enum class IntegrityCheck {
        Unknown,     // no stream header decoded yet
        None,        // a stream without a check
        Unsupported, // a check type this liblzma cannot verify
        Crc32,
        Crc64,
        Sha256,
    };

    struct Options {
        int threads = 0;                  // 0: defaultThreadCount()
        quint64 memlimitThreading = 0;    // 0: defaultMemlimitThreading()
        quint64 memlimitStop = 0;         // 0: memlimitThreading; never below MinimumMemlimitStop
        quint32 timeoutMs = 100;          // longest wait inside one decode() call before Busy
    };

    static constexpr std::size_t MagicSize = 6;

    // What one thread needs for the largest dictionary of xz's presets (64 MiB, -9), with room
    // for the decoder's own state.
    static constexpr quint64 MinimumMemlimitStop = 80ull * 1024 * 1024;

    static Sniff sniff(const void *data, std::size_t size);

    // QThread::idealThreadCount() clamped to 1..8.
    static int defaultThreadCount();

    // A quarter of physical memory, at most 256 MiB (128 MiB when the size is unknown). liblzma
    // lowers the thread count to stay within it, down to one thread.
    static quint64 defaultMemlimitThreading();

    static QString integrityCheckName(IntegrityCheck check);

    explicit XzStreamDecoder(const Options &options);
    XzStreamDecoder();
    ~XzStreamDecoder();

    XzStreamDecoder(const XzStreamDecoder &) = delete;
    XzStreamDecoder &operator=(const XzStreamDecoder &) = delete;

    // Lends the next input chunk. Only valid while pendingInput() is 0 and before finishInput().
    void setInput(const void *data, std::size_t size);
    std::size_t pendingInput() const;

    // No more input will come; decode() then runs until StreamEnd, Truncated or Error.
    void finishInput();
    bool inputFinished() const;

    // Decodes into out[0, capacity). capacity must be at least 1.
    Status decode(void *out, std::size_t capacity, std::size_t &produced);

    // The text of a Truncated or Error result; empty otherwise.
    QString errorText() const;

    IntegrityCheck integrityCheck() const;
    // Whether the Error is a block that needs more memory than memlimitStop().
    bool exceedsMemoryLimit() const;
    int threads() const;
    quint64 memlimitThreading() const;
    quint64 memlimitStop() const;
    quint64 memoryUsage() const; // liblzma's current estimate, for the log and benchmarks
    quint64 totalIn() const;
    quint64 totalOut() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace olvn_obrel
