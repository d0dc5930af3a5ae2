#pragma once

#include "acceleratedcryptographichash.h"
#include "staged_file.h"
#include "systemmemorymanager.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

// Copies a download into its cache file on a thread of its own, so that the
// download never waits for the disk that holds the cache. Bytes go into a
// bounded queue; when it stays full for about half a second, or the file cannot
// be written, caching gives up for this download and the partial file goes.
//
// The file is written under a staging name beside "<sha256>.cache" and only
// finish() gives it that name, after the whole announced download was written
// and synced. Whatever ends a download otherwise (a cancel, a failure, a kill of
// the process) leaves nothing that the cache look-up would take for a hit.
//
// Producer: write() on one thread. Control: open() before the download, finish()
// or cancel() after it, from any thread but the writer's own.
class AsyncCacheWriter : public QThread
{
    Q_OBJECT

public:
    struct WriteChunk {
        QByteArray data;
    };

    // How long the controlling calls wait for the writing thread.
    struct WaitLimits {
        // finish(): the longest a stalled cache disk may hold up the write.
        std::chrono::milliseconds finish{30000};
        // cancel(): the first wait and the one after the "waiting longer" note.
        std::chrono::milliseconds cancelFirst{2000};
        std::chrono::milliseconds cancelSecond{8000};
    };

    // Queue limits by the machine's memory tier.
    explicit AsyncCacheWriter(QObject *parent = nullptr);
    AsyncCacheWriter(SystemMemoryManager::CacheQueueLimits limits, QObject *parent = nullptr);
    // cancel(), then waits for the thread however long it takes: the thread uses
    // this object. dispose() does not block.
    ~AsyncCacheWriter() override;

    // Cancels the writer and deletes it; when its thread is stuck in the file
    // system, it is deleted on the creating thread's event loop once the thread
    // has ended (and removed its partial file). Call it on the creating thread.
    static void dispose(std::unique_ptr<AsyncCacheWriter> writer);

    void setWaitLimits(const WaitLimits &limits) { _waitLimits = limits; }

    // Starts the cache file for `path` and the writing thread. Staging files left
    // in the same directory by writers that no longer run are removed first.
    // A positive `preallocateSize` is the announced download size: the space is
    // reserved (open fails when the file system has too little), and only a
    // download of exactly that size is kept.
    bool open(const QString &path, qint64 preallocateSize);

    // Queues a copy of the bytes; false when they were not taken (not active,
    // disabled, cancelled, or the queue stayed full).
    bool write(const char *data, size_t len);

    // Writes what is queued, syncs, and gives the file its name. Waits at most
    // WaitLimits::finish for the writing thread; on expiry caching is cancelled
    // and the thread removes the partial file once the disk lets it go.
    // True when the cache file was published; then `finished` was emitted.
    bool finish();

    // Stops the thread and removes the partial file; nothing after finish().
    // A thread that does not end within the two waits is left to remove the
    // file itself when its write returns.
    void cancel();

    // Hex SHA-256 of the bytes written. Read it after finish() returned true.
    QByteArray hash() const;
    // The cached bytes are the image itself, and the file is published only once
    // the image matched `imageHashHex`: they are not hashed a second time, and
    // hash() gives that hash. Any thread, before finish().
    void takeHashOfImage(const QByteArray &imageHashHex);
    bool tookHashOfImage() const { return _hashOfImageTaken.load(std::memory_order_acquire); }

    bool isActive() const { return _active.load(std::memory_order_acquire); }
    bool isDisabled() const { return _disabled.load(std::memory_order_acquire); }
    int queuedChunkCount() const;
    // The most the queue holds (it may go past it by the one chunk that reached it).
    qint64 queuedBytesLimit() const;
    // Lowers that bound for the rest of the download, never raises it; any thread.
    void limitQueuedBytes(qint64 maxBytes);

    // Removes a cache file whose content turned out to be wrong, so the next write
    // downloads the image again. Only a regular file named "*.cache" is removed.
    static bool removeCacheFile(const QString &path);

signals:
    void error(QString message);
    void finished(QByteArray hash);

protected:
    void run() override;

private:
    enum class ChunkResult { Written, Cancelled, Failed };

    void _initializeQueueLimits();
    void _connectDeferredDeletion();
    ChunkResult _writeChunk(const WriteChunk &chunk);
    // Waits for queued chunks (or the end) and takes all of them.
    QList<WriteChunk> _takeQueuedChunks();
    // A chunk was hashed: its bytes no longer count in the queue's bound.
    void _releaseQueued(qint64 bytes);
    void _failWrite();
    void _wakeAll();
    void cleanup();

    int _maxQueuedChunks = 32;
    qint64 _maxQueuedBytes = 64 * qint64(SystemMemoryManager::MiB);
    QList<WriteChunk> _queue;
    qint64 _queuedBytes = 0;
    // Standard types rather than Qt's, so that the thread sanitizer sees the waits.
    mutable std::mutex _mutex;
    std::condition_variable _dataAvailable;
    std::condition_variable _spaceAvailable;
    olvn_obrel::StagedFile _file;
    QString _filePath;
    qint64 _expectedSize = 0;
    AcceleratedCryptographicHash _hash;
    // Set by takeHashOfImage(): the thread hashes nothing from then on.
    std::atomic<bool> _hashOfImageTaken{false};
    QByteArray _imageHashHex; // under _mutex
    std::atomic<bool> _active{false};
    std::atomic<bool> _cancelRequested{false};
    std::atomic<bool> _disabled{false};
    std::atomic<bool> _finishing{false};
    // The thread outlived a wait: it cleans up after itself, nobody waits again.
    std::atomic<bool> _abandoned{false};
    // Handed to dispose() while its thread still ran: deletes itself when it ends.
    std::atomic<bool> _orphaned{false};
    std::atomic<qint64> _totalQueued{0};
    std::atomic<qint64> _totalWritten{0};
    WaitLimits _waitLimits;
};
