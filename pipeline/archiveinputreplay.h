#pragma once

#include <archive.h>

#include <QByteArray>

#include <functional>
#include <optional>
#include <vector>

// Lets a second libarchive reader read a stream from its first byte after a
// first reader has probed it: a download cannot be fetched twice. While
// recording, every chunk handed out is kept; after rewind() the kept chunks are
// handed out again, then the source continues where the probe left it. An end
// or a failure of the source seen while recording is replayed as it was.
class ArchiveInputReplay
{
public:
    // Lends the next chunk: its size, 0 at the end of input, -1 on failure (with
    // the archive's error text set). A lent chunk stays valid until the next call.
    using Source = std::function<la_ssize_t(struct archive *a, const void **buffer)>;

    // At most `limit` bytes are kept; a probe that wants more is refused with a
    // read failure, before anything past the limit is taken from the source.
    ArchiveInputReplay(Source source, size_t limit);

    la_ssize_t read(struct archive *a, const void **buffer);

    // The next reads hand out the recorded stream again from its first byte.
    void rewind();
    // The probing reader keeps the stream: nothing more is recorded or replayed.
    void passThrough();

    // Whether the source itself failed (not the limit), and its error text.
    bool sourceFailed() const { return _end && *_end < 0; }
    QByteArray failureText() const { return _endText; }
    bool limitReached() const { return _limitReached; }

private:
    enum class Mode { Recording, Replaying, PassThrough };

    la_ssize_t replayEnd(struct archive *a);

    Source _source;
    size_t _limit;
    Mode _mode = Mode::Recording;
    std::vector<QByteArray> _chunks;
    size_t _recorded = 0;
    size_t _next = 0;
    bool _limitReached = false;
    // The source's last answer when it was an end (0) or a failure (negative).
    std::optional<la_ssize_t> _end;
    QByteArray _endText;
    int _endErrno = 0;
};
