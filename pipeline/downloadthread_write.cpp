// The block writer: every block of the uncompressed image reaches the device
// through the device sink, which writes and hashes it at once; the rest of the
// chain keeps the statistics, the periodic sync, the low-memory recovery and the
// bottleneck report.
#include "devicesink.h"

#include <QDebug>

namespace {

// The bottleneck report is paced across workers of the process; only the
// writing thread touches it.
struct BottleneckPacing {
    QElapsedTimer throughputTimer;
    // Value of _bytesWritten when the current throughput window began.
    qint64 bytesAtSample = 0;
    QElapsedTimer reemitTimer;
};

// The static outlives a worker, so a later one finds both timers already running and the byte
// count its predecessor left behind.
BottleneckPacing &bottleneckPacing()
{
    static BottleneckPacing pacing;
    return pacing;
}

// A failed exchange reloads current, so the loop tests value against what another thread just
// stored and ends once value is in place or no longer smaller.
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

// Returns what the sink reports, the full len once cancelled, or 0 after a refusal. The early
// exits for cancel and refusal call done themselves, because the sink that otherwise receives it
// is not reached; done may be empty.
size_t DownloadThread::_writeFile(const char *buf, size_t len, std::function<void()> done)
{
    if (_cancelled.load(std::memory_order_acquire)) {
        if (done)
            done();
        // Claiming the whole block keeps a cancel from looking like the 0 of a refused block.
        return len;
    }
    // Checked ahead of the hold-back and the counters, so the first block is tested too and a
    // refused one enters no statistics.
    if (const QString refusal = _imageLimitRefusal(len); !refusal.isEmpty()) {
        if (done)
            done();
        _onDownloadError(refusal);
        return 0;
    }
    // While _firstBlock is unset the block is handed to holdBack and skips everything below: it is
    // not counted or sampled and triggers no sync.
    if (!_firstBlock)
        return _deviceSink->holdBack(buf, len, done);

    _countBlock(len);
    const size_t result = _deviceSink->write(buf, len, std::move(done));
    // This and the following steps run even when the write returned 0; the result is only passed
    // on at the end.
    _sampleWriteThroughput(result);
    _syncPeriodically();
    _fileOps->PollAsyncCompletions();
    _recoverFromLowMemory();
    _reportBottleneck();
    return result;
}

// Tests where the block would end before it is written; an empty string lets it through. Without a
// held first block the start counts as 0, otherwise as the current device position.
QString DownloadThread::_imageLimitRefusal(size_t len) const
{
    // The image's blocks are written one after another from the device's start, the
    // last one padded to whole sectors.
    const qint64 end = (_firstBlock ? static_cast<qint64>(_fileOps->Tell()) : 0) + static_cast<qint64>(len);
    const qint64 extract = _extractTotal.load(std::memory_order_acquire);
    // Rounding up to 512 leaves room for the padding: with 1000 bytes announced the limit is 1024,
    // so a block ending at 1024 passes and one ending at 1536 is refused. A total of 0 or less
    // switches the test off.
    if (extract > 0 && end > (extract + 511) / 512 * 512) {
        // Written whole, an archive whose first entry is not the image runs past the
        // image's size: the entry is the cause the user can act on.
        if (const QString cause = _hashMismatchCause(); !cause.isEmpty())
            return cause;
        return tr("The image is larger than the catalogue announced: more than %1 bytes once decompressed. The "
                  "write was stopped.")
            .arg(extract);
    }
    // 0 stands for no expected disk and skips the test. This limit is exact, with no rounding to
    // sectors.
    const qint64 device = _expectedDisk ? static_cast<qint64>(_expectedDisk->size) : 0;
    if (device > 0 && end > device)
        return tr("The image does not fit on the storage device: it is larger than the device's %1 bytes. The write "
                  "was stopped.")
            .arg(device);
    return QString();
}

void DownloadThread::_countBlock(size_t len)
{
    _writeCount.fetch_add(1);
    _totalWriteBytes.fetch_add(len);
    // atomicMin can only lower the value, so _minWriteSize has to start above the block sizes; a
    // start of 0 would stay 0.
    atomicMin(_minWriteSize, static_cast<quint32>(len));
    atomicMax(_maxWriteSize, static_cast<quint32>(len));
}

// Measures from the end of one write to the end of the next, so the interval also holds the wait
// for the block and a sync done in between.
void DownloadThread::_sampleWriteThroughput(size_t written)
{
    const qint64 sinceLastWrite = _lastWriteTimer.elapsed();
    // An interval of 0 ms would divide by zero; such a block is left out of the averages.
    if (written != 0 && sinceLastWrite > 0) {
        // KiB per second in 64-bit arithmetic: 1048576 bytes in 20 ms give 1048576000 / 20480 =
        // 51200.
        const auto kbps = static_cast<quint32>(quint64(written) * 1000 / (quint64(sinceLastWrite) * 1024));
        // Samples within the window opened by a successful sync go to the "after" sums. The
        // "before" sums take the rest, including those between two syncs.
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
}

// Bounds the unflushed data when the device is written through the page cache.
void DownloadThread::_syncPeriodically()
{
    using olvn_obrel::FileError;
    // Direct I/O bypasses the page cache, so there is no backlog to bound.
    if (!debugPeriodicSync || _fileOps->IsDirectIOEnabled())
        return;
    const qint64 written = _bytesWritten.load(std::memory_order_acquire);
    const qint64 sinceSync = written - _bytesAtLastSync;
    const qint64 syncAge = _lastSyncTimer.elapsed();
    // Either enough bytes or enough time triggers the sync, but time alone does not when nothing
    // new was written. A cancelled write is not held up by one.
    if (!(sinceSync >= _syncConfig.syncIntervalBytes || (syncAge >= _syncConfig.syncIntervalMs && sinceSync > 0))
        || _cancelled.load(std::memory_order_acquire))
        return;

    qDebug() << "Performing periodic sync at" << written << "bytes written" << "(" << sinceSync
             << "bytes since last sync," << syncAge << "ms elapsed)" << "on" << "Linux";
    QElapsedTimer syncTimer;
    syncTimer.start();
    // A failed sync is counted, timed and reported, but does not stop the write from here.
    if (_fileOps->Flush() != FileError::Success) {
        const qint64 ms = syncTimer.elapsed();
        _totalSyncMs.fetch_add(static_cast<quint64>(ms));
        _syncCount.fetch_add(1);
        emit eventPeriodicSync(static_cast<uint>(ms), false, static_cast<quint64>(written));
        qDebug() << "Warning: Flush() failed during periodic sync";
        return;
    }
    const bool synced = _fileOps->ForceSync() == FileError::Success;
    const qint64 ms = syncTimer.elapsed();
    _totalSyncMs.fetch_add(static_cast<quint64>(ms));
    _syncCount.fetch_add(1);
    emit eventPeriodicSync(static_cast<uint>(ms), synced, static_cast<quint64>(written));
    if (!synced) {
        qDebug() << "Warning: ForceSync() failed during periodic sync";
        return;
    }
    // Reached only when both Flush and ForceSync succeeded. After a failure the marks below stay
    // put, so the condition still holds and the next block tries again.
    _afterSyncWindow = 5;
    // Takes the count read before the sync, so bytes that complete during it belong to the next
    // interval.
    _bytesAtLastSync = written;
    _lastSyncTimer.restart();
    qDebug() << "Periodic sync completed successfully in" << ms << "ms";
}

void DownloadThread::_recoverFromLowMemory()
{
    // The first call only starts the timer, whose elapsed time means nothing before that; the
    // first look at memory comes at least two seconds later.
    if (!_memoryCheckStarted) {
        _memoryCheckTimer.start();
        _memoryCheckStarted = true;
        return;
    }
    if (_memoryCheckTimer.elapsed() < 2000)
        return;
    _memoryCheckTimer.restart();
    const int depth = _fileOps->GetAsyncQueueDepth();
    // Queues of 8 or fewer are left alone. If each request is followed exactly, a depth of 64 goes
    // to 32, 16 and 8 in steps at least two seconds apart.
    if (!_fileOps->IsAsyncIOSupported() || depth <= 8)
        return;
    const qint64 available = SystemMemoryManager::instance().getAvailableMemoryMB();
    if (available <= 255) {
        qDebug() << "DownloadThread: Memory critically low (" << available
                 << "MB) - requesting queue depth reduction for recovery";
        _fileOps->ReduceQueueDepthForRecovery(depth / 2);
    }
}

// Storage is the bottleneck while the device queue stays three quarters full; a
// new state is reported only once it has held for 500 ms.
void DownloadThread::_reportBottleneck()
{
    // Integer arithmetic sets the threshold: a depth of 32 needs 25 pending writes, a depth of 2
    // needs both. At depth 1 it would be 0 and a single pending write would count as full, hence
    // the minimum of 2.
    const int depth = _fileOps->GetAsyncQueueDepth();
    const BottleneckState observed =
        (_fileOps->IsAsyncIOSupported() && depth >= 2 && _fileOps->GetPendingWriteCount() > depth * 3 / 4)
            ? BottleneckState::Storage
            : BottleneckState::None;

    BottleneckPacing &pacing = bottleneckPacing();
    uint throughputKBps = 0;
    const qint64 writtenNow = _bytesWritten.load(std::memory_order_acquire);
    if (!pacing.throughputTimer.isValid()) {
        pacing.throughputTimer.start();
        pacing.bytesAtSample = writtenNow;
    } else if (const qint64 ms = pacing.throughputTimer.elapsed(); ms >= 500) {
        // The sample can be higher than this worker's count when an earlier worker took it; the
        // unsigned difference would then wrap to a huge rate.
        if (writtenNow > pacing.bytesAtSample)
            throughputKBps = static_cast<uint>(quint64(writtenNow - pacing.bytesAtSample) * 1000 / (quint64(ms) * 1024));
        pacing.bytesAtSample = writtenNow;
        pacing.throughputTimer.restart();
    }

    if (observed == _bottleneckState) {
        // Restarted whenever the observation agrees with the reported state, so the timer shows
        // how long it has differed without a break. One agreeing block starts the 500 ms anew.
        _bottleneckTimer.restart();
        if (!pacing.reemitTimer.isValid()) {
            pacing.reemitTimer.start();
        } else if (pacing.reemitTimer.elapsed() >= 500) {
            // An unchanged state is repeated at most every 500 ms, which keeps the throughput
            // figure current for listeners.
            pacing.reemitTimer.restart();
            emit bottleneckStateChanged(_bottleneckState, throughputKBps);
        }
    } else if (_bottleneckTimer.elapsed() >= 500) {
        _bottleneckState = observed;
        _bottleneckTimer.restart();
        emit bottleneckStateChanged(observed, throughputKBps);
    }
}

// Reports nothing when no block was counted, which also protects the average from a division by
// zero.
void DownloadThread::_emitWriteTimingStats()
{
    const quint32 writes = _writeCount.load();
    if (writes == 0)
        return;
    emit eventWriteTimingBreakdown(writes, _totalSyscallMs.load(), _totalPreHashWaitMs.load(),
                                   _totalPostHashWaitMs.load(), _totalSyncMs.load(), _syncCount.load());
    const quint64 totalBytes = _totalWriteBytes.load();
    // Whole KiB, rounded down: 10485760 bytes in 4 writes average 2621440 bytes, reported as 2560.
    const quint32 avgKB = static_cast<quint32>(totalBytes / writes) / 1024;
    emit eventWriteSizeDistribution(_minWriteSize.load() / 1024, _maxWriteSize.load() / 1024, avgKB, totalBytes,
                                    writes);
    const quint32 before = _throughputBeforeSyncSamples.load();
    const quint32 after = _throughputAfterSyncSamples.load();
    // The comparison needs samples on both sides; a write without a successful sync has no "after"
    // average to divide.
    if (before != 0 && after != 0)
        emit eventWriteAfterSyncImpact(static_cast<uint>(_throughputBeforeSyncSum.load() / before),
                                       static_cast<uint>(_throughputAfterSyncSum.load() / after), before + after);
    qDebug() << "Write timing stats:" << "writes=" << writes << "syscall=" << _totalSyscallMs.load() << "ms"
             << "preHashWait=" << _totalPreHashWaitMs.load() << "ms" << "postHashWait="
             << _totalPostHashWaitMs.load() << "ms" << "sync=" << _totalSyncMs.load() << "ms"
             << "syncCount=" << _syncCount.load() << "avgSize=" << avgKB << "KB";
}
