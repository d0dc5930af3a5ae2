#pragma once

#include "archiveinputreplay.h"

#include <archive.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Opens a stream that is to be written as a disk image. libarchive's reading is
// used as an archive only when it recognises a real archive format whose first
// entry is a regular file: an image packed in a zip or a tar. Everything else (no
// archive format, an empty archive, a directory or other first entry, ISO 9660,
// a reader that gives up at the start) is itself the image, decompressed, from
// its first byte: bare file-system images begin with zeros that read as an empty
// tar, and hybrid ISO images read as an ISO archive of directories. The stream is
// read once: what the probe consumed is replayed to the reader of the image.
// A format that libarchive can only read with random access (7-Zip) is refused:
// neither its entries nor its bytes can be the image.
class ImageStreamOpener
{
public:
    using Source = ArchiveInputReplay::Source;
    // Applied to each reader made, before it is opened.
    using Configure = std::function<void(struct archive *a)>;
    // Called once with the last reader, before it is freed.
    using Close = std::function<void(struct archive *a)>;

    enum class Outcome {
        Archive, // the reader is at the first entry of a single-image archive
        Image,   // the reader is at the one entry that is the whole stream
        Empty,   // the stream holds no byte
        Failed,  // the stream cannot be read; errorText() says why
        NeedsRandomAccess, // an archive format that cannot be read from a stream; formatName() names it
    };

    // The first entry of a real archive (not of an ISO 9660 image, which is written as it is).
    struct FirstEntry {
        QString name;
        qint64 size = -1; // -1: the header does not say
        bool isImageFile = false; // a regular file with data, extracted as the image
    };

    ImageStreamOpener(Source source, Configure configure = {}, Close close = {});
    ~ImageStreamOpener();
    ImageStreamOpener(const ImageStreamOpener &) = delete;
    ImageStreamOpener &operator=(const ImageStreamOpener &) = delete;

    // Reads the stream with every filter and format up to its first header and,
    // unless that is a single-image archive, the whole stream again as one entry.
    Outcome open();

    struct archive *reader() const { return _reader; }
    // The archive format that the probe recognised, as libarchive names it; empty for none.
    QString formatName() const { return _formatName; }
    const std::optional<FirstEntry> &firstEntry() const { return _firstEntry; }

    // Whether the reader failed, or would fail, for want of seeking in its input.
    static bool needsRandomAccess(struct archive *a);
    // Why the stream could not be read: the source's own failure where it failed,
    // else the library's text.
    QString errorText() const;

private:
    enum class Verdict {
        Archive,        // a single-image archive; its first entry is the image
        OpenFailed,     // no format at all, or the stream could not be read
        NoFirstEntry,   // a format, but its reader found no entry or gave up
        NotAnImageFile, // the first entry is not a regular file with data, or the format is ISO 9660
        NeedsRandomAccess, // a format whose reader must seek
    };

    static const char *describe(Verdict verdict);
    Verdict probe();
    static la_ssize_t readCallback(struct archive *a, void *client, const void **buffer);
    bool openReader(void (*supportFormats)(struct archive *));
    void freeReader();
    Outcome openAsImage();

    ArchiveInputReplay _input;
    Configure _configure;
    Close _close;
    struct archive *_reader = nullptr;
    QString _formatName;
    std::optional<FirstEntry> _firstEntry;
};
