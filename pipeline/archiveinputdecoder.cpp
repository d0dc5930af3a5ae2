/*
 * Answers libarchive's read calls from a raw source and decides from the first bytes who
 * decompresses them. The first read() calls go to readFirst(), which settles the mode for good:
 * either the bytes are lent on as they came, or startXz() sets up the decoder and readXz() serves
 * that call and all later ones. Whatever read() lends, from the source, from _head or from
 * _output, is valid only until the next call, and the order of steps here rests on that.
 */
#include "archiveinputdecoder.h"

#include "systemmemorymanager.h"
#include "xzstreamdecoder.h"

#include <QDebug>
#include <QThread>

#include <cerrno>

namespace {
// Size of the decoded buffer, and so the most that one read of an xz stream hands out.
constexpr size_t kDecodedChunk = 1024 * 1024;
}

using olvn_obrel::XzStreamDecoder;

ArchiveInputDecoder::ArchiveInputDecoder(RawRead rawRead, std::function<bool()> cancelled)
    : _rawRead(std::move(rawRead))
    , _cancelled(std::move(cancelled))
{
}

ArchiveInputDecoder::~ArchiveInputDecoder() = default;

// There is no decoder until xz has been recognised, so the answer is false before that and for
// streams passed through.
bool ArchiveInputDecoder::exceedsMemoryLimit() const
{
    return _xz && _xz->exceedsMemoryLimit();
}

la_ssize_t ArchiveInputDecoder::read(struct archive *a, const void **buffer)
{
    switch (_mode) {
    case Mode::PassThrough:
        // The kept first bytes were lent by the previous call and are done with.
        _head.clear();
        // The source has already reported its end, so it is not asked again.
        if (_endAfterHead) {
            *buffer = nullptr;
            return 0;
        }
        return _rawRead(a, buffer);
    case Mode::Xz:
        return readXz(a, buffer);
    case Mode::Undecided:
        break;
    }
    return readFirst(a, buffer);
}

// Reads until the first bytes tell whether the stream is xz: a source may hand
// out the magic in pieces.
la_ssize_t ArchiveInputDecoder::readFirst(struct archive *a, const void **buffer)
{
    for (;;) {
        const la_ssize_t n = _rawRead(a, buffer);
        if (n < 0)
            return n;
        // An input with no bytes at all also ends here: the head is empty, and the caller gets a
        // null buffer with size 0, the end of input.
        if (n == 0) {
            _endAfterHead = true;
            return passHeadThrough(buffer);
        }
        const size_t size = static_cast<size_t>(n);
        if (_head.empty()) {
            // The usual case: the first chunk alone decides, and nothing is copied.
            switch (XzStreamDecoder::sniff(*buffer, size)) {
            case XzStreamDecoder::Sniff::Xz:
                return startXz(a, *buffer, size, buffer);
            case XzStreamDecoder::Sniff::NotXz:
                _mode = Mode::PassThrough;
                return n;
            case XzStreamDecoder::Sniff::NeedMoreBytes:
                break;
            }
        }
        // The next raw read ends the life of this chunk, so undecided bytes are copied. If a
        // source hands out 4 bytes that do not decide and then 1000, the second look sees 1004 in
        // one piece.
        const char *bytes = static_cast<const char *>(*buffer);
        _head.insert(_head.end(), bytes, bytes + size);
        switch (XzStreamDecoder::sniff(_head.data(), _head.size())) {
        case XzStreamDecoder::Sniff::Xz:
            // _head is not changed again in Xz mode, so the bytes given to the decoder stay in
            // place.
            return startXz(a, _head.data(), _head.size(), buffer);
        case XzStreamDecoder::Sniff::NotXz:
            return passHeadThrough(buffer);
        case XzStreamDecoder::Sniff::NeedMoreBytes:
            continue;
        }
    }
}

// The head is lent, not cleared, because the caller reads it after this returns; the next read()
// clears it.
la_ssize_t ArchiveInputDecoder::passHeadThrough(const void **buffer)
{
    _mode = Mode::PassThrough;
    *buffer = _head.empty() ? nullptr : _head.data();
    return static_cast<la_ssize_t>(_head.size());
}

la_ssize_t ArchiveInputDecoder::startXz(struct archive *a, const void *data, size_t size, const void **buffer)
{
    _mode = Mode::Xz;
    // All cores: multi-block images decode in parallel; liblzma lowers the
    // thread count itself to stay within the memory limit, which is sized
    // together with the rings so that a whole write stays under 512 MiB resident.
    // A stream that needs more than that even on one thread is refused.
    XzStreamDecoder::Options options;
    options.threads = std::max(1, QThread::idealThreadCount());
    options.memlimitThreading = SystemMemoryManager::instance().getXzDecoderMemoryLimit();
    options.memlimitStop = options.memlimitThreading;
    _xz = std::make_unique<XzStreamDecoder>(options);
    _output.resize(kDecodedChunk);
    qDebug() << "XZ multi-threaded decoding enabled with" << _xz->threads() << "threads";
    _xz->setInput(data, size);
    return readXz(a, buffer);
}

la_ssize_t ArchiveInputDecoder::readXz(struct archive *a, const void **buffer)
{
    using Status = XzStreamDecoder::Status;
    *buffer = nullptr;
    for (;;) {
        // A new chunk is fetched only once the decoder has used up the last one, since fetching
        // makes the old one invalid. After the end of input the source is left alone.
        if (_xz->pendingInput() == 0 && !_xz->inputFinished()) {
            const void *chunk = nullptr;
            const la_ssize_t n = _rawRead(a, &chunk);
            if (n < 0)
                return n;
            if (n == 0)
                _xz->finishInput();
            else
                _xz->setInput(chunk, static_cast<size_t>(n));
        }
        size_t produced = 0;
        switch (_xz->decode(_output.data(), _output.size(), produced)) {
        case Status::Output:
            *buffer = _output.data();
            return static_cast<la_ssize_t>(produced);
        case Status::NeedInput:
            continue;
        // The decoder has neither output nor a need for input yet, so the loop asks again; without
        // the check here a cancel would go unnoticed during that time.
        case Status::Busy:
            if (_cancelled()) {
                archive_set_error(a, EILSEQ, "Cancelled");
                return -1;
            }
            continue;
        case Status::StreamEnd:
            return 0;
        case Status::Truncated:
            // Returning 0 looks like a normal end to libarchive, so the text kept here is the only
            // sign of the cut.
            if (_cutEndsInput) {
                _truncationText = _xz->errorText();
                return 0;
            }
            // The text goes in as an argument of "%s", so a percent sign in it is not read as a
            // format.
            archive_set_error(a, EILSEQ, "%s", _xz->errorText().toUtf8().constData());
            return -1;
        case Status::Error:
            // Told apart from damaged data so that the user reads about memory. A limit of
            // 268435456 bytes is shown as 256 MB; the division drops any remainder.
            if (_xz->exceedsMemoryLimit()) {
                qDebug() << "XZ stream refused:" << _xz->errorText();
                const QString text = tr("The image cannot be decompressed: its xz data asks for more than %1 MB of "
                                        "memory, more than a write may use.")
                                         .arg(_xz->memlimitStop() / (1024 * 1024));
                archive_set_error(a, ENOMEM, "%s", text.toUtf8().constData());
                return -1;
            }
            archive_set_error(a, EILSEQ, "%s", _xz->errorText().toUtf8().constData());
            return -1;
        }
    }
}
