#pragma once

#include <QtGlobal>

#include <archive.h>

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
public:
    // Lends the next raw chunk: its size, 0 at the end of input, -1 on failure.
    // A lent chunk stays valid until the next call.
    using RawRead = std::function<la_ssize_t(struct archive *a, const void **buffer)>;

    // Asked once, when the input turns out to be xz: the memory the decoder may
    // plan its threads with. Without it the usual rings are assumed beside it.
    using XzMemoryLimit = std::function<quint64()>;

    ArchiveInputDecoder(RawRead rawRead, std::function<bool()> cancelled, XzMemoryLimit xzMemoryLimit = {});
    ~ArchiveInputDecoder();

    // The read callback's answer for libarchive; sets the archive's error text
    // when it returns -1 for a decoding failure.
    la_ssize_t read(struct archive *a, const void **buffer);

    bool isDecodingXz() const { return _mode == Mode::Xz; }

private:
    enum class Mode { Undecided, PassThrough, Xz };

    la_ssize_t readXz(struct archive *a, const void **buffer);

    RawRead _rawRead;
    std::function<bool()> _cancelled;
    XzMemoryLimit _xzMemoryLimit;
    Mode _mode = Mode::Undecided;
    std::unique_ptr<olvn_obrel::XzStreamDecoder> _xz;
    std::vector<char> _output;
};
