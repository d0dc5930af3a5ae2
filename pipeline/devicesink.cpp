/*
 * Sends the blocks of an image to the device and to the hashing stage. holdBack() hashes the first
 * block on the calling thread and keeps a copy; write() then picks one of three paths for each
 * later block: queued without a copy, queued from a copy, or written synchronously with a wait for
 * the hash. In the queued paths a BlockRelease shared by the two callbacks decides when the buffer
 * goes back. Counters, timings and the hash state live in the owning DownloadThread, which must
 * outlive the sink. holdBack() has to come before write(), since the digest depends on order.
 */
#include "devicesink.h"

#include <QDebug>
#include <QElapsedTimer>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Room for this many blocks waiting to be hashed. A write-ring producer never
// gets that far ahead (its slots are fewer); it bounds the copies of callers
// that hand in blocks without a `done`.
constexpr size_t HashBacklogBlocks = 8;

// Returns null on failure; the memory is given back with std::free. A size of 0 becomes 1, because
// posix_memalign may yield a null pointer for 0, which callers would take for a failure.
void *allocateAligned(size_t size)
{
    void *p = nullptr;
    if (posix_memalign(&p, 4096, size ? size : 1) != 0)
        return nullptr;
    return p;
}

// A block's buffer goes back once both its write and its hash are done with it.
// The device queue and the hashing stage each finish one block before they
// start the next, in submission order, so buffers also come back in that order.
class BlockRelease
{
public:
    explicit BlockRelease(std::function<void()> release)
        : _release(std::move(release))
    {
    }
    void arrive()
    {
        // fetch_sub returns the value before the decrement: the first arrival reads 2 and leaves,
        // the second reads 1 and runs the release. acq_rel makes the first side's work visible to
        // the second before the buffer is reused or freed.
        if (_pending.fetch_sub(1, std::memory_order_acq_rel) == 1 && _release)
            _release();
    }

private:
    std::atomic<int> _pending{2};
    std::function<void()> _release;
};

} // namespace

DownloadThread::DeviceSink::DeviceSink(DownloadThread &owner)
    : _owner(owner)
    , _hasher([&owner](const char *data, size_t length) { owner._hashData(data, length); }, HashBacklogBlocks)
{
}

DownloadThread::DeviceSink::~DeviceSink()
{
    finishHashing();
}

size_t DownloadThread::DeviceSink::holdBack(const char *buf, size_t len, const std::function<void()> &done,
                                            size_t padding)
{
    const auto runDone = [&done] {
        if (done)
            done();
    };
    // Hashed directly, before any block reaches the hashing stage, so the digest starts with these
    // bytes. padding must not exceed len, or the unsigned difference wraps.
    _owner._hashData(buf, len - padding);
    _owner._firstBlock = static_cast<char *>(allocateAligned(len));
    if (!_owner._firstBlock) {
        runDone();
        return 0;
    }
    memcpy(_owner._firstBlock, buf, len);
    _owner._firstBlockSize = len;
    qDebug() << "_writeFile: captured first block (" << len << ") and advanced file offset via seek";
    runDone();
    return _owner._fileOps->Seek(len) == olvn_obrel::FileError::Success ? len : 0;
}

size_t DownloadThread::DeviceSink::write(const char *buf, size_t len, std::function<void()> done, size_t padding)
{
    // For len 4096 and padding 96, all 4096 bytes are written and 4000 are hashed.
    const size_t hashed = len - padding;
    if (!queued())
        return writeAndWaitForHash(buf, len, hashed, done);
    if (done)
        return queueZeroCopy(buf, len, hashed, std::move(done));
    return queueCopy(buf, len, hashed);
}

qint64 DownloadThread::DeviceSink::finishHashing()
{
    // hash() sets the flag with its first block, so when no block was handed over, or on a second
    // call, there is nothing to wait for.
    if (!_owner._hashInFlight)
        return 0;
    const qint64 waited = _hasher.finish();
    _owner._hashInFlight = false;
    return waited;
}

bool DownloadThread::DeviceSink::queued() const
{
    // Checked anew for each block. A queue depth below 2 takes the synchronous path, even when the
    // device supports asynchronous writes.
    const olvn_obrel::FileOperations &device = *_owner._fileOps;
    return _owner.debugAsyncIO && device.IsAsyncIOSupported() && device.GetAsyncQueueDepth() >= 2;
}

void DownloadThread::DeviceSink::hash(const char *buf, size_t len, Release hashed)
{
    // The stage starts with the first block that needs it; a write that ends after holdBack()
    // creates no hashing thread.
    if (!_owner._hashInFlight) {
        _owner._hashFuture = _hasher.start();
        _owner._hashInFlight = true;
    }
    const qint64 waited = _hasher.add(buf, len, std::move(hashed));
    _owner._totalPreHashWaitMs.fetch_add(static_cast<quint64>(waited));
    if (waited > 10)
        qDebug() << "Hash pipeline stall: waited" << waited << "ms for previous hash";
}

size_t DownloadThread::DeviceSink::queueZeroCopy(const char *buf, size_t len, size_t hashed,
                                                 std::function<void()> done)
{
    using olvn_obrel::FileError;
    // Both callbacks share ownership, so the BlockRelease lives until the later one has run,
    // whichever that is.
    const auto release = std::make_shared<BlockRelease>(std::move(done));
    hash(buf, hashed, [release] { release->arrive(); });

    QElapsedTimer timer;
    timer.start();
    // Read at submission, so the completion reports progress against the size known then.
    const qint64 imageSize = _owner._extractTotal.load(std::memory_order_acquire);
    const FileError e = _owner._fileOps->AsyncWriteSequential(
        reinterpret_cast<const uint8_t *>(buf), len, [this, release, len, imageSize](FileError error, size_t written) {
            if (error == FileError::Success)
                countWritten(written, imageSize);
            // Arrives after an error as well; otherwise the buffer would never come back to the
            // producer.
            release->arrive();
            if (error != FileError::Success)
                qDebug() << "Async write (zero-copy): error" << static_cast<int>(error) << "expected" << len
                         << "wrote" << written;
        });
    size_t result = len;
    // The completion has run either way when the submission is refused.
    if (e != FileError::Success) {
        // A refusal means the queue latched an error, timed out or was
        // cancelled; writing on synchronously would only bury that failure
        // under the rest of the image.
        qDebug() << "Async write queue refused the block with error" << static_cast<int>(e);
        // The error code is kept even on a cancel, but result then stays len, so a cancelled write
        // is not reported as a failed one.
        _owner._lastRefusal.store(static_cast<int>(e));
        if (!_owner._cancelled.load(std::memory_order_acquire))
            result = 0;
    }
    _owner._totalSyscallMs.fetch_add(static_cast<quint64>(timer.elapsed()));
    return result;
}

size_t DownloadThread::DeviceSink::queueCopy(const char *buf, size_t len, size_t hashed)
{
    using olvn_obrel::FileError;
    // Started before the copy, so the time added below also covers the allocation, the memcpy and
    // any wait for room in the hashing stage.
    QElapsedTimer timer;
    timer.start();
    void *copy = allocateAligned(len);
    if (!copy) {
        qDebug() << "Async buffer allocation failed, falling back to sync";
        // There is no callback to pass on, since write() comes here only for blocks without a
        // `done`.
        return writeAndWaitForHash(buf, len, hashed, {});
    }
    memcpy(copy, buf, len);
    const auto release = std::make_shared<BlockRelease>([copy] { std::free(copy); });
    const char *block = static_cast<const char *>(copy);
    hash(block, hashed, [release] { release->arrive(); });

    const qint64 imageSize = _owner._extractTotal.load(std::memory_order_acquire);
    const FileError e = _owner._fileOps->AsyncWriteSequential(
        static_cast<const uint8_t *>(copy), len, [this, release, len, imageSize](FileError error, size_t written) {
            if (error != FileError::Success)
                qDebug() << "Async write callback: error" << static_cast<int>(error) << "expected" << len
                         << "wrote" << written;
            else
                countWritten(written, imageSize);
            release->arrive();
        });
    size_t result = len;
    if (e != FileError::Success) {
        qDebug() << "Async write queue failed with error" << static_cast<int>(e);
        _owner._lastRefusal.store(static_cast<int>(e));
        result = 0;
    }
    _owner._totalSyscallMs.fetch_add(static_cast<quint64>(timer.elapsed()));
    return result;
}

size_t DownloadThread::DeviceSink::writeAndWaitForHash(const char *buf, size_t len, size_t hashed,
                                                       const std::function<void()> &done)
{
    // Queued before the write, so hashing overlaps with the synchronous write on this thread. The
    // stage skips an empty callable.
    hash(buf, hashed, {});
    QElapsedTimer timer;
    timer.start();
    const bool written = writeNow(buf, len);
    if (done)
        done();
    _owner._totalSyscallMs.fetch_add(static_cast<quint64>(timer.elapsed()));
    // The caller may reuse the buffer once this returns.
    _owner._totalPostHashWaitMs.fetch_add(static_cast<quint64>(_hasher.waitUntilPendingAtMost(0)));
    return written ? len : 0;
}

bool DownloadThread::DeviceSink::writeNow(const char *buf, size_t len)
{
    const olvn_obrel::FileError e = _owner._fileOps->WriteSequential(reinterpret_cast<const uint8_t *>(buf), len);
    if (e != olvn_obrel::FileError::Success) {
        qDebug() << "Write error: FileOperations write failed with error code" << static_cast<int>(e)
                 << "while writing len:" << len;
        return false;
    }
    _owner._bytesWritten.fetch_add(static_cast<qint64>(len));
    return true;
}

void DownloadThread::DeviceSink::countWritten(size_t written, qint64 imageSize)
{
    // fetch_add returns the old total, so written is added once more for the signal: 8192 before
    // plus 4096 now reports 12288.
    const qint64 total = _owner._bytesWritten.fetch_add(static_cast<qint64>(written)) + qint64(written);
    emit _owner.asyncWriteProgress(static_cast<quint64>(total), static_cast<quint64>(imageSize));
}
