#include "localfileextractthread.h"

#include "asynccachewriter.h"
#include "suspendinhibitor.h"

#include <QDebug>
#include <QUrl>

#include <archive_entry.h>

LocalFileExtractThread::LocalFileExtractThread(const QByteArray &url, const QByteArray &filename,
                                               const QByteArray &expectedHash, QObject *parent)
    : DownloadExtractThread(url, filename, expectedHash, parent)
{
    _readBufferSize = static_cast<size_t>(SystemMemoryManager::instance().getOptimalWriteBufferSize());
    void *buffer = nullptr;
    // When the allocation fails the pointer stays null and the size is 0; run() then stops with an
    // error before anything reads into the buffer.
    if (posix_memalign(&buffer, 4096, _readBufferSize) == 0)
        _readBuffer = static_cast<char *>(buffer);
    else
        _readBufferSize = 0;
}

// The worker must have ended before the file is closed and the buffer freed, because it uses both.
// Waiting here rather than in a base destructor matters: by then these members would be gone.
LocalFileExtractThread::~LocalFileExtractThread()
{
    _cancelled.store(true, std::memory_order_release);
    wait();
    if (_inputFile.isOpen())
        _inputFile.close();
    std::free(_readBuffer);
}

void LocalFileExtractThread::_cancelExtract()
{
    _cancelled.store(true, std::memory_order_release);
}

void LocalFileExtractThread::run()
{
    // Awake for the whole run, and no longer: a finished worker must not keep the machine up.
    std::unique_ptr<SuspendInhibitor> inhibitor(CreateSuspendInhibitor());

    // A run that is not an image skips the device preparation and goes to extractMultiFileRun()
    // below.
    if (isImage() && !_openAndPrepareDevice())
        return;

    emit preparationStatusUpdate(tr("Opening image file..."));
    _transferTimer.start();
    const QString source = QString::fromUtf8(_url);
    const QString path = source.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)
                             ? QUrl(source).toLocalFile()
                             : source;
    _inputFile.setFileName(path);
    if (!_readBuffer || !_inputFile.open(QIODevice::ReadOnly)) {
        _onDownloadError(tr("Error opening image file"));
        _closeFiles();
        return;
    }
    // The total is the size of the file on disk, compressed or not, and matches _dlNow, which
    // counts bytes read from that file and not bytes written.
    _dlTotal.store(_inputFile.size(), std::memory_order_release);
    emit preparationStatusUpdate(tr("Starting extraction..."));

    if (!isImage())
        extractMultiFileRun();
    else if (_needsExtraction())
        extractImageRun();
    else
        _copyRaw();

    if (_cancelled.load(std::memory_order_acquire))
        _closeFiles();
    // The extraction may already have closed the file through _on_close(); a second close does
    // nothing.
    _inputFile.close();
    _releaseRunResources();
}

bool LocalFileExtractThread::_needsExtraction()
{
    const qint64 position = _inputFile.pos();
    struct archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    archive_read_support_format_raw(a);
    bool isArchive = false;
    const int opened = archive_read_open(a, this, nullptr, &LocalFileExtractThread::_archive_read_test,
                                         &LocalFileExtractThread::_archive_close_test);
    // The filters are chosen before the formats, so they are known even when no format is.
    const bool compressed = archive_filter_count(a) > 1;
    // The extraction refuses an archive that cannot be read as a stream, and names
    // the first entry of one whose first entry is no image when the hash says so.
    bool forExtraction = false;
    if (opened != ARCHIVE_OK) {
        qDebug() << "Failed to open file with libarchive, treating as raw disk image";
    } else {
        struct archive_entry *entry = nullptr;
        if (archive_read_next_header(a, &entry) != ARCHIVE_OK) {
            qDebug() << "File cannot be handled by libarchive, treating as raw disk image";
            forExtraction = ImageStreamOpener::needsRandomAccess(a);
        } else {
            char probe[1024];
            if (archive_read_data(a, probe, sizeof probe) < 1) {
                qDebug() << "File recognized by libarchive but no extractable data found, treating as raw disk image";
                const int format = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
                forExtraction = ImageStreamOpener::needsRandomAccess(a)
                                || (format != 0 && format != ARCHIVE_FORMAT_ISO9660 && format != ARCHIVE_FORMAT_RAW
                                    && format != ARCHIVE_FORMAT_EMPTY);
            } else {
                qDebug() << "File can be handled by libarchive as archive format";
                isArchive = true;
            }
        }
    }
    if (forExtraction)
        qDebug() << "The file is a" << archive_format_name(a) << "archive: reading it through the extraction";
    archive_read_free(a);
    _inputFile.seek(position);
    // The raw copy of a compressed image decompresses it, through the extraction
    // loop: the device gets the image, never the compressed bytes.
    if (!isArchive && compressed)
        qDebug() << "The raw disk image is compressed, decompressing it while writing";
    return isArchive || compressed || forExtraction;
}

// Unlike _on_read(), this leaves progress and hash alone, since the same bytes are read again by
// the real run.
la_ssize_t LocalFileExtractThread::_archive_read_test(struct archive *, void *client, const void **buffer)
{
    auto *self = static_cast<LocalFileExtractThread *>(client);
    *buffer = self->_readBuffer;
    return self->_inputFile.read(self->_readBuffer, static_cast<qint64>(self->_readBufferSize));
}

// Leaves the file open, because _needsExtraction() still has to seek it back.
int LocalFileExtractThread::_archive_close_test(struct archive *, void *)
{
    return ARCHIVE_OK;
}

// Returning -1 on cancellation makes libarchive fail its current read, which ends the extraction
// loop. A result of 0 means the end of the file and a negative one a read error; neither changes
// the progress.
la_ssize_t LocalFileExtractThread::_on_read(struct archive *, const void **buffer)
{
    if (_cancelled.load(std::memory_order_acquire))
        return -1;
    *buffer = _readBuffer;
    const qint64 n = _inputFile.read(_readBuffer, static_cast<qint64>(_readBufferSize));
    if (n <= 0)
        return n;
    _dlNow.fetch_add(n);
    if (!isImage())
        _downloadHash.addData(_readBuffer, static_cast<size_t>(n));
    _emitProgressUpdate();
    return n;
}

void LocalFileExtractThread::_discardCorruptSource()
{
    // Only a file of the download cache goes; a user's own image is never deleted.
    AsyncCacheWriter::removeCacheFile(_inputFile.fileName());
}

int LocalFileExtractThread::_on_close(struct archive *)
{
    _inputFile.close();
    return 0;
}

// Copies until the size taken at the start is reached, and calls _writeComplete() only if every
// byte was handed over and nobody cancelled.
void LocalFileExtractThread::_copyRaw()
{
    qDebug() << "Extracting raw disk image (ISO/IMG/RAW) directly";
    const qint64 size = _inputFile.size();
    qint64 done = 0;
    try {
        while (done < size) {
            if (_cancelled.load(std::memory_order_acquire))
                break;
            // Read straight into a write slot: the device gets it without another
            // copy, and the slot comes back when its write completes.
            RingBuffer::Slot *slot = _acquireWriteSlot();
            if (!slot)
                break;
            // The limit keeps the last read within the size: 10 MiB with slots of 4 MiB is read as
            // 4, 4 and 2 MiB.
            const qint64 n = _inputFile.read(slot->data, std::min<qint64>(static_cast<qint64>(slot->capacity), size - done));
            if (n <= 0) {
                // The unused slot goes straight back to the free count, as no consumer will take
                // it. A file that ends early (n is 0) is reported by the size check after the
                // loop.
                _writeRingBuffer->releaseReadSlot(slot);
                if (n < 0)
                    _onDownloadError(tr("Error reading from image file"));
                break;
            }
            // The callback holds its own reference, so the ring outlives the last pending write
            // even if the worker drops its pointer first.
            std::shared_ptr<RingBuffer> pool = _writeRingBuffer;
            // From this call on the callback returns the slot; the loop must not release or reuse
            // it, whatever the result.
            if (_writeFile(slot->data, static_cast<size_t>(n), [pool, slot] { pool->releaseReadSlot(slot); })
                != static_cast<size_t>(n)) {
                // A full or write-protected medium is named as such, as in the extraction.
                const olvn_obrel::WriteErrorClass reason = _fileOps->ClassifyLastWriteError();
                _onDownloadError(reason == olvn_obrel::WriteErrorClass::Unclassified ? tr("Error writing to device")
                                                                                     : _writeErrorClassMessage(reason));
                break;
            }
            done += n;
            _dlNow.store(done, std::memory_order_release);
            _emitProgressUpdate();
        }
    } catch (const std::exception &e) {
        // The device completed nothing for the stall limit, or the ring was cancelled.
        _onDownloadError(QString::fromUtf8(e.what()));
    }
    // A cancelled copy ends without an error message; run() then closes the files.
    if (done != size || _cancelled.load(std::memory_order_acquire)) {
        if (!_cancelled.load(std::memory_order_acquire))
            _onDownloadError(tr("Failed to read complete image file"));
        return;
    }
    qDebug() << "Raw image extraction completed successfully";
    _writeComplete();
}
