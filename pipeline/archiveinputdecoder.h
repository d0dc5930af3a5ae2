#pragma once

#include <archive.h>

#include <QCoreApplication>

#include <functional>
#include <memory>
#include <vector>

namespace olvn_obrel {
class XzStreamDecoder;
}

// Sits between libarchive and a worker's raw read callback. An xz stream is
// decoded here with all cores and libarchive sees the decoded bytes; anything
// else passes through unchanged for libarchive's own filters.
class ArchiveInputDecoder
{
    Q_DECLARE_TR_FUNCTIONS(ArchiveInputDecoder)

public:
    // Lends the next raw chunk: its size, 0 at the end of input, -1 on failure.
    // A lent chunk stays valid until the next call.
    using RawRead = std::function<la_ssize_t(struct archive *a, const void **buffer)>;

    ArchiveInputDecoder(RawRead rawRead, std::function<bool()> cancelled);
    ~ArchiveInputDecoder();

    // The read callback's answer for libarchive; sets the archive's error text
    // when it returns -1 for a decoding failure.
    la_ssize_t read(struct archive *a, const void **buffer);

    bool isDecodingXz() const { return _mode == Mode::Xz; }

    // A cut xz stream then reads as the end of input instead of a failed read,
    // and truncationText() says so: a read that fails makes libarchive drop the
    // bytes it had already copied for the caller, the end of an image that may
    // be whole (a stream followed by a few stray bytes).
    void setCutEndsInput(bool on) { _cutEndsInput = on; }
    QString truncationText() const { return _truncationText; }
    // Whether the xz stream was refused for the memory it asks for.
    bool exceedsMemoryLimit() const;

private:
    enum class Mode { Undecided, PassThrough, Xz };

    la_ssize_t readFirst(struct archive *a, const void **buffer);
    la_ssize_t passHeadThrough(const void **buffer);
    la_ssize_t startXz(struct archive *a, const void *data, size_t size, const void **buffer);
    la_ssize_t readXz(struct archive *a, const void **buffer);

    RawRead _rawRead;
    std::function<bool()> _cancelled;
    Mode _mode = Mode::Undecided;
    // The first bytes while they are too few to tell xz from anything else.
    std::vector<char> _head;
    // The input ended while the first bytes were kept: it is over once they are lent.
    bool _endAfterHead = false;
    bool _cutEndsInput = false;
    QString _truncationText;
    std::unique_ptr<olvn_obrel::XzStreamDecoder> _xz;
    std::vector<char> _output;
};
