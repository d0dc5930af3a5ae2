/*
 * Downloads and extracts in two threads that meet in a ring buffer. _writeData copies each
 * downloaded chunk into input-ring slots, and the first chunk starts the extract thread. That
 * thread pulls the slots through _on_read into the decoder and libarchive, fills write-ring slots
 * with decoded data and passes them to _writeFile, whose completion callback gives each slot back.
 * The ring pointers are replaced under _ringsMutex, and progress state is kept under
 * _progressMutex. Waits on a ring run in 100 ms steps, so that a cancel, a stall or the end of the
 * download is noticed. Both threads must have ended before the rings and the decoder are released
 * for good.
 */
#include "downloadextractthread.h"

#include "archiveinputdecoder.h"
#include "heap_memory.h"
#include "imagestreamopener.h"
#include "suspendinhibitor.h"
#include "xzstreamdecoder.h"

#include <QDebug>
#include <QScopeGuard>

#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace {

// sysconf returns -1 on failure. The fallback keeps that from becoming a huge unsigned page size
// for the rings.
quint64 pageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<quint64>(page) : 4096;
}

// _isTruncationEnd looks for this as a substring of a library error text, so it must stay exactly
// as the library words it and must not be translated.
const char *const kNoProgress = "No progress is possible";

} // namespace

// Only ARCHIVE_FATAL throws. ARCHIVE_WARN, which is negative too, is logged and the caller goes
// on, while ARCHIVE_OK (0) and ARCHIVE_EOF (1) pass silently. The error text may be null, which
// std::runtime_error must not be given, hence the empty string.
void DownloadExtractThread::_checkResult(int result, struct archive *a)
{
    if (result == ARCHIVE_FATAL) {
        const char *text = archive_error_string(a);
        throw std::runtime_error(text ? text : "");
    }
    if (result < 0) {
        const char *text = archive_error_string(a);
        qDebug() << (text ? text : "");
    }
}

// Sizes both rings from one memory plan and creates the extract thread without starting it;
// _writeData does that with the first chunk.
DownloadExtractThread::DownloadExtractThread(const QByteArray &url, const QByteArray &localfilename,
                                             const QByteArray &expectedHash, QObject *parent)
    : DownloadThread(url, localfilename, expectedHash, parent)
    , _downloadHash(QCryptographicHash::Sha256)
{
    SystemMemoryManager &memory = SystemMemoryManager::instance();
    _writeBufferSize = static_cast<size_t>(memory.getOptimalWriteBufferSize());
    _extractThread = new _extractThreadClass(this);

    const quint64 page = pageSize();
    const quint64 wantedInput = memory.getOptimalInputBufferSize();
    quint64 inputSlots = 0, writeSlots = 0, inputSlotSize = 0, writeSlotSize = 0;
    // The four slot values are filled in by the call. They may differ from what was asked for, so
    // everything below uses them and not the wanted sizes.
    const quint64 total = memory.getCoordinatedRingBufferConfig(wantedInput, _writeBufferSize, inputSlots, writeSlots,
                                                                inputSlotSize, writeSlotSize);
    if (writeSlotSize != _writeBufferSize) {
        qDebug() << "Write buffer size adjusted:" << _writeBufferSize << "->" << writeSlotSize;
        // Kept equal to the write ring's slot size, which has the last word.
        _writeBufferSize = static_cast<size_t>(writeSlotSize);
    }
    _inputRingBuffer = std::make_shared<RingBuffer>(inputSlots, inputSlotSize, page);
    _writeRingBuffer = std::make_shared<RingBuffer>(writeSlots, writeSlotSize, page);
    qDebug() << "Using buffer size:" << _writeBufferSize << "bytes with page size:" << page << "bytes";
    qDebug() << "Input ring buffer:" << inputSlots << "slots of" << inputSlotSize << "bytes";
    qDebug() << "Write ring buffer:" << writeSlots << "slots of" << writeSlotSize << "bytes";
    qDebug() << "Total ring buffer memory:" << total / (1024 * 1024) << "MB";
}

// The order matters: first everything that could keep a thread waiting is cancelled, then both
// threads are joined, then queued writes are drained, and only then is the memory they used
// released. Joining has to happen here, because the threads use members that are destroyed right
// after this body.
DownloadExtractThread::~DownloadExtractThread()
{
    _cancelled.store(true, std::memory_order_release);
    if (_fileOps)
        _fileOps->CancelAsyncIO();
    {
        // Held only for the cancels. The extract thread takes this mutex too, for instance in
        // _emitProgressUpdate, so waiting for it with the lock held could deadlock.
        std::lock_guard lock(_ringsMutex);
        if (_inputRingBuffer)
            _inputRingBuffer->cancel();
        if (_writeRingBuffer)
            _writeRingBuffer->cancel();
    }
    _extractThread->wait();
    wait();
    if (_fileOps && _fileOps->IsAsyncIOSupported())
        _fileOps->WaitForPendingWrites();
    _releaseRunResources();
}

void DownloadExtractThread::_extractThreadClass::run()
{
    if (_owner->isImage())
        _owner->extractImageRun();
    else
        _owner->extractMultiFileRun();
}

// Cancelling the input ring ends the waits in _writeData and _on_read. The write ring needs no
// cancel here, because _acquireWriteSlot looks at _cancelled after each failed try.
void DownloadExtractThread::cancelDownload()
{
    DownloadThread::cancelDownload();
    std::lock_guard lock(_ringsMutex);
    if (_inputRingBuffer)
        _inputRingBuffer->cancel();
}

bool DownloadExtractThread::isImage()
{
    return _isImage;
}

// To be called before the first chunk arrives: _writeData and the extract thread read this plain
// bool without a lock, and the extract thread picks its routine by it once, when it starts.
void DownloadExtractThread::enableMultipleFileExtraction()
{
    _isImage = false;
}

// Returns only after the extract thread has ended, so waiting for this thread covers both.
void DownloadExtractThread::run()
{
    // Awake for the whole run, and no longer: a finished worker must not keep the machine up.
    std::unique_ptr<SuspendInhibitor> inhibitor(CreateSuspendInhibitor());
    DownloadThread::run();
    // The run is over once the extract thread has ended; its queued writes were
    // drained when the device was closed.
    _waitForDecompressingThread();
    if (_fileOps && _fileOps->IsOpen())
        _fileOps->Close();
    _releaseRunResources();
}

// Called at the end of run and again from the destructor. The second call finds the pointers
// empty, and resetting those does nothing. Neither thread may still be running, since the extract
// thread uses the rings through raw pointers.
void DownloadExtractThread::_releaseRunResources()
{
    // A run that ended without the completion step still has its stage running.
    _finishHashing();
    {
        std::lock_guard lock(_ringsMutex);
        _inputRingBuffer.reset();
        // Completion callbacks of queued writes hold their own reference.
        _writeRingBuffer.reset();
    }
    // The decoder's threads and buffers too: the next write starts from the
    // memory the first one found.
    _inputDecoder.reset();
    olvn_obrel::releaseFreeHeapMemory();
}

// Frees the decoder and both rings before the run is over, while the worker thread may still be
// delivering chunks. Later ring users therefore have to cope with null pointers, as _writeData,
// _on_read and _emitWriteRingStats do.
void DownloadExtractThread::_releaseDecodingMemory()
{
    _inputDecoder.reset();
    {
        std::lock_guard lock(_ringsMutex);
        if (_writeRingBuffer) {
            const RingBuffer &ring = *_writeRingBuffer;
            // Copied out because extractImageRun emits the statistics at its very end, when the
            // ring may already be gone.
            _writeRingStats = WriteRingStats{ring.producerStalls(), ring.consumerStalls(), ring.producerWaitMs(),
                                             ring.consumerWaitMs()};
        }
        // Every write has completed, so no callback holds a slot any more.
        _writeRingBuffer.reset();
        // Bytes after the image's end (an archive's directory) are dropped from
        // now on; the cache copy still takes them.
        if (_inputRingBuffer)
            _inputRingBuffer->cancel();
        // A _writeData call in progress may hold its own reference. The cancel ends its wait, and
        // the ring is freed with the last reference.
        _inputRingBuffer.reset();
        // The slot belongs to the ring just dropped. Cleared, it cannot be given back by a later
        // _on_read or _on_close.
        _currentInputSlot = nullptr;
    }
    olvn_obrel::releaseFreeHeapMemory();
}

// Gives 0 once the ring has been released. It locks _ringsMutex itself, so it must not be called
// with that mutex held.
quint64 DownloadExtractThread::_inputMemoryBesideXzDecoder()
{
    std::lock_guard lock(_ringsMutex);
    return _inputRingBuffer ? _inputRingBuffer->bytesInUse() : 0;
}

// Adds up what the pipeline holds beside the decoder and asks for the limit that goes with it.
// With 8 MB in the input ring, 4 MB in the cache queue and 16 MB in the write ring, 28 MB is
// passed on.
quint64 DownloadExtractThread::_xzDecoderMemoryLimit()
{
    // Done before the lock below is taken, since _inputMemoryBesideXzDecoder locks the same mutex
    // and std::mutex is not recursive.
    quint64 besideBytes = _inputMemoryBesideXzDecoder() + _cacheQueueBytes();
    {
        std::lock_guard lock(_ringsMutex);
        if (_writeRingBuffer) {
            // Refused when a slot was already taken; the ring then counts in full.
            _writeRingBuffer->limitSlotsInUse(SystemMemoryManager::XzWriteRingSlots);
            besideBytes += _writeRingBuffer->bytesInUse();
        }
    }
    return SystemMemoryManager::instance().getXzDecoderMemoryLimit(besideBytes);
}

// The decoder gets functions, not values: cancelling is seen while it runs, and the memory limit
// is worked out when it asks, not when it is made. Reads go through the virtual _on_read, so a
// subclass can supply other input. The functions capture this, so the decoder must not outlive the
// object.
std::unique_ptr<ArchiveInputDecoder> DownloadExtractThread::_makeInputDecoder()
{
    return std::make_unique<ArchiveInputDecoder>(
        [this](struct archive *a, const void **raw) { return _on_read(a, raw); },
        [this] { return _cancelled.load(std::memory_order_acquire); }, [this] { return _xzDecoderMemoryLimit(); });
}

void DownloadExtractThread::_waitForDecompressingThread()
{
    if (_extractThreadStarted)
        _extractThread->wait();
}

// The cancel ends a wait in _on_read, which would otherwise last until the ring counts as stalled,
// as no more data will come.
void DownloadExtractThread::_onDownloadError(const QString &msg)
{
    DownloadThread::_onDownloadError(msg);
    std::lock_guard lock(_ringsMutex);
    if (_inputRingBuffer)
        _inputRingBuffer->cancel();
}

// producerDone lets the extract thread use up the slots already filled before _on_read reports the
// end of data. This thread then only waits, because for an image extractImageRun does the
// completion. The lock is released before the wait, since the extract thread needs it too.
void DownloadExtractThread::_onDownloadSuccess()
{
    {
        std::lock_guard lock(_ringsMutex);
        if (_inputRingBuffer)
            _inputRingBuffer->producerDone();
    }
    if (_extractThreadStarted) {
        _extractThread->wait();
        return;
    }
    // No byte arrived, so no extract thread ever ran: finish here, as the base
    // handler does and with its text.
    emit preparationStatusUpdate(DownloadThread::tr("Writing image..."));
    _writeComplete();
}

void DownloadExtractThread::_onVerifyProgress()
{
    _emitProgressUpdate();
}

// Returns 0 only if the write was cancelled before the chunk was looked at. After that it returns
// the full length even when only part of the chunk, or nothing, went into the ring.
size_t DownloadExtractThread::_writeData(const char *buf, size_t len)
{
    if (_cancelled.load(std::memory_order_acquire))
        return 0;
    _emitProgressUpdate();
    _writeCache(buf, len);

    if (!_extractThreadStarted) {
        // An xz stream is decoded by threads that hold whole blocks themselves:
        // a few input slots do, and are all that is ever touched.
        // So does the cache copy's queue, which the decoder's budget counts.
        if (_isImage && olvn_obrel::XzStreamDecoder::sniff(buf, len) == olvn_obrel::XzStreamDecoder::Sniff::Xz) {
            // Only the first chunk is sniffed. The limits are set before that chunk takes a slot
            // and before the extract thread starts, because a ring refuses a limit once a slot has
            // been taken.
            _limitCacheQueue(SystemMemoryManager::XzCacheQueueBytes);
            std::lock_guard lock(_ringsMutex);
            if (_inputRingBuffer)
                _inputRingBuffer->limitSlotsInUse(SystemMemoryManager::XzInputRingSlots);
        }
        // No pause after the start: the thread waits on the ring for what comes next.
        _extractThreadStarted = true;
        _extractThread->start(QThread::InheritPriority);
    }
    // The hash of the bytes as downloaded is kept in multi-file mode only.
    if (!_isImage)
        _downloadHash.addData(buf, len);
    // An empty first chunk has started the extract thread by now but takes no slot.
    if (len == 0 || _cancelled.load(std::memory_order_acquire))
        return len;

    size_t copied = 0;
    while (copied < len && !_cancelled.load(std::memory_order_acquire)) {
        // Taken anew for each slot: the extract thread releases the ring once the
        // image is written (cancelling it first), and bytes after its end are
        // then dropped.
        std::shared_ptr<RingBuffer> ring;
        {
            std::lock_guard lock(_ringsMutex);
            ring = _inputRingBuffer;
        }
        if (!ring)
            break;
        RingBuffer::Slot *slot = ring->acquireWriteSlot(100);
        if (!slot) {
            if (ring->isCancelled() || _cancelled.load(std::memory_order_acquire))
                break;
            // The input ring is often full because the device is slow. Collecting finished writes
            // here can free write slots, which lets the extract thread go on and empty input
            // slots.
            if (_fileOps->IsAsyncIOSupported())
                _fileOps->PollAsyncCompletions();
            if (ring->isStalled()) {
                qDebug() << "DownloadExtractThread: Write ring buffer stall timeout in _pushQueue";
                break;
            }
            continue;
        }
        // A chunk larger than a slot is spread over several: 10000 bytes with slots of 4096 go in
        // as 4096, 4096 and 1808.
        const size_t n = std::min<size_t>(static_cast<size_t>(slot->capacity), len - copied);
        memcpy(slot->data, buf + copied, n);
        slot->dataSize = n;
        // From here on the reader may take the slot, so its data and dataSize must be complete
        // before this call.
        ring->releaseWriteSlot(slot);
        copied += n;
    }
    // A short copy is reported by the extract thread, which sees the same stall or cancel.
    return len;
}

// Shared by the two places that notice a stalled device, _acquireWriteSlot for the ring and
// _extractImage for the write queue, so the user reads the same text either way.
QString DownloadExtractThread::_writeStallMessage() const
{
    return tr("The write operation has stalled.\n\nNo data has been written for 30 seconds. This could be caused "
              "by:\n• Storage device disconnected or unresponsive\n• Device has failed or is faulty\n• System "
              "resource exhaustion\n\nPlease check the storage device and try again.");
}

QString DownloadExtractThread::_randomAccessMessage(const QString &format) const
{
    return tr("A %1 archive cannot be written while downloading: its format can only be read from a complete "
              "file, not from a stream.")
        .arg(format);
}

// Returns an empty string when the archive's first entry does not explain the mismatch. Example:
// the image should have 4000000000 bytes and the first entry is an image file of 1200 bytes. The
// sizes differ, so the text names the entry with 1200 and the image with 4000000000 bytes.
QString DownloadExtractThread::_hashMismatchCause() const
{
    if (!_archiveFirstEntry)
        return {};
    const ImageStreamOpener::FirstEntry &entry = *_archiveFirstEntry;
    const qint64 imageSize = _extractTotal.load(std::memory_order_acquire);
    // An extracted file of the image's size may be the image, damaged: the hash
    // text stays for that.
    if (entry.isImageFile && (imageSize <= 0 || _firstEntryBytes == imageSize))
        return {};
    // While the entry is still being written only its header knows its whole size.
    const qint64 entrySize =
        entry.isImageFile ? (entry.size >= 0 ? entry.size : _firstEntryBytes) : std::max<qint64>(entry.size, 0);
    if (imageSize > 0)
        return tr("The archive's first entry, \"%1\" (%2 bytes), is not the image of %3 bytes.<br>The image must be "
                  "the first entry of the archive.")
            .arg(entry.name, QString::number(entrySize), QString::number(imageSize));
    // Reached only for an entry that is not an image file, because an image file with no known
    // image size to compare has already returned above.
    return tr("The archive's first entry, \"%1\" (%2 bytes), is not the image.<br>The image must be the first entry "
              "of the archive.")
        .arg(entry.name, QString::number(entrySize));
}

// The extracted size if it is known, otherwise the download size, and 0 while neither is known.
// With an extracted size of 0 and a download of 500 bytes the result is 500.
qint64 DownloadExtractThread::_imageSize() const
{
    const qint64 extract = _extractTotal.load(std::memory_order_acquire);
    return extract != 0 ? extract : _dlTotal.load(std::memory_order_acquire);
}

// Called from the worker thread for each chunk and from the extract thread for each block. The
// mutex keeps the timer and the last reported values consistent between them.
void DownloadExtractThread::_emitProgressUpdate()
{
    QMutexLocker lock(&_progressMutex);
    // Counters still moving after the end (a block in flight, the cache writer's last
    // chunk) must not read as progress of a write that has ended.
    if (_endWasReported())
        return;
    if (!_progressStarted) {
        _progressStarted = true;
        // The clock starts with the first update, not with construction, and the rings get the
        // same clock, so stall timestamps and progress times share one zero point.
        _pipelineTimer.start();
        if (_inputRingBuffer)
            _inputRingBuffer->setPipelineTimer(&_pipelineTimer);
        if (_writeRingBuffer)
            _writeRingBuffer->setPipelineTimer(&_pipelineTimer);
        qDebug() << "Started progress updates after successful drive opening";
    } else if (_pipelineTimer.elapsed() - _lastProgressMs < 100) {
        // After an update at 250 ms, a call at 320 ms ends here and one at 350 ms goes on. Nothing
        // is lost, since the counters are running totals and the next update reports them.
        return;
    }
    _lastProgressMs = _pipelineTimer.elapsed();

    const auto drain = [this](RingBuffer *ring, const char *name) {
        if (!ring)
            return;
        for (const RingBuffer::StallEvent &event : ring->getPendingStallEvents())
            emit eventRingBufferStats(event.timestampMs, event.durationMs,
                                      QStringLiteral("buffer: %1; type: %2; duration_ms: %3")
                                          .arg(QLatin1String(name),
                                               event.isProducer ? QStringLiteral("producer_stall")
                                                                : QStringLiteral("consumer_stall"))
                                          .arg(event.durationMs));
    };
    {
        // Taken with _progressMutex already held. Code that holds _ringsMutex must not call
        // _emitProgressUpdate, or the two locks could be taken in opposite order and deadlock.
        std::lock_guard rings(_ringsMutex);
        drain(_inputRingBuffer.get(), "input");
        drain(_writeRingBuffer.get(), "write");
    }

    const qint64 dlNow = _dlNow.load(std::memory_order_acquire);
    const qint64 dlTotal = _dlTotal.load(std::memory_order_acquire);
    const qint64 imageSize = _imageSize();
    // Sent when the value has changed, and also while it is still 0 with a known total, so that
    // receivers learn the total before the first byte counts. The verify progress below follows
    // the same rule.
    if (dlNow != _lastDlNow || (dlNow == 0 && dlTotal != 0)) {
        _lastDlNow = dlNow;
        emit downloadProgressChanged(static_cast<quint64>(dlNow), static_cast<quint64>(dlTotal));
    }
    const qint64 decompressed = _bytesDecompressed.load(std::memory_order_acquire);
    if (decompressed != _lastDecompressed) {
        _lastDecompressed = decompressed;
        emit decompressProgressChanged(static_cast<quint64>(decompressed), static_cast<quint64>(imageSize));
    }
    const qint64 written = _bytesWritten.load(std::memory_order_acquire);
    if (written != _lastWritten) {
        _lastWritten = written;
        emit writeProgressChanged(static_cast<quint64>(written), static_cast<quint64>(imageSize));
    }
    const qint64 verifyNow = _verifyNow.load(std::memory_order_acquire);
    const qint64 verifyTotal = _verifyTotal.load(std::memory_order_acquire);
    if (verifyNow != _lastVerifyNow || (verifyNow == 0 && verifyTotal != 0)) {
        _lastVerifyNow = verifyNow;
        emit verifyProgressChanged(static_cast<quint64>(verifyNow), static_cast<quint64>(verifyTotal));
    }
}

// Fits libarchive's C callback, with the object passed as client data. The decoder is made here
// only for a reader that did not set one up; _extractImage makes its own beforehand.
la_ssize_t DownloadExtractThread::_archive_read(struct archive *a, void *client, const void **buffer)
{
    auto *self = static_cast<DownloadExtractThread *>(client);
    if (!self->_inputDecoder)
        self->_inputDecoder = self->_makeInputDecoder();
    return self->_inputDecoder->read(a, buffer);
}

int DownloadExtractThread::_archive_close(struct archive *a, void *client)
{
    return static_cast<DownloadExtractThread *>(client)->_on_close(a);
}

// Follows libarchive's read contract: a positive count for data, 0 for the end and -1 for an
// error. The returned block must stay valid until the next call, so its slot is given back at the
// start of that call and not before this one returns.
la_ssize_t DownloadExtractThread::_on_read(struct archive *, const void **buffer)
{
    *buffer = nullptr;
    RingBuffer *ring = _inputRingBuffer.get();
    if (!ring)
        return 0;
    if (_currentInputSlot) {
        ring->releaseReadSlot(_currentInputSlot);
        _currentInputSlot = nullptr;
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        _currentInputSlot = ring->acquireReadSlot(100);
        // A finished producer alone is not the end, as filled slots may still be waiting. Only an
        // empty ring together with a finished producer is.
        if (_currentInputSlot || ring->isCancelled() || ring->isStalled()
            || (ring->isProducerDone() && ring->filledCount() == 0))
            break;
    }
    if (ring->isStalled()) {
        const QString stallType = RingBuffer::stallTypeText(ring->stallType());
        qDebug() << "DownloadExtractThread: Input ring buffer stall timeout:" << stallType;
        emit eventRingBufferStats(_pipelineTimer.isValid() ? _pipelineTimer.elapsed() : 0, 30000,
                                  QStringLiteral("buffer: input; type: stall_timeout; stall_type: %1").arg(stallType));
        // extractImageRun prefers this text to the library's own, and _extractImage does not blame
        // the source data while it is set.
        _errorMessage = tr("The download has stalled.\n\nNo data received for 30 seconds. This could be caused "
                           "by:\n• Network connection lost or unstable\n• Remote server became unresponsive\n• "
                           "Firewall or proxy blocking the connection\n\nPlease check your network connection and "
                           "try again.");
        return -1;
    }
    _ringWaitMs.fetch_add(waited.elapsed());
    // No slot means the ring is drained or was cancelled, and the reader sees both as the end of
    // data.
    if (!_currentInputSlot)
        return 0;
    _ringBytesRead.fetch_add(static_cast<qint64>(_currentInputSlot->dataSize));
    *buffer = _currentInputSlot->data;
    return static_cast<la_ssize_t>(_currentInputSlot->dataSize);
}

// Gives back the slot of the last block, which no further _on_read call would release.
int DownloadExtractThread::_on_close(struct archive *)
{
    if (_currentInputSlot && _inputRingBuffer) {
        _inputRingBuffer->releaseReadSlot(_currentInputSlot);
        _currentInputSlot = nullptr;
    }
    return 0;
}

// A machine with 16 cores gets 8 threads, and an unknown count still gets 1. A refused option is
// no error: decoding goes on without it.
void DownloadExtractThread::_configureArchiveOptions(struct archive *a)
{
    const int threads = std::clamp(QThread::idealThreadCount(), 1, 8);
    const QByteArray value = QByteArray::number(threads);
    if (archive_read_set_filter_option(a, "xz", "threads", value.constData()) == ARCHIVE_OK)
        qDebug() << "XZ multi-threaded decoding enabled with" << threads << "threads";
    archive_read_set_filter_option(a, "lzma", "threads", value.constData());
}

// libarchive also counts the unfiltered source as a filter named "none". A gzip file therefore
// gives "gzip" and "none", and only "gzip" is returned.
QStringList DownloadExtractThread::_compressionFilters(struct archive *a) const
{
    const int count = archive_filter_count(a);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        const char *name = archive_filter_name(a, i);
        if (name && qstrcmp(name, "none") != 0)
            names << QString::fromLatin1(name);
    }
    // Our own decoder removes the xz layer before libarchive sees the data. Without this entry an
    // xz download would look uncompressed, and _extractImage would call _cacheHoldsTheImage for
    // it.
    if (_inputDecoder && _inputDecoder->isDecodingXz())
        names << QStringLiteral("xz");
    return names;
}

// The returned list also decides something: for a plain image, an empty one tells _extractImage
// that the download is the image itself.
QStringList DownloadExtractThread::_logCompressionFilters(struct archive *a)
{
    const QStringList names = _compressionFilters(a);
    if (names.isEmpty()) {
        qDebug() << "No compression filter detected (raw or uncompressed)";
        return names;
    }
    qDebug() << "Decompression pipeline:" << names.join(QStringLiteral(" -> "));
    if (names.contains(QStringLiteral("xz")) || names.contains(QStringLiteral("lzma")))
        qDebug() << "XZ/LZMA: Multi-threaded decode enabled if file has multiple blocks";
    else if (names.contains(QStringLiteral("zstd")))
        qDebug() << "ZSTD: Using single-threaded streaming decompression (format limitation)";
    else if (names.contains(QStringLiteral("gzip")))
        qDebug() << "GZIP: Using single-threaded decompression (format limitation)";
    return names;
}

// The cancel is looked at before the stall, so a cancelled write ends quietly with null instead of
// throwing a stall error.
RingBuffer::Slot *DownloadExtractThread::_acquireWriteSlot()
{
    RingBuffer *ring = _writeRingBuffer.get();
    RingBuffer::Slot *slot = nullptr;
    while (!(slot = ring->acquireWriteSlot(100))) {
        if (_cancelled.load(std::memory_order_acquire))
            return nullptr;
        if (ring->isStalled()) {
            const QString stallType = RingBuffer::stallTypeText(ring->stallType());
            qDebug() << "DownloadExtractThread: Write ring buffer stall timeout:" << stallType;
            emit eventRingBufferStats(_pipelineTimer.isValid() ? _pipelineTimer.elapsed() : 0, 30000,
                                      QStringLiteral("buffer: write; type: stall_timeout; stall_type: %1").arg(stallType));
            throw std::runtime_error(_writeStallMessage().toStdString());
        }
        if (ring->isCancelled())
            throw std::runtime_error(tr("Failed to acquire write buffer slot").toStdString());
        // Slots come back through the callbacks of finished writes, so a full ring can only empty
        // if completions are collected while waiting.
        if (_fileOps->IsAsyncIOSupported())
            _fileOps->PollAsyncCompletions();
    }
    return slot;
}

bool DownloadExtractThread::_isTruncationEnd(const QString &libraryText) const
{
    // A truncated stream reads as the end of data only where the image hash is
    // there to catch it.
    return libraryText.contains(QLatin1String(kNoProgress)) && !_expectedHash.isEmpty();
}

// False means the input was not cut, and the caller treats its end or error as usual.
bool DownloadExtractThread::_endsAtCutXz(bool &sourceUnreadable) const
{
    const QString text = _inputDecoder->truncationText();
    if (text.isEmpty())
        return false;
    if (_isTruncationEnd(text))
        return true;
    sourceUnreadable = true;
    throw std::runtime_error(text.toStdString());
}

// True stands for a cancel as well as for the end of data, and extractImageRun calls
// _writeComplete after both. sourceUnreadable is set before a throw only where the data itself was
// refused.
bool DownloadExtractThread::_extractImage(bool &sourceUnreadable)
{
    QElapsedTimer timer;
    timer.start();
    _inputDecoder = _makeInputDecoder();
    _inputDecoder->setCutEndsInput(true);
    // The decoder's memory goes with the reader, before the completion reads the device back.
    const auto dropDecoder = qScopeGuard([this] { _inputDecoder.reset(); });
    // Declared after the guard and so destroyed before it, which means the decoder still exists
    // while the reader is being closed.
    ImageStreamOpener opener([this](struct archive *a, const void **buffer) { return _inputDecoder->read(a, buffer); },
                             [this](struct archive *a) { _configureArchiveOptions(a); },
                             [this](struct archive *a) { _on_close(a); });
    const ImageStreamOpener::Outcome outcome = opener.open();
    // Copied because the opener is local, while _hashMismatchCause may need the entry later.
    _archiveFirstEntry = opener.firstEntry();
    _firstEntryBytes = 0;
    if (outcome == ImageStreamOpener::Outcome::NeedsRandomAccess)
        throw std::runtime_error(_randomAccessMessage(opener.formatName()).toStdString());
    if (outcome == ImageStreamOpener::Outcome::Failed) {
        if (_endsAtCutXz(sourceUnreadable))
            return true;
        const QString text = opener.errorText();
        if (_isTruncationEnd(text))
            return true;
        // A stream refused for its memory needs is not damaged: a cache file of it stays.
        sourceUnreadable = _errorMessage.isEmpty() && !_inputDecoder->exceedsMemoryLimit();
        throw std::runtime_error(text.toStdString());
    }
    struct archive *a = opener.reader();
    // A stream that is the image as it is needs no hash of its own in the cache.
    if (outcome == ImageStreamOpener::Outcome::Image && _logCompressionFilters(a).isEmpty())
        _cacheHoldsTheImage();
    emit eventImageExtraction(static_cast<uint>(timer.elapsed()), true);
    if (outcome == ImageStreamOpener::Outcome::Empty) {
        // Called for its throw: a cut stream without an image hash must not pass as an empty
        // image. Either return value means the end of data here, as it does at the end of the read
        // loop.
        _endsAtCutXz(sourceUnreadable);
        return true;
    }

    RingBuffer *ring = _writeRingBuffer.get();
    for (;;) {
        RingBuffer::Slot *slot = _acquireWriteSlot();
        if (!slot)
            return true; // cancelled while waiting for a slot

        QElapsedTimer decompress;
        decompress.start();
        la_ssize_t n = archive_read_data(a, slot->data, static_cast<size_t>(slot->capacity));
        _decompressMs.fetch_add(decompress.elapsed());
        if (n < 0) {
            // The write ring serves as a pool here: a slot is never published with
            // releaseWriteSlot but goes back directly, whether it was used or not.
            ring->releaseReadSlot(slot);
            if (_endsAtCutXz(sourceUnreadable))
                return true;
            const char *text = archive_error_string(a);
            if (n == ARCHIVE_FATAL && _isTruncationEnd(QString::fromUtf8(text ? text : "")))
                return true;
            if (ImageStreamOpener::needsRandomAccess(a))
                throw std::runtime_error(_randomAccessMessage(opener.formatName()).toStdString());
            sourceUnreadable = _errorMessage.isEmpty() && !_inputDecoder->exceedsMemoryLimit();
            throw std::runtime_error(text ? text : "");
        }
        if (n == 0) {
            ring->releaseReadSlot(slot);
            _endsAtCutXz(sourceUnreadable);
            return true;
        }
        // Counted before the padding, so that _hashMismatchCause can compare it with the exact
        // image size.
        _firstEntryBytes += n;
        // The device takes whole sectors: the last one is filled with zeros,
        // which are written but are no part of the image or its hash.
        size_t padding = 0;
        // For n = 1000, 1000 / 512 is 1, so padded is 2 * 512 = 1024 and 24 zero bytes are added.
        // They fit only because the slot capacity is a multiple of 512, which the ring setup has
        // to keep. libarchive fills the buffer until the data ends, so only the last block comes
        // up short.
        if (n % 512 != 0) {
            const la_ssize_t padded = (n / 512 + 1) * 512;
            qDebug() << "Image is NOT a valid disk image, as its length is not a multiple of the sector size of "
                        "512 bytes long";
            qDebug() << "Last write() would be" << n << "bytes, but padding to" << padded << "bytes";
            padding = static_cast<size_t>(padded - n);
            memset(slot->data + n, 0, padding);
            n = padded;
        }
        // Includes the padding: a last block of 1000 bytes counts as 1024 here.
        _bytesDecompressed.fetch_add(n);
        _emitProgressUpdate();

        // The slot now belongs to the write. The callback returns it when the write completes, and
        // its own reference keeps the ring alive until then.
        std::shared_ptr<RingBuffer> pool = _writeRingBuffer;
        const size_t written = _writeFile(slot->data, static_cast<size_t>(n),
                                          [pool, slot] { pool->releaseReadSlot(slot); }, padding);
        if (written == 0 && !_cancelled.load(std::memory_order_acquire)) {
            // The queue gave up on a device that completed nothing for its time limit:
            // that is the write stall, whichever of the two watchdogs saw it first.
            if (_lastRefusal.load() == static_cast<int>(olvn_obrel::FileError::Timeout))
                throw std::runtime_error(_writeStallMessage().toStdString());
            if (_fileOps->IsAsyncIOSupported())
                _fileOps->WaitForPendingWrites();
            _onWriteError();
            return false;
        }
    }
}

// Runs on the extract thread. Errors from extraction and completion are caught here, since an
// exception must not leave a QThread's run.
void DownloadExtractThread::extractImageRun()
{
    // Set where the library refused the data itself, as opposed to a stall or a cancel.
    bool sourceUnreadable = false;
    try {
        if (!_extractImage(sourceUnreadable))
            return; // a block write failed and was reported
        _writeComplete();
    } catch (const std::exception &e) {
        // Report and cancel before waiting: a stalled device would otherwise keep
        // the wait, and with it the report, for minutes.
        if (!_cancelled.load(std::memory_order_acquire)) {
            // If the flag was already set, the exception is a result of that cancel and nothing is
            // reported. Otherwise setting it stops the worker thread, which checks it in
            // _writeData.
            _cancelled.store(true, std::memory_order_release);
            _fileOps->CancelAsyncIO();
            if (sourceUnreadable)
                _discardCorruptSource();
            _emitErrorOnce(!_errorMessage.isEmpty() ? _errorMessage
                                                    : tr("Error extracting archive: %1").arg(QString::fromUtf8(e.what())));
        }
        // Cancelled writes may still be using slot memory, so they are waited for even after a
        // failure.
        if (_fileOps->IsAsyncIOSupported())
            _fileOps->WaitForPendingWrites();
    }

    // Sent after a caught error too, but not after a failed block write, which has returned above.
    emit eventPipelineDecompressionTime(static_cast<quint32>(_decompressMs.load()),
                                        static_cast<quint64>(_bytesDecompressed.load()));
    emit eventPipelineRingBufferWaitTime(static_cast<quint32>(_ringWaitMs.load()),
                                         static_cast<quint64>(_ringBytesRead.load()));
    qDebug() << "Pipeline timing summary:" << "decompress=" << _decompressMs.load() << "ms" << "(ring_wait="
             << _ringWaitMs.load() << "ms)";
    _emitWriteTimingStats();
    _emitWriteRingStats();
}

// Uses the live ring if there is one, otherwise the counters saved by _releaseDecodingMemory, and
// sends nothing if neither exists. The log line needs at least one stall, but the signal is sent
// even when all the counters are 0.
void DownloadExtractThread::_emitWriteRingStats()
{
    WriteRingStats stats;
    if (const RingBuffer *ring = _writeRingBuffer.get())
        stats = {ring->producerStalls(), ring->consumerStalls(), ring->producerWaitMs(), ring->consumerWaitMs()};
    else if (_writeRingStats)
        stats = *_writeRingStats;
    else
        return;
    if (stats.producerStalls != 0 || stats.consumerStalls != 0)
        qDebug() << "Write ring buffer stats:" << "producer stalls:" << stats.producerStalls << "("
                 << stats.producerWaitMs << "ms)," << "consumer stalls:" << stats.consumerStalls << "("
                 << stats.consumerWaitMs << "ms)";
    emit eventWriteRingBufferStats(stats.producerStalls, stats.consumerStalls, stats.producerWaitMs,
                                   stats.consumerWaitMs);
}
