// The end of a write: drain, hash check, sync, read-back, the held-back first
// block, final sync, and the one report of the outcome.
#include "downloadthread.h"

#include "aligned_transfer.h"
#include "blockhasher.h"
#include "platformquirks.h"

#include <QDebug>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// Brings a finished image write to one outcome: pending writes are drained, the image hash is
// compared with the expected one, the data is synced and read back, and only then does the
// held-back first block reach the device, alone or through the customisation. All steps share the
// open _fileOps, and _writeHash serves both the check of the source and the read-back. _firstBlock
// decides where the read-back starts and who writes the start of the device, and whoever writes it
// frees and nulls it. A failing step reports its error and the files are closed; a cancel closes
// them without a message.
void DownloadThread::_writeComplete()
{
    using olvn_obrel::FileError;

    // With a queue depth below 2 the drain and its statistics are left out.
    if (_fileOps && _fileOps->IsAsyncIOSupported() && _fileOps->GetAsyncQueueDepth() >= 2) {
        QElapsedTimer drainTimer;
        drainTimer.start();
        // Taken before the wait, because the wait is what brings this number down; the log and the
        // events below report it.
        const int pending = _fileOps->GetPendingWriteCount();
        const FileError e = _fileOps->WaitForPendingWrites();
        qDebug() << "Async I/O drain:" << pending << "pending writes completed in" << drainTimer.elapsed() << "ms";
        emit eventAsyncIOConfig(debugAsyncIO, _fileOps->IsAsyncIOSupported(), _fileOps->GetAsyncQueueDepth(),
                                static_cast<uint>(pending));
        unsigned elapsedMs = 0, completed = 0, minLatency = 0, maxLatency = 0, avgLatency = 0;
        _fileOps->GetAsyncIOStats(elapsedMs, completed, minLatency, maxLatency, avgLatency);
        qDebug() << "Async I/O timing: wall-clock" << elapsedMs << "ms," << completed
                 << "writes, latency (us): min" << minLatency << "max" << maxLatency << "avg" << avgLatency;
        emit eventAsyncIOTiming(elapsedMs, static_cast<quint64>(_bytesWritten.load()), completed);
        // Reported whatever the drain returned: a fallback that recovered still gets its event,
        // and the function goes on if the result is Success.
        if (_fileOps->IsInSyncFallbackMode()) {
            qDebug() << "Note: Operation completed after falling back to synchronous I/O";
            emit eventDeviceIOTimeout(static_cast<uint>(pending),
                                      QStringLiteral("Async stall recovered: %1 writes replayed synchronously")
                                          .arg(pending));
        }
        // Timeout and the other errors end the write here, each with its own message. Cancelled
        // passes both branches without a message and is left to the test of _cancelled below.
        if (e != FileError::Success) {
            qDebug() << "Async I/O error during drain:" << static_cast<int>(e);
            if (e == FileError::Timeout) {
                emit eventDeviceIOTimeout(
                    static_cast<uint>(pending),
                    QStringLiteral("Timeout waiting for %1 async writes; sync fallback also failed").arg(pending));
                _emitErrorOnce(tr("The storage device is not responding. This may indicate:\n• The device was "
                                  "disconnected\n• The device has failed\n• A driver or system issue\n\nPlease "
                                  "disconnect and reconnect the device, then try again."));
                _closeFiles();
                return;
            }
            if (e != FileError::Cancelled) {
                _emitErrorOnce(tr("Error writing to storage device.\n\nSome writes failed to complete. This could be "
                                  "caused by:\n• Storage device disconnected during write\n• Device is full or "
                                  "write-protected\n• Hardware failure\n\nPlease check the device and try again."));
                _closeFiles();
                return;
            }
        }
    }

    _emitWriteTimingStats();

    // The hashing is ended before the files are closed, but its result is not compared, so a
    // partly written image is not reported as corrupt.
    if (_cancelled.load(std::memory_order_acquire)) {
        _finishHashing();
        _closeFiles();
        return;
    }

    // Has to come before result(): the digest is complete only when the last queued block has been
    // hashed.
    if (const qint64 waited = _finishHashing(); waited > 0)
        qDebug() << "Final hash wait:" << waited << "ms";
    const QByteArray hex = _writeHash.result().toHex();
    qDebug() << "Hash of uncompressed image:" << hex;

    // Catalogue hashes come in either case; only the digits have to match.
    if (!_expectedHash.isEmpty() && _expectedHash.toLower() != hex) {
        qDebug() << "Mismatch with expected hash:" << _expectedHash;
        // Cancelled before the error goes out, so that bytes with the wrong hash are not finished
        // as the cache file of the expected image.
        _cancelCacheFile();
        _discardCorruptSource();
        QString message = _hashMismatchCause();
        if (!message.isEmpty())
            qDebug() << "Known cause of the mismatch:" << message;
        // The cached-image worker reads a cache file by its plain path.
        else if (!_url.contains("://") && _url.endsWith(".cache"))
            message = tr("Cached file is corrupt. SHA256 hash does not match expected value.<br>The cache file will "
                         "be removed and the download will restart.");
        else if (_url.startsWith("file://"))
            message = tr("Local file is corrupt or has incorrect SHA256 hash.<br>Expected: %1<br>Actual: %2")
                          .arg(QString::fromLatin1(_expectedHash), QString::fromLatin1(hex));
        else
            message = tr("Download appears to be corrupt. SHA256 hash does not match.<br>Expected: %1<br>Actual: "
                         "%2<br>Please check your network connection and try again.")
                          .arg(QString::fromLatin1(_expectedHash), QString::fromLatin1(hex));
        DownloadThread::_onDownloadError(message);
        _closeFiles();
        return;
    }

    // Done only after the hashes matched. The result is not used: a cache file that cannot be
    // finished does not fail the write.
    if (!_expectedHash.isEmpty())
        _finishCacheFile(hex);

    // Returns void, so a caller can report, close the files and leave in a single return
    // statement.
    const auto failWith = [this](FileError e, const QString &operation) {
        _onDownloadError(_fileErrorToString(e, operation));
        _closeFiles();
    };

    // Flush and sync stand before the read-back, so that _verify() reads data that has already
    // been pushed out. A held first block is not part of it yet.
    emit finalSyncStarting();
    if (FileError e = _fileOps->Flush(); e != FileError::Success)
        return failWith(e, tr("flush"));
    if (FileError e = _fileOps->ForceSync(); e != FileError::Success)
        return failWith(e, tr("sync"));

    qDebug() << "Write done in" << _transferTimer.elapsed() / 1000 << "seconds";

    // _verify() has already reported its error, so only the files are left to close.
    if (_verifyEnabled && !_verify()) {
        _closeFiles();
        return;
    }
    // A cancel during the read-back ends the write as cancelled: an unverified
    // device must not be finished, let alone reported as written.
    if (_cancelled.load(std::memory_order_acquire)) {
        _closeFiles();
        return;
    }

    emit finalizing();

    qDebug() << "Checking customization: config=" << (!_config.isEmpty() ? "true" : "false")
             << "cmdline=" << (!_cmdline.isEmpty() ? "true" : "false")
             << "firstrun=" << (!_firstrun.isEmpty() ? "true" : "false")
             << "cloudinit=" << (!_cloudinit.isEmpty() ? "true" : "false") << "initFormat=" << _initFormat
             << "isEmpty=" << (_initFormat.isEmpty() ? "true" : "false");

    // The customisation writes the held-back first block itself, through its
    // block cache, and reads it back when verification is on.
    if ((!_config.isEmpty() || !_cmdline.isEmpty() || !_firstrun.isEmpty() || !_cloudinit.isEmpty())
        && !_initFormat.isEmpty() && !_customizeImage()) {
        _closeFiles();
        return;
    }

    // Still set only when no customisation ran, since that one frees the block and nulls the
    // pointer. On false, _writeFirstBlock() has reported the error and closed the files.
    if (_firstBlock) {
        qDebug() << "Writing first block (which we skipped at first)";
        if (!_writeFirstBlock())
            return;
    }

    // A second flush and sync, for what was written after the first one: the first block or the
    // customised files. The event carries the time spent on failure as well.
    QElapsedTimer finalSync;
    finalSync.start();
    if (FileError e = _fileOps->Flush(); e != FileError::Success) {
        emit eventFinalSync(static_cast<uint>(finalSync.elapsed()), false);
        return failWith(e, tr("final flush"));
    }
    if (FileError e = _fileOps->ForceSync(); e != FileError::Success) {
        emit eventFinalSync(static_cast<uint>(finalSync.elapsed()), false);
        return failWith(e, tr("final sync"));
    }
    emit eventFinalSync(static_cast<uint>(finalSync.elapsed()), true);

    // Closed before success is reported and before the eject, which needs the device released.
    _closeFiles();
    QThread::sleep(1);
    if (!_emitSuccessOnce())
        return;

    if (_ejectEnabled)
        PlatformQuirks::ejectDisk(PlatformQuirks::getEjectDevicePath(QString::fromUtf8(_filename)));
}

// Writes the held block at offset 0, flushes it and, with verification on, compares it on the
// device. Each way out frees the block. On false the error is reported and the files are closed;
// on true they stay open for the final sync.
bool DownloadThread::_writeFirstBlock()
{
    using olvn_obrel::FileError;
    const auto releaseBlock = [this] {
        std::free(_firstBlock);
        _firstBlock = nullptr;
    };

    // The image write or the read-back left the position further on, so it has to go back to the
    // start.
    _fileOps->Seek(0);
    FileError e = _fileOps->WriteSequential(reinterpret_cast<const uint8_t *>(_firstBlock), _firstBlockSize);
    // Flushed only after a successful write, so that e keeps the first error.
    if (e == FileError::Success)
        e = _fileOps->Flush();
    if (e != FileError::Success) {
        releaseBlock();
        _onDownloadError(_fileErrorToString(e, tr("writing partition table")));
        _closeFiles();
        return false;
    }

    // The first block holds the partition table: the read-back above never saw it
    // on the device, so it is compared here, once it is really there.
    if (_verifyEnabled && !_deviceStartMatches(_firstBlock, _firstBlockSize)) {
        // Freed only now, because the comparison still read from it.
        releaseBlock();
        DownloadThread::_onDownloadError(
            tr("Verifying write failed. Contents of SD card is different from what was written to it."));
        _closeFiles();
        return false;
    }

    _bytesWritten.fetch_add(static_cast<qint64>(_firstBlockSize));
    releaseBlock();
    return true;
}

// Reads the first size bytes of the device and compares them with expected. A failed allocation, a
// read error, an early end and a difference all give false, without a report: that is left to the
// caller. The file position is moved.
bool DownloadThread::_deviceStartMatches(const char *expected, size_t size)
{
    using olvn_obrel::FileError;

    olvn_obrel::AlignedBuffer readBack(size, 4096);
    if (readBack.isNull())
        return false;
    _fileOps->PrepareForSequentialRead(0, size);
    FileError e = _fileOps->Seek(0);
    size_t total = 0;
    // A read may return less than asked for: with a size of 1 MiB and reads of 512 KiB the loop
    // runs twice, the second time filling the upper half.
    while (e == FileError::Success && total < size) {
        size_t got = 0;
        e = _fileOps->ReadSequential(readBack.data() + total, size - total, got);
        // Without this an empty read would leave total unchanged and the loop would not end.
        if (e == FileError::Success && got == 0)
            e = FileError::ReadError;
        total += got;
    }
    return e == FileError::Success && memcmp(readBack.data(), expected, size) == 0;
}

// Hashes the device contents and compares the digest with _writeHash, which must be complete by
// now. False means the error has been reported. True also comes back after a cancel, so the caller
// has to test _cancelled itself.
bool DownloadThread::_verify()
{
    using olvn_obrel::FileError;

    _verifyNow.store(0, std::memory_order_release);
    // The position after the write serves as the image length, so nothing may seek between the
    // last write and this call.
    _verifyTotal.store(static_cast<qint64>(_fileOps->Tell()), std::memory_order_release);
    const qint64 total = _verifyTotal.load();
    _verifyBytesAtLastSample = 0;
    _verifyThroughputTimer.start();

    // The next block is read while the ones before it are hashed.
    const size_t size = SystemMemoryManager::instance().getAdaptiveVerifyBufferSize(total);
    std::vector<olvn_obrel::AlignedBuffer> buffers;
    for (quint64 i = 0; i < SystemMemoryManager::VerifyReadAheadBlocks; ++i) {
        buffers.emplace_back(size, 4096);
        if (buffers.back().isNull()) {
            DownloadThread::_onDownloadError(tr("Error reading from storage.<br>SD card may be broken."));
            return false;
        }
    }
    QElapsedTimer timer;
    timer.start();
    qDebug() << "Post-write verification using" << size / 1024 << "KB buffer for" << total / (1024 * 1024)
             << "MB image";

    _fileOps->PrepareForSequentialRead(0, static_cast<uint64_t>(total));
    // The device lacks this block, so it is hashed from memory, before the hasher starts, because
    // the digest depends on the order. With a 1 MiB block and a 10 MiB image, counting starts at 1
    // MiB and 9 MiB are read.
    if (_firstBlock) {
        _verifyHash.addData(_firstBlock, _firstBlockSize);
        _fileOps->Seek(_firstBlockSize);
        _verifyNow.fetch_add(static_cast<qint64>(_firstBlockSize));
    } else {
        _fileOps->Seek(0);
    }

    // Declared after the buffers: it ends, and lets go of them, first.
    BlockHasher hasher(_verifyHash, buffers.size());
    hasher.start();
    size_t next = 0;
    while (_verifyEnabled && _verifyNow.load() < total && !_cancelled.load(std::memory_order_acquire)) {
        // The buffer read into now was handed to the hasher `buffers.size()` blocks ago.
        hasher.waitUntilPendingAtMost(buffers.size() - 1);
        // The buffers are used in turn: with three of them the indexes run 0, 1, 2, 0, and at most
        // two blocks may still be waiting when the next one is filled.
        uint8_t *buffer = buffers[next].data();
        next = (next + 1) % buffers.size();
        // Shortens the last read: a total of 10 MiB with 4 MiB buffers gives reads of 4, 4 and 2
        // MiB if each is filled.
        const size_t n = static_cast<size_t>(std::min<qint64>(static_cast<qint64>(size), total - _verifyNow.load()));
        size_t got = 0;
        const FileError e = _fileOps->ReadSequential(buffer, n, got);
        // A read that returns nothing before the end would loop for ever.
        if (e != FileError::Success || got == 0) {
            DownloadThread::_onDownloadError(tr("Error reading from storage.<br>SD card may be broken."));
            return false;
        }
        hasher.add(reinterpret_cast<const char *>(buffer), got, {});
        // fetch_add returns the old value, so got is added once more to obtain the new one.
        const qint64 now = _verifyNow.fetch_add(static_cast<qint64>(got)) + static_cast<qint64>(got);
        // Sampled at most every 500 ms. 52428800 bytes in 500 ms give 52428800 * 1000 / (500 *
        // 1024) = 102400 KB/s; the product is formed in 64 bits because it exceeds 32.
        if (const qint64 ms = _verifyThroughputTimer.elapsed(); ms >= 500) {
            const uint kbps = now > _verifyBytesAtLastSample
                                  ? static_cast<uint>(quint64(now - _verifyBytesAtLastSample) * 1000
                                                      / (quint64(ms) * 1024))
                                  : 0;
            _verifyBytesAtLastSample = now;
            _verifyThroughputTimer.restart();
            emit bottleneckStateChanged(BottleneckState::Verifying, kbps);
        }
        _onVerifyProgress();
    }
    // Waits for the blocks still queued; only then is the digest complete and may the buffers be
    // freed.
    hasher.finish();
    buffers.clear();

    const QByteArray writeHex = _writeHash.result().toHex();
    const QByteArray verifyHex = _verifyHash.result().toHex();
    qDebug() << "Verify hash:" << verifyHex << "Verify done in" << timer.elapsed() / 1000.0 << "seconds";
    const uint ms = static_cast<uint>(timer.elapsed());
    // A loop stopped by a cancel or by switching verification off leaves a partial digest, which
    // would differ without meaning a bad device.
    if (_verifyHash.result() != _writeHash.result() && _verifyEnabled && !_cancelled.load(std::memory_order_acquire)) {
        emit eventVerify(ms, false, writeHex, verifyHex);
        DownloadThread::_onDownloadError(
            tr("Verifying write failed. Contents of SD card is different from what was written to it."));
        return false;
    }
    emit eventVerify(ms, true, writeHex, verifyHex);
    return true;
}
