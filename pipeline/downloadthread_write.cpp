// The block writer: every block of the uncompressed image reaches the device here,
// hashed on a pool thread while the previous block is still being written.
#include "downloadthread.h"

#include <QDebug>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdlib>
#include <cstring>

namespace {

// The bottleneck report is paced across workers of the process; only the
// writing thread touches it.
struct BottleneckPacing {
    QElapsedTimer throughputTimer;
    qint64 bytesAtSample = 0;
    QElapsedTimer reemitTimer;
};

BottleneckPacing &bottleneckPacing()
{
    static BottleneckPacing pacing;
    return pacing;
}

void *allocateAligned(size_t size)
{
    void *p = nullptr;
    if (posix_memalign(&p, 4096, size ? size : 1) != 0)
        return nullptr;
    return p;
}

template<typename T>
void atomicMin(std::atomic<T> &target, T value)
{
    T current = target.load();
    while (value < current && !target.compare_exchange_weak(current, value)) {
    }
}

template<typename T>
void atomicMax(std::atomic<T> &target, T value)
{
    T current = target.load();
    while (value > current && !target.compare_exchange_weak(current, value)) {
    }
}

} // namespace

void DownloadThread::_hashData(const char *buf, size_t len)
{
    _writeHash.addData(buf, len);
}

size_t DownloadThread::_writeFile(const char *buf, size_t len, std::function<void()> done)
{
    using olvn_obrel::FileError;
    const auto runDone = [&done] {
        if (done)
            done();
    };

    if (_cancelled.load(std::memory_order_acquire)) {
        runDone();
        return len;
    }

    if (!_firstBlock) {
        // Held back and written last, so the device does not boot a half-written image.
        _writeHash.addData(buf, len);
        _firstBlock = static_cast<char *>(allocateAligned(len));
        if (!_firstBlock) {
            runDone();
            return 0;
        }
        memcpy(_firstBlock, buf, len);
        _firstBlockSize = len;
        qDebug() << "_writeFile: captured first block (" << len << ") and advanced file offset via seek";
        runDone();
        return _fileOps->Seek(len) == FileError::Success ? len : 0;
    }

    _writeCount.fetch_add(1);
    _totalWriteBytes.fetch_add(len);
    atomicMin(_minWriteSize, static_cast<quint32>(len));
    atomicMax(_maxWriteSize, static_cast<quint32>(len));

    if (_hashInFlight && !_hashFuture.isFinished()) {
        QElapsedTimer wait;
        wait.start();
        _hashFuture.waitForFinished();
        const qint64 waited = wait.elapsed();
        _totalPreHashWaitMs.fetch_add(static_cast<quint64>(waited));
        if (waited > 10)
            qDebug() << "Hash pipeline stall: waited" << waited << "ms for previous hash";
    }
    _hashFuture = QtConcurrent::run(QThreadPool::globalInstance(), [this, buf, len] { _hashData(buf, len); });
    _hashInFlight = true;
    QElapsedTimer writeTimer;
    writeTimer.start();

    const int depth = _fileOps->GetAsyncQueueDepth();
    const bool queued = debugAsyncIO && _fileOps->IsAsyncIOSupported() && depth >= 2;
    const qint64 imageSize = _extractTotal.load(std::memory_order_acquire);
    size_t result = len;
    bool waitForOwnHash = true;

    const auto writeSynchronously = [&] {
        const FileError e = _fileOps->WriteSequential(reinterpret_cast<const uint8_t *>(buf), len);
        if (e != FileError::Success) {
            qDebug() << "Write error: FileOperations write failed with error code" << static_cast<int>(e)
                     << "while writing len:" << len;
            result = 0;
        } else {
            _bytesWritten.fetch_add(static_cast<qint64>(len));
        }
    };

    if (queued && done) {
        QFuture<void> hash = _hashFuture;
        const FileError e = _fileOps->AsyncWriteSequential(
            reinterpret_cast<const uint8_t *>(buf), len,
            [this, done, len, hash, imageSize](FileError error, size_t written) mutable {
                hash.waitForFinished();
                if (error == FileError::Success) {
                    const qint64 total = _bytesWritten.fetch_add(static_cast<qint64>(written)) + qint64(written);
                    emit asyncWriteProgress(static_cast<quint64>(total), static_cast<quint64>(imageSize));
                }
                done();
                if (error != FileError::Success)
                    qDebug() << "Async write (zero-copy): error" << static_cast<int>(error) << "expected" << len
                             << "wrote" << written;
            });
        // The completion has run either way when the submission is refused.
        if (e != FileError::Success) {
            // A refusal means the queue latched an error, timed out or was
            // cancelled; writing on synchronously would only bury that failure
            // under the rest of the image.
            qDebug() << "Async write queue refused the block with error" << static_cast<int>(e);
            _lastRefusal.store(static_cast<int>(e));
            if (!_cancelled.load(std::memory_order_acquire))
                result = 0;
        }
        _totalSyscallMs.fetch_add(static_cast<quint64>(writeTimer.elapsed()));
        waitForOwnHash = false;
    } else if (queued) {
        void *copy = allocateAligned(len);
        if (!copy) {
            qDebug() << "Async buffer allocation failed, falling back to sync";
            writeSynchronously();
        } else {
            memcpy(copy, buf, len);
            const FileError e = _fileOps->AsyncWriteSequential(
                static_cast<const uint8_t *>(copy), len,
                [this, copy, len, imageSize](FileError error, size_t written) {
                    if (error != FileError::Success) {
                        std::free(copy);
                        qDebug() << "Async write callback: error" << static_cast<int>(error) << "expected" << len
                                 << "wrote" << written;
                        return;
                    }
                    const qint64 total = _bytesWritten.fetch_add(static_cast<qint64>(written)) + qint64(written);
                    emit asyncWriteProgress(static_cast<quint64>(total), static_cast<quint64>(imageSize));
                    std::free(copy);
                });
            if (e != FileError::Success) {
                qDebug() << "Async write queue failed with error" << static_cast<int>(e);
                _lastRefusal.store(static_cast<int>(e));
                result = 0;
            }
        }
    } else {
        writeSynchronously();
        runDone();
    }

    if (waitForOwnHash) {
        _totalSyscallMs.fetch_add(static_cast<quint64>(writeTimer.elapsed()));
        if (!_hashFuture.isFinished()) {
            QElapsedTimer wait;
            wait.start();
            _hashFuture.waitForFinished();
            _totalPostHashWaitMs.fetch_add(static_cast<quint64>(wait.elapsed()));
        }
    }

    const qint64 sinceLastWrite = _lastWriteTimer.elapsed();
    if (result != 0 && sinceLastWrite > 0) {
        const auto kbps = static_cast<quint32>(quint64(result) * 1000 / (quint64(sinceLastWrite) * 1024));
        if (_afterSyncWindow.load() > 0) {
            _throughputAfterSyncSum.fetch_add(kbps);
            _throughputAfterSyncSamples.fetch_add(1);
            _afterSyncWindow.fetch_sub(1);
        } else {
            _throughputBeforeSyncSum.fetch_add(kbps);
            _throughputBeforeSyncSamples.fetch_add(1);
        }
    }
    _lastWriteTimer.restart();

    if (debugPeriodicSync && !_fileOps->IsDirectIOEnabled()) {
        const qint64 written = _bytesWritten.load(std::memory_order_acquire);
        const qint64 sinceSync = written - _bytesAtLastSync;
        const qint64 syncAge = _lastSyncTimer.elapsed();
        if ((sinceSync >= _syncConfig.syncIntervalBytes || (syncAge >= _syncConfig.syncIntervalMs && sinceSync > 0))
            && !_cancelled.load(std::memory_order_acquire)) {
            qDebug() << "Performing periodic sync at" << written << "bytes written" << "(" << sinceSync
                     << "bytes since last sync," << syncAge << "ms elapsed)" << "on" << "Linux";
            QElapsedTimer syncTimer;
            syncTimer.start();
            if (_fileOps->Flush() != FileError::Success) {
                const qint64 ms = syncTimer.elapsed();
                _totalSyncMs.fetch_add(static_cast<quint64>(ms));
                _syncCount.fetch_add(1);
                emit eventPeriodicSync(static_cast<uint>(ms), false, static_cast<quint64>(written));
                qDebug() << "Warning: Flush() failed during periodic sync";
            } else {
                const bool synced = _fileOps->ForceSync() == FileError::Success;
                const qint64 ms = syncTimer.elapsed();
                _totalSyncMs.fetch_add(static_cast<quint64>(ms));
                _syncCount.fetch_add(1);
                emit eventPeriodicSync(static_cast<uint>(ms), synced, static_cast<quint64>(written));
                if (!synced) {
                    qDebug() << "Warning: ForceSync() failed during periodic sync";
                } else {
                    _afterSyncWindow = 5;
                    _bytesAtLastSync = written;
                    _lastSyncTimer.restart();
                    qDebug() << "Periodic sync completed successfully in" << ms << "ms";
                }
            }
        }
    }

    _fileOps->PollAsyncCompletions();

    if (!_memoryCheckStarted) {
        _memoryCheckTimer.start();
        _memoryCheckStarted = true;
    } else if (_memoryCheckTimer.elapsed() >= 2000) {
        _memoryCheckTimer.restart();
        const int currentDepth = _fileOps->GetAsyncQueueDepth();
        if (_fileOps->IsAsyncIOSupported() && currentDepth > 8) {
            const qint64 available = SystemMemoryManager::instance().getAvailableMemoryMB();
            if (available <= 255) {
                qDebug() << "DownloadThread: Memory critically low (" << available
                         << "MB) - requesting queue depth reduction for recovery";
                _fileOps->ReduceQueueDepthForRecovery(currentDepth / 2);
            }
        }
    }

    const int depthNow = _fileOps->GetAsyncQueueDepth();
    const BottleneckState observed =
        (_fileOps->IsAsyncIOSupported() && depthNow >= 2 && _fileOps->GetPendingWriteCount() > depthNow * 3 / 4)
            ? BottleneckState::Storage
            : BottleneckState::None;

    BottleneckPacing &pacing = bottleneckPacing();
    uint throughputKBps = 0;
    const qint64 writtenNow = _bytesWritten.load(std::memory_order_acquire);
    if (!pacing.throughputTimer.isValid()) {
        pacing.throughputTimer.start();
        pacing.bytesAtSample = writtenNow;
    } else if (const qint64 ms = pacing.throughputTimer.elapsed(); ms >= 500) {
        if (writtenNow > pacing.bytesAtSample)
            throughputKBps = static_cast<uint>(quint64(writtenNow - pacing.bytesAtSample) * 1000 / (quint64(ms) * 1024));
        pacing.bytesAtSample = writtenNow;
        pacing.throughputTimer.restart();
    }

    if (observed == _bottleneckState) {
        _bottleneckTimer.restart();
        if (!pacing.reemitTimer.isValid()) {
            pacing.reemitTimer.start();
        } else if (pacing.reemitTimer.elapsed() >= 500) {
            pacing.reemitTimer.restart();
            emit bottleneckStateChanged(_bottleneckState, throughputKBps);
        }
    } else if (_bottleneckTimer.elapsed() >= 500) {
        _bottleneckState = observed;
        _bottleneckTimer.restart();
        emit bottleneckStateChanged(observed, throughputKBps);
    }

    return result;
}

void DownloadThread::_emitWriteTimingStats()
{
    const quint32 writes = _writeCount.load();
    if (writes == 0)
        return;
    emit eventWriteTimingBreakdown(writes, _totalSyscallMs.load(), _totalPreHashWaitMs.load(),
                                   _totalPostHashWaitMs.load(), _totalSyncMs.load(), _syncCount.load());
    const quint64 totalBytes = _totalWriteBytes.load();
    const quint32 avgKB = static_cast<quint32>(totalBytes / writes) / 1024;
    emit eventWriteSizeDistribution(_minWriteSize.load() / 1024, _maxWriteSize.load() / 1024, avgKB, totalBytes,
                                    writes);
    const quint32 before = _throughputBeforeSyncSamples.load();
    const quint32 after = _throughputAfterSyncSamples.load();
    if (before != 0 && after != 0)
        emit eventWriteAfterSyncImpact(static_cast<uint>(_throughputBeforeSyncSum.load() / before),
                                       static_cast<uint>(_throughputAfterSyncSum.load() / after), before + after);
    qDebug() << "Write timing stats:" << "writes=" << writes << "syscall=" << _totalSyscallMs.load() << "ms"
             << "preHashWait=" << _totalPreHashWaitMs.load() << "ms" << "postHashWait="
             << _totalPostHashWaitMs.load() << "ms" << "sync=" << _totalSyncMs.load() << "ms"
             << "syncCount=" << _syncCount.load() << "avgSize=" << avgKB << "KB";
}
