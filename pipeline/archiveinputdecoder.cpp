#include "archiveinputdecoder.h"

#include "systemmemorymanager.h"
#include "xzstreamdecoder.h"

#include <QDebug>
#include <QThread>

#include <cerrno>

namespace {
constexpr size_t kDecodedChunk = 1024 * 1024;
}

ArchiveInputDecoder::ArchiveInputDecoder(RawRead rawRead, std::function<bool()> cancelled,
                                         XzMemoryLimit xzMemoryLimit)
    : _rawRead(std::move(rawRead))
    , _cancelled(std::move(cancelled))
    , _xzMemoryLimit(std::move(xzMemoryLimit))
{
}

ArchiveInputDecoder::~ArchiveInputDecoder() = default;

la_ssize_t ArchiveInputDecoder::read(struct archive *a, const void **buffer)
{
    if (_mode == Mode::PassThrough)
        return _rawRead(a, buffer);
    if (_mode == Mode::Xz)
        return readXz(a, buffer);

    const la_ssize_t n = _rawRead(a, buffer);
    if (n <= 0)
        return n;
    using olvn_obrel::XzStreamDecoder;
    if (XzStreamDecoder::sniff(*buffer, static_cast<size_t>(n)) != XzStreamDecoder::Sniff::Xz) {
        _mode = Mode::PassThrough;
        return n;
    }
    _mode = Mode::Xz;
    // All cores: multi-block images decode in parallel; liblzma lowers the
    // thread count itself to stay within the memory limit, which is sized
    // together with the rings so that a whole write stays under 512 MiB resident.
    XzStreamDecoder::Options options;
    options.threads = std::max(1, QThread::idealThreadCount());
    options.memlimitThreading =
        _xzMemoryLimit ? _xzMemoryLimit() : SystemMemoryManager::instance().getXzDecoderMemoryLimit();
    _xz = std::make_unique<XzStreamDecoder>(options);
    _output.resize(kDecodedChunk);
    qDebug() << "XZ multi-threaded decoding enabled with" << _xz->threads() << "threads";
    _xz->setInput(*buffer, static_cast<size_t>(n));
    return readXz(a, buffer);
}

la_ssize_t ArchiveInputDecoder::readXz(struct archive *a, const void **buffer)
{
    using Status = olvn_obrel::XzStreamDecoder::Status;
    *buffer = nullptr;
    for (;;) {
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
        case Status::Busy:
            if (_cancelled()) {
                archive_set_error(a, EILSEQ, "Cancelled");
                return -1;
            }
            continue;
        case Status::StreamEnd:
            return 0;
        case Status::Truncated:
        case Status::Error:
            archive_set_error(a, EILSEQ, "%s", _xz->errorText().toUtf8().constData());
            return -1;
        }
    }
}
