/*
 * Copies a download into a cache file on a thread of its own, so that a slow cache disk does not
 * hold up the download for long. open() creates a staged file and starts the thread, write()
 * queues copies of the data, and run() takes them in batches, writes them and has them hashed
 * alongside. finish() waits for the thread and gives the file its final name only if nothing
 * failed. The queue and its byte count are guarded by _mutex, while the flags are atomics. _file
 * belongs to the writing thread while that runs, so the other methods wait for its end before they
 * touch it.
 */
#include "asynccachewriter.h"

#include "blockhasher.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <utility>

namespace {

// One system call writes at most this much, so a cancel is noticed between two
// of them even while the disk is slow.
constexpr qint64 WritePieceBytes = 1024 * 1024;

// Chunks that may wait to be hashed while the next ones are written. Their
// bytes stay counted in the queue's bound until they are hashed.
constexpr size_t HashStageChunks = 4;

// For "image.cache" this gives "*.cache", so leftovers of other cache files in the folder match
// too; a name without a suffix matches only itself.
QString stagingNamePatternFor(const QFileInfo &info)
{
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? info.fileName() : QStringLiteral("*.") + suffix;
}

} // namespace

AsyncCacheWriter::AsyncCacheWriter(QObject *parent)
    : QThread(parent)
    , _hash(QCryptographicHash::Sha256)
{
    _initializeQueueLimits();
    _connectDeferredDeletion();
}

AsyncCacheWriter::AsyncCacheWriter(SystemMemoryManager::CacheQueueLimits limits, QObject *parent)
    : QThread(parent)
    , _maxQueuedChunks(limits.maxChunks)
    , _maxQueuedBytes(limits.maxBytes)
    , _hash(QCryptographicHash::Sha256)
{
    qDebug() << "AsyncCacheWriter: Queue limits set to" << _maxQueuedChunks << "chunks,"
             << _maxQueuedBytes / qint64(SystemMemoryManager::MiB) << "MB";
    _connectDeferredDeletion();
}

// cancel() may give up waiting, but a QThread must not be destroyed while it runs, so the wait
// here has no time limit.
AsyncCacheWriter::~AsyncCacheWriter()
{
    cancel();
    if (isRunning()) {
        qDebug() << "AsyncCacheWriter: Waiting for the writing thread to end before destruction";
        wait();
    }
    cleanup();
}

void AsyncCacheWriter::_initializeQueueLimits()
{
    SystemMemoryManager &memory = SystemMemoryManager::instance();
    const qint64 totalMB = memory.getTotalMemoryMB();
    const SystemMemoryManager::CacheQueueLimits limits = memory.getCacheWriterQueueLimits();
    _maxQueuedChunks = limits.maxChunks;
    _maxQueuedBytes = limits.maxBytes;
    qDebug() << "AsyncCacheWriter: Queue limits set to" << _maxQueuedChunks << "chunks,"
             << _maxQueuedBytes / qint64(SystemMemoryManager::MiB) << "MB for" << totalMB << "MB system";
}

void AsyncCacheWriter::_connectDeferredDeletion()
{
    // Queued to the thread this object lives on, which is never the writing thread.
    connect(
        this, &QThread::finished, this,
        [this] {
            // Without the flag the owner still holds the writer and deletes it itself.
            if (_orphaned.load(std::memory_order_acquire))
                deleteLater();
        },
        Qt::QueuedConnection);
}

// Takes over a writer its owner no longer needs. It is deleted at once if its thread has ended
// after cancel(); otherwise it is left to delete itself when the thread finishes, so the caller
// waits no longer than cancel() does.
void AsyncCacheWriter::dispose(std::unique_ptr<AsyncCacheWriter> writer)
{
    if (!writer)
        return;
    // Its owner is letting it go: its late errors are nobody's business.
    disconnect(writer.get(), &AsyncCacheWriter::error, nullptr, nullptr);
    writer->cancel();
    if (writer->isFinished() || !writer->isRunning()) {
        writer.reset();
        return;
    }
    qDebug() << "AsyncCacheWriter: Writing thread still busy in the file system; the writer goes once it ends";
    AsyncCacheWriter *const orphan = writer.release();
    orphan->setParent(nullptr);
    // The finished handler is queued, so if this runs on the writer's own thread, a thread that
    // ends just before this line still has its handler run later, with the flag set.
    orphan->_orphaned.store(true, std::memory_order_release);
}

bool AsyncCacheWriter::open(const QString &path, qint64 preallocateSize)
{
    // A thread that outlasted an earlier finish() or cancel() may still be using _file, so _active
    // alone is not enough to tell whether a new file can be opened.
    if (_active.load(std::memory_order_acquire) || isRunning()) {
        qDebug() << "AsyncCacheWriter: Already active";
        return false;
    }

    _filePath = path;
    const QFileInfo info(path);
    const QStringList abandoned =
        olvn_obrel::StagedFile::removeAbandoned(info.absolutePath(), stagingNamePatternFor(info));
    for (const QString &stale : abandoned)
        qDebug() << "AsyncCacheWriter: Removed abandoned cache file" << stale;

    if (!_file.create(path)) {
        qDebug() << "AsyncCacheWriter: Failed to open" << path << "-" << _file.errorString();
        return false;
    }

    if (preallocateSize > 0) {
        switch (_file.reserve(preallocateSize)) {
        case olvn_obrel::StagedFile::Reservation::Reserved:
        case olvn_obrel::StagedFile::Reservation::Sized:
            break;
        case olvn_obrel::StagedFile::Reservation::NoSpace:
            // The download would fill the disk and then fail anyway.
            qDebug() << "AsyncCacheWriter: Failed to pre-allocate" << preallocateSize << "bytes" << "-"
                     << _file.errorString();
            _file.discard();
            return false;
        // Without reserved space the file just grows as it is written, so this is no reason to go
        // without a cache.
        case olvn_obrel::StagedFile::Reservation::Failed:
            qDebug() << "AsyncCacheWriter: Failed to pre-allocate" << preallocateSize << "bytes";
            break;
        }
    }
    // 0 stands for a size not announced: it turns off both the early sync in run() and the
    // completeness check in finish().
    _expectedSize = std::max<qint64>(preallocateSize, 0);

    // All state of the previous file is reset before start(), because from then on the writing
    // thread reads it.
    _cancelRequested.store(false, std::memory_order_release);
    _disabled.store(false, std::memory_order_release);
    _finishing.store(false, std::memory_order_release);
    _abandoned.store(false, std::memory_order_release);
    _totalQueued.store(0, std::memory_order_release);
    _totalWritten.store(0, std::memory_order_release);
    _active.store(true, std::memory_order_release);
    _hash.reset();
    _hashOfImageTaken.store(false, std::memory_order_release);
    {
        std::lock_guard lock(_mutex);
        _imageHashHex.clear();
        _queue.clear();
        _queuedBytes = 0;
    }

    start();
    qDebug() << "AsyncCacheWriter: Opened" << path << "with preallocation:" << preallocateSize;
    return true;
}

// Returns false when the chunk was not taken, which leaves the file without those bytes. The data
// is copied, so the caller may reuse its buffer at once. An empty chunk counts as taken without
// being queued.
bool AsyncCacheWriter::write(const char *data, size_t len)
{
    if (!_active.load(std::memory_order_acquire) || _disabled.load(std::memory_order_acquire)
        || _cancelRequested.load(std::memory_order_acquire))
        return false;
    if (len == 0)
        return true;

    std::unique_lock lock(_mutex);
    // The limit is checked before the chunk is added, so one chunk may overshoot it: with a limit
    // of 100 bytes and 99 counted, a chunk of 50 is accepted and makes 149.
    if (_queue.size() >= _maxQueuedChunks || _queuedBytes >= _maxQueuedBytes) {
        // Back-pressure, for about half a second at most by the clock: the thread
        // wakes this wait each time it gives room back, often more than once in
        // a millisecond.
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::milliseconds(500);
        for (;;) {
            // Bytes already taken by the thread still count until they are written or hashed. An
            // empty queue therefore counts as room even when they alone reach the byte limit.
            if (_queue.size() < _maxQueuedChunks && (_queue.isEmpty() || _queuedBytes < _maxQueuedBytes))
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            if (_cancelRequested.load(std::memory_order_acquire) || _disabled.load(std::memory_order_acquire))
                return false;
            // Waits in slices of at most 50 ms, because _failWrite() sets _disabled without a
            // wake-up of its own.
            _spaceAvailable.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now()
                                                                    + std::chrono::milliseconds(50)));
        }
        const auto waitedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const bool roomNow =
            _queue.size() < _maxQueuedChunks && (_queue.isEmpty() || _queuedBytes < _maxQueuedBytes);
        if (!roomNow) {
            qDebug() << "AsyncCacheWriter: Queue still full after" << waitedMs
                     << "ms wait. Cache I/O too slow, disabling caching to avoid blocking download.";
            // A file with a gap is of no use, so one refused chunk gives up the whole cache: later
            // writes are refused and finish() discards the file.
            _disabled.store(true, std::memory_order_release);
            return false;
        }
    }

    _queue.append(WriteChunk{QByteArray(data, static_cast<qsizetype>(len))});
    _queuedBytes += static_cast<qint64>(len);
    _totalQueued.fetch_add(static_cast<qint64>(len));
    lock.unlock();
    _dataAvailable.notify_one();
    return true;
}

// Body of the writing thread: takes batches until it is cancelled, fails, or finds the queue empty
// after finish() was called. Then it completes the hashing, syncs what is not yet synced, and
// removes the file itself if the cache was given up.
void AsyncCacheWriter::run()
{
    qDebug() << "AsyncCacheWriter: Thread started";
    bool failed = false;
    // The bytes already on the medium; a download of announced size is synced as
    // soon as its last byte is written, while the image is still being verified,
    // so that finish() rarely has to wait for the cache disk.
    qint64 syncedBytes = -1;
    // The digest runs beside the writes: the copy keeps up with the slower of
    // the two, not with both one after the other.
    BlockHasher hasher(
        [this](const char *data, size_t length) {
            if (!_hashOfImageTaken.load(std::memory_order_acquire))
                _hash.addData(data, length);
        },
        HashStageChunks);
    hasher.start();
    while (!failed && !_cancelRequested.load(std::memory_order_acquire)) {
        // Everything queued at once: a network hands over small chunks (a TLS
        // record is 16 KiB), and a wake-up per chunk would cost more than its write.
        QList<WriteChunk> batch = _takeQueuedChunks();
        // Taking the batch emptied the queue, so a writer held back by the chunk count can go on
        // before anything is written.
        _spaceAvailable.notify_one();
        // Bytes taken from the image need no digest: they count until written.
        qint64 writtenUnhashed = 0;
        // Takes _mutex when the loop body ends. The lock further down is declared later and so
        // released first; the other way round, the thread would lock a mutex it already holds.
        const auto releaseUnhashed = qScopeGuard([&] { _releaseQueued(writtenUnhashed); });
        for (const WriteChunk &chunk : batch) {
            const qint64 size = chunk.data.size();
            // Read once per chunk, because it also settles who gives the bytes back: the hasher's
            // callback or writtenUnhashed. If the flag changed between two reads, the bytes could
            // be given back twice or not at all.
            const bool hashed = !_hashOfImageTaken.load(std::memory_order_acquire);
            // The callback holds a reference to the chunk's data, so the bytes outlive the batch
            // until they are hashed.
            if (hashed)
                hasher.add(chunk.data.constData(), static_cast<size_t>(size),
                           [this, held = chunk.data] { _releaseQueued(held.size()); });
            const ChunkResult result = _writeChunk(chunk);
            if (!hashed)
                writtenUnhashed += size;
            if (result == ChunkResult::Cancelled)
                break;
            if (result == ChunkResult::Failed) {
                _failWrite();
                failed = true;
                break;
            }
            if (_expectedSize > 0 && _totalWritten.load() == _expectedSize) {
                if (!_file.syncData()) {
                    _failWrite();
                    failed = true;
                    break;
                }
                // Spares the sync after the loop. For a size not announced the value stays -1,
                // which matches no total, so even a file of 0 bytes is synced there.
                syncedBytes = _expectedSize;
            }
        }

        // Under the lock, so that no chunk can be queued between the two tests. Chunks queued
        // before finish() are still written, as the loop ends only on an empty queue.
        std::lock_guard lock(_mutex);
        if (_finishing.load(std::memory_order_acquire) && _queue.isEmpty())
            break;
    }

    hasher.finish();
    if (!failed && hasher.failed()) {
        _failWrite();
        failed = true;
    }
    // Only data that is on the medium may get the cache file's name.
    if (!failed && _finishing.load(std::memory_order_acquire) && !_cancelRequested.load(std::memory_order_acquire)
        && !_disabled.load(std::memory_order_acquire) && syncedBytes != _totalWritten.load() && !_file.syncData())
        _failWrite();

    // Done on this thread too, because after a timed-out finish() or cancel() nobody else may
    // touch the file.
    if (_cancelRequested.load(std::memory_order_acquire) || _disabled.load(std::memory_order_acquire))
        cleanup();
    qDebug() << "AsyncCacheWriter: Thread finished, wrote" << _totalWritten.load() << "bytes";
}

// Hands over the whole queue and leaves _queuedBytes as it is; _releaseQueued() lowers it later.
// The result is empty only when the thread is to stop.
QList<AsyncCacheWriter::WriteChunk> AsyncCacheWriter::_takeQueuedChunks()
{
    std::unique_lock lock(_mutex);
    while (_queue.isEmpty()) {
        if (_cancelRequested.load(std::memory_order_acquire) || _finishing.load(std::memory_order_acquire))
            break;
        _dataAvailable.wait_for(lock, std::chrono::milliseconds(100));
    }
    return std::exchange(_queue, {});
}

void AsyncCacheWriter::_releaseQueued(qint64 bytes)
{
    {
        std::lock_guard lock(_mutex);
        // Held at 0, so a release that comes after the count was cleared cannot make it negative.
        _queuedBytes = std::max<qint64>(_queuedBytes - bytes, 0);
    }
    _spaceAvailable.notify_one();
}

AsyncCacheWriter::ChunkResult AsyncCacheWriter::_writeChunk(const WriteChunk &chunk)
{
    const char *data = chunk.data.constData();
    qint64 left = chunk.data.size();
    // A chunk of 2.5 MiB goes out as 1, 1 and 0.5 MiB, with a look at the cancel flag before each
    // piece. _totalWritten grows by piece, so it is right even when a chunk is left half done.
    while (left > 0) {
        if (_cancelRequested.load(std::memory_order_acquire))
            return ChunkResult::Cancelled;
        const qint64 piece = std::min(left, WritePieceBytes);
        if (!_file.write(data, piece))
            return ChunkResult::Failed;
        data += piece;
        left -= piece;
        _totalWritten.fetch_add(piece);
    }
    return ChunkResult::Written;
}

void AsyncCacheWriter::_failWrite()
{
    const QString reason = _file.errorString();
    qDebug() << "AsyncCacheWriter: Write error -" << reason;
    _disabled.store(true, std::memory_order_release);
    emit error(tr("Cache write error: %1").arg(reason));
}

// The lock is needed although nothing is changed: without it, the wake-up could fall between a
// waiter's look at the flags and its wait, and be missed until the wait times out.
void AsyncCacheWriter::_wakeAll()
{
    std::lock_guard lock(_mutex);
    _dataAvailable.notify_all();
    _spaceAvailable.notify_all();
}

// Returns true only when the file has its final name. It blocks for at most the finish limit while
// the thread writes what is still queued.
bool AsyncCacheWriter::finish()
{
    if (!_active.load(std::memory_order_acquire))
        return false;

    qDebug() << "AsyncCacheWriter: Finishing - waiting for" << _totalQueued.load() - _totalWritten.load()
             << "bytes to be written";
    _finishing.store(true, std::memory_order_release);
    {
        std::lock_guard lock(_mutex);
        _dataAvailable.notify_all();
    }
    if (!wait(QDeadlineTimer(_waitLimits.finish))) {
        // A stalled cache disk costs the cache, never the write.
        qDebug() << "AsyncCacheWriter: Cache I/O not done after" << _waitLimits.finish.count()
                 << "ms. Cancelling caching, the write goes on.";
        // Tells a later cancel() not to wait for this thread again. The file is left to run(),
        // which removes it once its pending call returns.
        _abandoned.store(true, std::memory_order_release);
        _cancelRequested.store(true, std::memory_order_release);
        _wakeAll();
        _active.store(false, std::memory_order_release);
        return false;
    }

    bool published = false;
    const qint64 written = _totalWritten.load();
    if (_disabled.load(std::memory_order_acquire) || _cancelRequested.load(std::memory_order_acquire)) {
        cleanup();
    } else if (_expectedSize > 0 && written != _expectedSize) {
        qDebug() << "AsyncCacheWriter: Wrote" << written << "bytes of" << _expectedSize
                 << "announced. Not keeping an incomplete cache file.";
        cleanup();
    } else {
        const QString stagingPath = _file.stagingPath();
        if (!_file.publish()) {
            qDebug() << "AsyncCacheWriter: Failed to rename" << stagingPath << "to" << _filePath << "-"
                     << _file.errorString();
            cleanup();
        } else {
            qDebug() << "AsyncCacheWriter: Finished successfully, wrote" << written << "bytes";
            published = true;
            // The thread has ended, so closing the digest in hash() is in nobody's way. _active is
            // still set here, so a directly connected slot cannot open the next file yet.
            emit finished(hash());
        }
    }
    _active.store(false, std::memory_order_release);
    return published;
}

// Stops the thread and drops the file, waiting in two bounded steps. It does nothing once finish()
// has ended normally, so a published file is kept.
void AsyncCacheWriter::cancel()
{
    if (!_active.load(std::memory_order_acquire) && !isRunning())
        return;
    if (_abandoned.load(std::memory_order_acquire)) {
        _active.store(false, std::memory_order_release);
        return;
    }

    qDebug() << "AsyncCacheWriter: Cancelling";
    _cancelRequested.store(true, std::memory_order_release);
    _wakeAll();
    if (!wait(QDeadlineTimer(_waitLimits.cancelFirst))) {
        qDebug() << "AsyncCacheWriter: Thread still running after 2s, waiting longer...";
        if (!wait(QDeadlineTimer(_waitLimits.cancelSecond))) {
            // Closing the file under a thread that still writes to it could let
            // its write land in whatever file gets the descriptor number next.
            qDebug() << "AsyncCacheWriter: Thread didn't stop after 10s total - may be stuck in I/O";
            _abandoned.store(true, std::memory_order_release);
            _active.store(false, std::memory_order_release);
            return;
        }
    }
    // run() may have passed its own check before the cancel was requested, so the file is removed
    // here as well.
    cleanup();
    _active.store(false, std::memory_order_release);
}

// Drops the queue and the staged file. Callers must not hold _mutex, and the writing thread must
// have ended or be the caller.
void AsyncCacheWriter::cleanup()
{
    std::lock_guard lock(_mutex);
    _queue.clear();
    _queuedBytes = 0;
    const QString stagingPath = _file.stagingPath();
    if (_file.discard()) {
        qDebug() << "AsyncCacheWriter: Removed cache file" << stagingPath;
        _filePath.clear();
    }
}

// Meant for after the thread has ended: result() closes the digest, and bytes added later would be
// ignored.
QByteArray AsyncCacheWriter::hash() const
{
    if (_hashOfImageTaken.load(std::memory_order_acquire)) {
        std::lock_guard lock(_mutex);
        return _imageHashHex;
    }
    return _hash.result().toHex();
}

void AsyncCacheWriter::takeHashOfImage(const QByteArray &imageHashHex)
{
    {
        std::lock_guard lock(_mutex);
        _imageHashHex = imageHashHex;
    }
    // Set after the text is stored, so whoever sees the flag also finds the hash. From here on
    // run() stops hashing new chunks, and its own digest is no longer used.
    _hashOfImageTaken.store(true, std::memory_order_release);
    qDebug() << "AsyncCacheWriter: The cached bytes are the image; its hash is checked by the write";
}

// Counts waiting chunks only; a batch the thread has already taken is not included.
int AsyncCacheWriter::queuedChunkCount() const
{
    std::lock_guard lock(_mutex);
    return static_cast<int>(_queue.size());
}

qint64 AsyncCacheWriter::queuedBytesLimit() const
{
    std::lock_guard lock(_mutex);
    return _maxQueuedBytes;
}

// Can only lower the limit: at 64 MiB, a call with 32 MiB takes effect, while 128 MiB or 0 is
// ignored. The lower limit also holds for files opened later.
void AsyncCacheWriter::limitQueuedBytes(qint64 maxBytes)
{
    std::lock_guard lock(_mutex);
    if (maxBytes > 0 && maxBytes < _maxQueuedBytes) {
        qDebug() << "AsyncCacheWriter: Queue limited to" << maxBytes / qint64(SystemMemoryManager::MiB) << "MB";
        _maxQueuedBytes = maxBytes;
    }
}

bool AsyncCacheWriter::removeCacheFile(const QString &path)
{
    const QFileInfo info(path);
    // Guards against deleting anything but a cache file: another suffix or a directory is refused.
    // isFile() follows links, so a link whose target is gone passes only through isSymLink().
    if (!info.fileName().endsWith(QLatin1String(".cache")) || !(info.isFile() || info.isSymLink()))
        return false;
    if (!QFile::remove(path))
        return false;
    qDebug() << "AsyncCacheWriter: Removed cache file" << path;
    return true;
}
