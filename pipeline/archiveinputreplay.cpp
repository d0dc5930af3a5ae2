/*
 * Stands between libarchive and a source that can be read only once. While recording, read()
 * copies what the source lends; after rewind() the copies go out in order and are freed one by
 * one. When they run out, the recorded end is repeated, or calls go straight to the source from
 * then on.
 */
#include "archiveinputreplay.h"

#include <cerrno>

ArchiveInputReplay::ArchiveInputReplay(Source source, size_t limit)
    : _source(std::move(source))
    , _limit(limit)
{
}

la_ssize_t ArchiveInputReplay::read(struct archive *a, const void **buffer)
{
    *buffer = nullptr;
    if (_mode == Mode::Replaying) {
        // The chunk lent by the previous call is no longer needed.
        if (_next > 0)
            _chunks[_next - 1] = QByteArray();
        if (_next < _chunks.size()) {
            const QByteArray &chunk = _chunks[_next++];
            *buffer = chunk.constData();
            return static_cast<la_ssize_t>(chunk.size());
        }
        if (_end)
            return replayEnd(a);
        passThrough();
    }
    if (_mode == Mode::PassThrough)
        return _source(a, buffer);

    if (_end)
        return replayEnd(a);
    // Tested before the source is asked, so a refusal loses no bytes: with a limit of 100 and
    // chunks of 60, two reads are kept and the third is refused at 120.
    if (_recorded >= _limit) {
        _limitReached = true;
        archive_set_error(a, EFBIG, "Probe read limit reached");
        return -1;
    }
    const la_ssize_t n = _source(a, buffer);
    if (n <= 0) {
        _end = n;
        if (n < 0) {
            const char *text = archive_error_string(a);
            _endText = text ? QByteArray(text) : QByteArray();
            _endErrno = archive_errno(a);
        }
        return n;
    }
    // The source may reuse its buffer on the next call: keep a copy.
    _chunks.emplace_back(static_cast<const char *>(*buffer), static_cast<qsizetype>(n));
    _recorded += static_cast<size_t>(n);
    return n;
}

la_ssize_t ArchiveInputReplay::replayEnd(struct archive *a)
{
    // The archive given here may be another reader than the one that met the failure, so the saved
    // text and errno are set on it again.
    if (*_end < 0) {
        if (_endText.isEmpty())
            archive_clear_error(a);
        else
            archive_set_error(a, _endErrno, "%s", _endText.constData());
    }
    return *_end;
}

void ArchiveInputReplay::rewind()
{
    _mode = Mode::Replaying;
    _next = 0;
}

void ArchiveInputReplay::passThrough()
{
    _mode = Mode::PassThrough;
    _chunks.clear();
    _chunks.shrink_to_fit();
    _recorded = 0;
}
