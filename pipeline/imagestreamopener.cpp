#include "imagestreamopener.h"

#include <QDebug>

#include <archive_entry.h>

#include <cstring>

namespace {

// More than any archive needs before its first entry, little beside the rings;
// a format that wants more is not read as an archive.
constexpr size_t kProbeLimit = 32 * 1024 * 1024;

// ISO 9660 images are written as they are: their "archive" is the file system
// that the written device boots from.
bool isIso9660(struct archive *a)
{
    return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ISO9660;
}

bool isImageFileEntry(struct archive *a, struct archive_entry *entry)
{
    if (isIso9660(a))
        return false;
    if (archive_entry_filetype(entry) != AE_IFREG)
        return false;
    return !(archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0);
}

} // namespace

ImageStreamOpener::ImageStreamOpener(Source source, Configure configure, Close close)
    : _input(std::move(source), kProbeLimit)
    , _configure(std::move(configure))
    , _close(std::move(close))
{
}

// The close callback runs while the reader still exists, so it can still query it.
ImageStreamOpener::~ImageStreamOpener()
{
    if (_reader && _close)
        _close(_reader);
    freeReader();
}

const char *ImageStreamOpener::describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Archive:
        return "an archive whose first entry is a file";
    case Verdict::OpenFailed:
        return "no archive format";
    case Verdict::NoFirstEntry:
        return "an archive format without a first entry";
    case Verdict::NotAnImageFile:
        return "an archive whose first entry is not a file with data";
    case Verdict::NeedsRandomAccess:
        return "an archive format that cannot be read from a stream";
    }
    return "";
}

la_ssize_t ImageStreamOpener::readCallback(struct archive *a, void *client, const void **buffer)
{
    return static_cast<ImageStreamOpener *>(client)->_input.read(a, buffer);
}

// A fresh reader over the input, with every filter, the formats given and the caller's
// settings; false when it cannot open the stream.
bool ImageStreamOpener::openReader(void (*supportFormats)(struct archive *))
{
    freeReader();
    _reader = archive_read_new();
    archive_read_support_filter_all(_reader);
    supportFormats(_reader);
    if (_configure)
        _configure(_reader);
    // Opening already reads input to choose the filters. The object itself is the client pointer,
    // so it must stay at its address while the reader lives. A result of ARCHIVE_WARN is still
    // usable; anything lower is a failure.
    return archive_read_open(_reader, this, nullptr, &ImageStreamOpener::readCallback, nullptr) >= ARCHIVE_WARN;
}

// Clearing the pointer lets openReader and the destructor both call this without freeing a reader
// twice.
void ImageStreamOpener::freeReader()
{
    if (_reader)
        archive_read_free(_reader);
    _reader = nullptr;
}

bool ImageStreamOpener::needsRandomAccess(struct archive *a)
{
    // libarchive's 7-Zip reader seeks to the header at the end of the file, or
    // back to the packed data once it has read the header.
    if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP)
        return true;
    // Any other reader that wanted to seek says so with this text.
    const char *text = archive_error_string(a);
    return archive_format(a) != 0 && text && std::strstr(text, "does not support seeking");
}

ImageStreamOpener::Verdict ImageStreamOpener::probe()
{
    if (!openReader([](struct archive *a) { archive_read_support_format_all(a); }))
        return Verdict::OpenFailed;
    struct archive *a = _reader;
    struct archive_entry *entry = nullptr;
    const int header = archive_read_next_header(a, &entry);
    const char *format = archive_format_name(a);
    _formatName = QString::fromUtf8(format ? format : "");
    if (needsRandomAccess(a))
        return Verdict::NeedsRandomAccess;
    if (header < ARCHIVE_WARN || header == ARCHIVE_EOF)
        return Verdict::NoFirstEntry;
    const bool imageFile = isImageFileEntry(a, entry);
    if (!isIso9660(a)) {
        const char *name = archive_entry_pathname(entry);
        _firstEntry = FirstEntry{QString::fromUtf8(name ? name : ""),
                                 archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1, imageFile};
    }
    return imageFile ? Verdict::Archive : Verdict::NotAnImageFile;
}

ImageStreamOpener::Outcome ImageStreamOpener::open()
{
    const Verdict verdict = probe();
    const QString source = QStringLiteral("Image source is %1 (%2)")
                               .arg(QLatin1String(describe(verdict)),
                                    _formatName.isEmpty() ? QStringLiteral("none") : _formatName);
    if (verdict == Verdict::NeedsRandomAccess) {
        qDebug().noquote() << source << "- refused";
        return Outcome::NeedsRandomAccess;
    }
    if (verdict == Verdict::Archive) {
        qDebug().noquote() << source << "- extracting its first entry" << _firstEntry->name;
        _input.passThrough();
        return Outcome::Archive;
    }
    qDebug().noquote() << source << "- writing the whole stream as the image";
    return openAsImage();
}

ImageStreamOpener::Outcome ImageStreamOpener::openAsImage()
{
    // The rewind has to come before openReader, which starts to consume input at once.
    _input.rewind();
    // The raw format does not accept a stream without bytes; the empty format does, and then
    // reports the end at the first header.
    const auto rawOrEmpty = [](struct archive *a) {
        archive_read_support_format_raw(a);
        archive_read_support_format_empty(a);
    };
    if (!openReader(rawOrEmpty))
        return Outcome::Failed;
    struct archive *a = _reader;
    struct archive_entry *entry = nullptr;
    const int header = archive_read_next_header(a, &entry);
    // A source that breaks before its first byte also looks like an empty stream, so the input is
    // asked which of the two it was.
    if (header == ARCHIVE_EOF)
        return _input.sourceFailed() ? Outcome::Failed : Outcome::Empty;
    if (header < ARCHIVE_WARN)
        return Outcome::Failed;
    return Outcome::Image;
}

QString ImageStreamOpener::errorText() const
{
    if (_input.sourceFailed() && !_input.failureText().isEmpty())
        return QString::fromUtf8(_input.failureText());
    const char *text = _reader ? archive_error_string(_reader) : nullptr;
    return QString::fromUtf8(text ? text : "");
}
