/*
 * Decodes xz data piece by piece with liblzma's multi-threaded decoder. The caller hands over a
 * chunk with setInput(), calls decode() until it asks for more, and calls finishInput() after the
 * last chunk. decode() turns liblzma's results into a Status; the first final one is kept and
 * returned by later calls. Along the way the private state records the weakest integrity check
 * seen and the end of the input, which tells a cut inside padding from corrupt data.
 */
#include "xzstreamdecoder.h"

#include <QThread>

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace olvn_obrel {

namespace {

constexpr unsigned char XzMagic[XzStreamDecoder::MagicSize] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

constexpr int MaxThreads = 8;
constexpr quint64 MiB = 1024 * 1024;
constexpr quint64 MemlimitCap = 256 * MiB;
constexpr quint64 MemlimitUnknownMemory = 128 * MiB;

QString lzmaMeaning(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return QStringLiteral("Cannot allocate memory (LZMA_MEM_ERROR)");
    case LZMA_MEMLIMIT_ERROR:
        return QStringLiteral("Memory usage limit reached (LZMA_MEMLIMIT_ERROR)");
    case LZMA_FORMAT_ERROR:
        return QStringLiteral("File format not recognized (LZMA_FORMAT_ERROR)");
    case LZMA_OPTIONS_ERROR:
        return QStringLiteral("Unsupported compression options (LZMA_OPTIONS_ERROR)");
    case LZMA_DATA_ERROR:
        return QStringLiteral("Compressed data is corrupt (LZMA_DATA_ERROR)");
    case LZMA_BUF_ERROR:
        return QStringLiteral("Unexpected end of input (LZMA_BUF_ERROR)");
    case LZMA_PROG_ERROR:
        return QStringLiteral("Internal error in the decoder (LZMA_PROG_ERROR)");
    default:
        return QStringLiteral("Unknown decoder result %1").arg(int(ret));
    }
}

// Lower is weaker: an unverified stream outweighs any verified one.
int checkStrength(XzStreamDecoder::IntegrityCheck check)
{
    using C = XzStreamDecoder::IntegrityCheck;
    switch (check) {
    // Private::check starts as Unknown, so the highest rank lets the first check seen replace it.
    case C::Unknown:
        return 100;
    case C::None:
        return 0;
    case C::Unsupported:
        return 1;
    case C::Crc32:
        return 2;
    case C::Crc64:
        return 3;
    case C::Sha256:
        return 4;
    }
    return 0;
}

XzStreamDecoder::IntegrityCheck fromLzmaCheck(lzma_check check)
{
    using C = XzStreamDecoder::IntegrityCheck;
    switch (check) {
    case LZMA_CHECK_NONE:
        return C::None;
    case LZMA_CHECK_CRC32:
        return C::Crc32;
    case LZMA_CHECK_CRC64:
        return C::Crc64;
    case LZMA_CHECK_SHA256:
        return C::Sha256;
    default:
        return C::Unsupported;
    }
}

// Follows the end of the input: the zero bytes it ends with and the twelve bytes before them,
// so that zeros after a stream's footer can be told from a damaged stream.
class InputTail
{
public:
    // Called with each chunk in input order. A footer ends in nonzero bytes, so once trailing
    // zeros are split off, _before ends exactly where a footer would, even if footer and padding
    // arrive in different chunks.
    void add(const uint8_t *data, std::size_t size)
    {
        std::size_t end = size;
        while (end > 0 && data[end - 1] == 0)
            --end;
        // A chunk of zeros only adds to the count. The zeros enter _before later, if a nonzero
        // byte shows that they were not the end.
        if (end == 0) {
            _zeros += size;
            return;
        }
        // What now comes before the trailing zeros: the old zeros, then this chunk up to `end`.
        for (quint64 i = 0; i < std::min<quint64>(_zeros, _before.size()); ++i)
            push(0);
        // Only the last twelve bytes before the zeros can matter: with end at 100 the loop starts
        // at 88.
        for (std::size_t i = end > _before.size() ? end - _before.size() : 0; i < end; ++i)
            push(data[i]);
        _zeros = size - end;
    }

    // The input ends in zeros that are no whole stream padding, right after a valid stream footer.
    bool endsInBrokenPadding() const
    {
        // Padding in whole groups of four is valid, and fewer than twelve bytes hold no footer.
        // Eight trailing zeros give false here; six go on to the footer test.
        if (_zeros % 4 == 0 || _filled < _before.size())
            return false;
        lzma_stream_flags flags;
        return lzma_stream_footer_decode(&flags, _before.data()) == LZMA_OK;
    }

private:
    void push(uint8_t byte)
    {
        // Drops the oldest byte and appends the new one, so the array stays in input order and can
        // be decoded as a footer directly.
        std::memmove(_before.data(), _before.data() + 1, _before.size() - 1);
        _before.back() = byte;
        _filled = std::min(_filled + 1, _before.size());
    }

    std::array<uint8_t, LZMA_STREAM_HEADER_SIZE> _before{};
    std::size_t _filled = 0;
    quint64 _zeros = 0;
};

} // namespace

struct XzStreamDecoder::Private {
    // liblzma needs this initial value before its first call; it also lets the destructor call
    // lzma_end() when the decoder could not be started.
    lzma_stream stream = LZMA_STREAM_INIT;
    int threads = 1;
    quint64 memlimitThreading = 0;
    quint64 memlimitStop = 0;
    bool inputFinished = false;
    bool exceedsMemoryLimit = false;
    InputTail tail;
    // Empty while decoding can go on. Once set, decode() no longer calls liblzma.
    std::optional<Status> final;
    QString errorText;
    IntegrityCheck check = IntegrityCheck::Unknown;

    void fail(Status status, const QString &text)
    {
        final = status;
        errorText = text;
    }

    // Runs for each concatenated stream whose check becomes known and keeps the weakest: CRC64
    // followed by CRC32 leaves CRC32, and a stream without a check leaves None.
    void noteCheck()
    {
        // Checks this liblzma cannot verify come back with their own id; it is not supported.
        const lzma_check raw = lzma_get_check(&stream);
        const IntegrityCheck seen = lzma_check_is_supported(raw) ? fromLzmaCheck(raw) : IntegrityCheck::Unsupported;
        if (checkStrength(seen) < checkStrength(check))
            check = seen;
    }
};

XzStreamDecoder::Sniff XzStreamDecoder::sniff(const void *data, std::size_t size)
{
    // Compares only as much of the magic as there is: a matching two-byte prefix, or no data at
    // all, gives NeedMoreBytes, while a wrong first byte gives NotXz at once.
    const std::size_t n = std::min(size, MagicSize);
    if (n > 0 && std::memcmp(data, XzMagic, n) != 0)
        return Sniff::NotXz;
    return n == MagicSize ? Sniff::Xz : Sniff::NeedMoreBytes;
}

int XzStreamDecoder::defaultThreadCount()
{
    // Sixteen cores give 8 threads.
    return std::clamp(QThread::idealThreadCount(), 1, MaxThreads);
}

quint64 XzStreamDecoder::defaultMemlimitThreading()
{
    // lzma_physmem() returns 0 when the amount of memory cannot be found out.
    const quint64 physical = lzma_physmem();
    if (physical == 0)
        return MemlimitUnknownMemory;
    // A machine with 512 MiB gets 128 MiB; from 1 GiB upwards the cap of 256 MiB applies.
    return std::min(physical / 4, MemlimitCap);
}

QString XzStreamDecoder::integrityCheckName(IntegrityCheck check)
{
    switch (check) {
    case IntegrityCheck::Unknown:
        return QStringLiteral("unknown");
    case IntegrityCheck::None:
        return QStringLiteral("none");
    case IntegrityCheck::Unsupported:
        return QStringLiteral("unsupported");
    case IntegrityCheck::Crc32:
        return QStringLiteral("CRC32");
    case IntegrityCheck::Crc64:
        return QStringLiteral("CRC64");
    case IntegrityCheck::Sha256:
        return QStringLiteral("SHA-256");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

XzStreamDecoder::XzStreamDecoder()
    : XzStreamDecoder(Options{})
{
}

XzStreamDecoder::XzStreamDecoder(const Options &options)
    : d(std::make_unique<Private>())
{
    d->threads = options.threads > 0 ? options.threads : defaultThreadCount();
    d->memlimitThreading = options.memlimitThreading > 0 ? options.memlimitThreading : defaultMemlimitThreading();

    lzma_mt mt;
    // liblzma expects the fields not set below, its reserved ones among them, to be zero.
    std::memset(&mt, 0, sizeof mt);
    // No LZMA_FAIL_FAST: with it a truncated input may come back as LZMA_DATA_ERROR, and the
    // output before an error would depend on thread timing. LZMA_IGNORE_CHECK stays off.
    mt.flags = LZMA_CONCATENATED | LZMA_TELL_ANY_CHECK;
    mt.threads = quint32(d->threads);
    // Lets lzma_code() come back with LZMA_OK after this many milliseconds even without output;
    // decode() can then return Busy instead of blocking. Zero means no timeout.
    mt.timeout = options.timeoutMs;
    // A soft limit: to stay within it liblzma uses fewer threads, down to one, rather than
    // failing. Exceeding memlimit_stop is what ends the decoding.
    mt.memlimit_threading = d->memlimitThreading;
    // A stream's headers alone decide what it allocates: a few bytes can ask for gigabytes.
    d->memlimitStop = std::max(options.memlimitStop > 0 ? options.memlimitStop : d->memlimitThreading,
                               MinimumMemlimitStop);
    mt.memlimit_stop = d->memlimitStop;

    // A failure here does not throw. It is stored as the final status, so the first decode()
    // reports it.
    const lzma_ret ret = lzma_stream_decoder_mt(&d->stream, &mt);
    if (ret != LZMA_OK)
        d->fail(Status::Error, QStringLiteral("Cannot start the xz decoder: %1").arg(lzmaMeaning(ret)));
}

XzStreamDecoder::~XzStreamDecoder()
{
    // Joins the worker threads.
    lzma_end(&d->stream);
}

void XzStreamDecoder::setInput(const void *data, std::size_t size)
{
    // The previous chunk must be used up, since next_in is overwritten. The bytes are not copied:
    // the caller's buffer has to stay valid and unchanged until pendingInput() is 0.
    Q_ASSERT(d->stream.avail_in == 0 && !d->inputFinished);
    d->stream.next_in = static_cast<const uint8_t *>(data);
    d->stream.avail_in = size;
    if (size > 0)
        d->tail.add(d->stream.next_in, size);
}

std::size_t XzStreamDecoder::pendingInput() const
{
    return d->stream.avail_in;
}

void XzStreamDecoder::finishInput()
{
    // Makes decode() pass LZMA_FINISH. With LZMA_CONCATENATED liblzma reports the end of the data
    // only then, because another stream could still follow; without this call decode() does not
    // reach StreamEnd.
    d->inputFinished = true;
}

bool XzStreamDecoder::inputFinished() const
{
    return d->inputFinished;
}

XzStreamDecoder::Status XzStreamDecoder::decode(void *out, std::size_t capacity, std::size_t &produced)
{
    produced = 0;
    if (d->final)
        return *d->final;
    if (capacity == 0) {
        // Without room liblzma reports no progress, which would read as a truncation.
        d->fail(Status::Error, QStringLiteral("xz decoding failed: no room for output"));
        return Status::Error;
    }

    lzma_stream &s = d->stream;
    s.next_out = static_cast<uint8_t *>(out);
    s.avail_out = capacity;

    for (;;) {
        const lzma_ret ret = lzma_code(&s, d->inputFinished ? LZMA_FINISH : LZMA_RUN);
        // Taken before the result is looked at, so bytes written by a call that also ended or
        // failed are still counted.
        produced = capacity - s.avail_out;

        switch (ret) {
        case LZMA_OK:
            break;
        case LZMA_GET_CHECK:
            // The check has to be read now: lzma_get_check() is meaningful right after this
            // result.
            d->noteCheck();
            break;
        case LZMA_STREAM_END:
            d->final = Status::StreamEnd;
            break;
        case LZMA_BUF_ERROR:
            // While more input may come this only says "no progress without input".
            if (!d->inputFinished)
                return Status::NeedInput;
            d->fail(Status::Truncated, QStringLiteral("xz data is truncated: No progress is possible"));
            break;
        case LZMA_DATA_ERROR:
            // liblzma calls zeros after the last stream corrupt unless they come in fours; a cut
            // inside padding is a cut like any other.
            if (d->inputFinished && s.avail_in == 0 && d->tail.endsInBrokenPadding()) {
                d->fail(Status::Truncated,
                        QStringLiteral("xz data is truncated inside the padding after its last stream: "
                                       "No progress is possible"));
                break;
            }
            d->fail(Status::Error, QStringLiteral("xz decoding failed: %1").arg(lzmaMeaning(ret)));
            break;
        case LZMA_MEMLIMIT_ERROR:
            // Kept apart from the general Error status so that the caller can tell a lack of
            // permitted memory from damaged data.
            d->exceedsMemoryLimit = true;
            d->fail(Status::Error, QStringLiteral("xz decoding failed: a block needs more than %1 MiB of memory: %2")
                                       .arg(d->memlimitStop / MiB)
                                       .arg(lzmaMeaning(ret)));
            break;
        default:
            d->fail(Status::Error, QStringLiteral("xz decoding failed: %1").arg(lzmaMeaning(ret)));
            break;
        }

        // Output goes out before any final status. If the last 4096 bytes arrive together with
        // LZMA_STREAM_END, this call returns Output and the next one StreamEnd with nothing
        // produced.
        if (produced > 0)
            return Status::Output;
        if (d->final)
            return *d->final;
        // All input is taken, so setInput() is allowed again. Blocks still in the worker threads
        // come out of later calls.
        if (!d->inputFinished && s.avail_in == 0)
            return Status::NeedInput;
        // Nothing came out, but calling again is right: the timeout may have passed, or this was
        // the first call without progress, which liblzma reports as LZMA_OK before it turns to
        // LZMA_BUF_ERROR.
        if (ret == LZMA_OK)
            return Status::Busy;
        // LZMA_GET_CHECK before any output: go on at once.
    }
}

QString XzStreamDecoder::errorText() const
{
    return d->errorText;
}

XzStreamDecoder::IntegrityCheck XzStreamDecoder::integrityCheck() const
{
    // Unknown until the first stream's header is decoded. Later streams can still weaken it, so it
    // is settled only at StreamEnd.
    return d->check;
}

bool XzStreamDecoder::exceedsMemoryLimit() const
{
    return d->exceedsMemoryLimit;
}

int XzStreamDecoder::threads() const
{
    return d->threads;
}

quint64 XzStreamDecoder::memlimitThreading() const
{
    return d->memlimitThreading;
}

quint64 XzStreamDecoder::memlimitStop() const
{
    // The limit in force, which can be higher than the requested one because the constructor
    // raises it to MinimumMemlimitStop.
    return d->memlimitStop;
}

quint64 XzStreamDecoder::memoryUsage() const
{
    return lzma_memusage(&d->stream);
}

quint64 XzStreamDecoder::totalIn() const
{
    // Counts what liblzma has consumed; bytes still in pendingInput() are not included.
    return d->stream.total_in;
}

quint64 XzStreamDecoder::totalOut() const
{
    // Runs on across concatenated streams.
    return d->stream.total_out;
}

} // namespace olvn_obrel
