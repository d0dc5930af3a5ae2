#pragma once

#include "acceleratedcryptographichash.h"
#include "diskidentity.h"
#include "downloadresponseguard.h"
#include "file_operations.h"
#include "systemmemorymanager.h"
#include "transferratefloor.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFuture>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include <curl/curl.h>

class AsyncCacheWriter;
class DeviceWrapperFatPartition;

// One write of an image onto a device. Subclasses decide where the bytes come
// from; this base owns the device, the hashes, the held-back first block, the
// progress counters the orchestrator polls, and the end signals.
//
// A write ends in exactly one way: success() once, error() once, or a cancel
// that the worker noticed first, with neither signal.
class DownloadThread : public QThread
{
    Q_OBJECT

public:
    enum class BottleneckState { None = 0, Network = 1, Decompression = 2, Storage = 3, Verifying = 4 };
    Q_ENUM(BottleneckState)

    DownloadThread(const QByteArray &url, const QByteArray &filename, const QByteArray &expectedHash,
                   QObject *parent = nullptr);
    ~DownloadThread() override;

    virtual void cancelDownload();
    virtual bool isImage();

    void setCacheFile(const QString &path, qint64 totalSize);
    // The disk the user chose, set before start(): once the device is open and
    // before anything is written, the write ends unless the device is that disk.
    void setExpectedDisk(const olvn_obrel::DiskIdentity &identity) { _expectedDisk = identity; }

    // The size the catalogue announced for the download, set before start() when
    // known: a server that sends more, or less, or announces another size, ends the write.
    void setDownloadSize(qint64 bytes) { _responseGuard.setExpectedSize(bytes); }

    // The refusal of a source that is no secure download, as the writer gives it for
    // the first address and the download for a redirect to such an address.
    static QString refusedSourceText(const QString &shownUrl);

    // True once cancelDownload() was called (a failure sets _cancelled, not this).
    bool isCancelRequested() const { return _cancelRequested.load(std::memory_order_acquire); }

    // Progress counters, published with release stores or atomic adds, read with acquire.
    std::atomic<qint64> _dlTotal{0};
    std::atomic<qint64> _dlNow{0};
    std::atomic<qint64> _extractTotal{0};
    std::atomic<qint64> _verifyTotal{0};
    std::atomic<qint64> _verifyNow{0};
    std::atomic<qint64> _bytesWritten{0};

    // Set by the orchestrator before start().
    bool _verifyEnabled = false;

signals:
    void success();
    void error(QString msg);
    void cacheFileUpdated(QByteArray sha256);
    void cacheFileHashUpdated(QByteArray cacheFileHash, QByteArray imageHash);
    void finalizing();
    void preparationStatusUpdate(QString msg);
    void eventDriveUnmount(uint durationMs, bool success);
    void eventDriveUnmountVolumes(uint durationMs, bool success);
    void eventDriveDiskClean(uint durationMs, bool success);
    void eventDriveRescan(uint durationMs, bool success);
    void eventDriveOpen(uint durationMs, bool success, QString metadata);
    void eventDriveAuthorization(uint durationMs, bool success);
    void eventDriveMbrZeroing(uint durationMs, bool success, QString metadata);
    void eventDirectIOAttempt(bool attempted, bool succeeded, bool currentlyEnabled, int errorCode,
                              QString errorMessage);
    void eventCustomisation(uint durationMs, bool success, QString metadata);
    void finalSyncStarting();
    void eventFinalSync(uint durationMs, bool success);
    void eventVerify(uint durationMs, bool success, QByteArray writeHash, QByteArray verifyHash);
    void eventDecompressInit(uint durationMs, bool success);
    void eventPeriodicSync(uint durationMs, bool success, quint64 bytesWritten);
    void eventImageExtraction(uint durationMs, bool success);
    void eventPartitionTableWrite(uint durationMs, bool success);
    void eventFatPartitionSetup(uint durationMs, bool success);
    void eventDeviceClose(uint durationMs, bool success);
    void eventNetworkRetry(uint sleepMs, QString metadata);
    void eventNetworkConnectionStats(QString metadata);
    void eventDeviceIOTimeout(uint pendingWrites, QString metadata);
    void eventQueueDepthReduction(int oldDepth, int newDepth, int pendingWrites);
    void eventDrainAndHotSwap(uint durationMs, int pendingBefore, bool success);
    void syncFallbackActivated(QString reason);
    void requestWriteRestart(QString reason);
    void eventWriteTimingBreakdown(uint totalWriteOps, quint64 totalSyscallMs, quint64 totalPreHashWaitMs,
                                   quint64 totalPostHashWaitMs, quint64 totalSyncMs, uint syncCount);
    void eventWriteSizeDistribution(uint minSizeKB, uint maxSizeKB, uint avgSizeKB, quint64 totalBytes,
                                    uint writeCount);
    void eventWriteAfterSyncImpact(uint avgThroughputBeforeSyncKBps, uint avgThroughputAfterSyncKBps,
                                   uint sampleCount);
    void eventAsyncIOConfig(bool enabled, bool supported, int queueDepth, uint pendingAtEnd);
    void eventAsyncIOTiming(uint totalMs, quint64 bytesWritten, uint writeCount);
    void bottleneckStateChanged(DownloadThread::BottleneckState state, uint throughputKBps);
    void asyncWriteProgress(quint64 bytesWritten, quint64 totalBytes);

protected:
    void run() override;
    virtual void _onDownloadSuccess();
    virtual void _onDownloadError(const QString &msg);
    virtual void _onWriteError();
    virtual bool _verify();
    virtual void _onVerifyProgress();
    virtual size_t _writeData(const char *buf, size_t len);

    bool _openAndPrepareDevice();
    // The preparation of an image's device, run once the source has answered with a
    // good status and before its first byte goes on, so that a source that fails
    // first leaves the disk untouched. False when it failed (and was reported) or
    // was cancelled.
    bool _prepareDeviceOnce();
    // Whether the device is still the disk that was chosen, by its path before the
    // unmount and by the opened descriptor after the open; on a mismatch it has
    // reported the error and returns false.
    enum class IdentityCheck { BeforeUnmount, AfterOpen };
    bool _confirmDiskIdentity(IdentityCheck check);
    // Empty when the device is the disk that was chosen (or none was named), else what differs.
    std::string _diskIdentityMismatch(IdentityCheck check) const;
    // The user text for an unmount that failed with this DiskOperationResult.
    QString _unmountFailureMessage(int result, const QString &path) const;
    // True once the write was cancelled (or failed) while a step of the
    // preparation waited; the device, if open, is closed again.
    bool _preparationCancelled();
    // Reports and returns true when the image's known size exceeds `deviceSize`.
    bool _refuseTooSmallDevice(uint64_t deviceSize);
    QString _fileErrorToString(olvn_obrel::FileError error, const QString &operation) const;
    QString _writeErrorClassMessage(olvn_obrel::WriteErrorClass errorClass) const;
    // The last `padding` bytes of the block are the zeros that fill the image's
    // last sector: written, but not part of the image, so not hashed.
    size_t _writeFile(const char *buf, size_t len, std::function<void()> onComplete, size_t padding = 0);
    // Why a block of `len` bytes at the device's position would pass the extract size
    // or the device size given for the write; empty when it fits.
    QString _imageLimitRefusal(size_t len) const;
    // The block writer's stages after the device sink, in the order they run.
    void _countBlock(size_t len);
    void _sampleWriteThroughput(size_t written);
    void _syncPeriodically();
    void _recoverFromLowMemory();
    void _reportBottleneck();
    // Lets the hashing stage of the write finish and end; the milliseconds waited.
    qint64 _finishHashing();
    void _writeComplete();
    bool _writeFirstBlock();
    // Whether the device's first `size` bytes read back as `expected`, read from
    // the medium rather than the page cache.
    bool _deviceStartMatches(const char *expected, size_t size);
    // The first-boot customisation of the written image's boot partition; on
    // failure it has reported the error and returns false.
    bool _customizeImage();
    bool _createSecureBootFiles(DeviceWrapperFatPartition *fat);
    // Cache hooks of the completion: finish the cache file once the image hash
    // matched (giving the cache file's own hash, empty when it was not finished),
    // or drop the partial file.
    QByteArray _finishCacheFile(const QByteArray &imageHashHex);
    void _cancelCacheFile();
    // What the cache copy may hold in memory while this write runs, 0 when it
    // does not run; `limitCacheQueue` lowers that bound.
    quint64 _cacheQueueBytes() const;
    void _limitCacheQueue(quint64 maxBytes);
    // The download is the image byte for byte: the cache file's hash is the
    // image's, which the write checks anyway.
    void _cacheHoldsTheImage();
    // The image the write came from did not match its hash: a worker that read a
    // cache file removes it here, so the next write downloads again.
    virtual void _discardCorruptSource() {}
    // The image's hash against the expected one: the image's own bytes, or the
    // image with its last sector filled with zeros, as some catalogues publish it.
    bool _matchesExpectedHash(const QByteArray &imageHex, const QByteArray &paddedHex) const;
    // The zeros written after the image to fill its last sector.
    quint64 _paddingLength() const;
    // The image the write came from is not the one expected: the one report of it,
    // with the source's text.
    void _reportCorruptSource(const QByteArray &actualHex);
    // Why the written image cannot have matched its hash, where the worker knows
    // (not a damaged transfer); empty otherwise.
    virtual QString _hashMismatchCause() const { return {}; }
    void _emitWriteTimingStats();
    void _writeCache(const char *buf, size_t len);
    void _hashData(const char *buf, size_t len);
    void deleteDownloadedFile();
    // A worker with a decompressing thread waits for it here before the device
    // is closed, so the device is never closed under a thread still writing.
    virtual void _waitForDecompressingThread() {}
    // Every block is on the device: what decoding needed (the decoder, the rings)
    // goes now, before the syncs and the read-back, which need none of it.
    virtual void _releaseDecodingMemory() {}
    void _closeFiles();

    // The only ways the end of a write is reported: at most one of them emits, and
    // neither after a cancel the worker noticed.
    bool _emitSuccessOnce();
    bool _emitErrorOnce(const QString &msg);
    // Whether the write's end (success or error) has been reported.
    bool _endWasReported() const { return _endReported.load(std::memory_order_acquire); }

    static size_t _curl_write_callback(char *ptr, size_t size, size_t nmemb, void *userdata);
    static int _curl_xferinfo_callback(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                       curl_off_t ulnow);
    static size_t _curl_header_callback(char *buffer, size_t size, size_t nitems, void *userdata);

    CURL *_curl = nullptr;
    qint64 _resumeOffset = 0;
    qint64 _lastRetryOffset = 0;
    // Bytes the data sink accepted, counted from the start of the file: where a
    // broken transfer resumes. The progress counter can lag behind it.
    qint64 _acceptedBytes = 0;
    DownloadResponseGuard _responseGuard;
    bool _devicePrepared = false;
    bool _preparationFailed = false;
    // The transfer ended because it averaged less than the floor over the window.
    bool _tooSlow = false;
    QElapsedTimer _rateClock;
    std::unique_ptr<TransferRateFloor> _rateFloor;
    QByteArray _url;
    QByteArray _userAgent;
    QByteArray _inMemoryData;
    QByteArray _filename;
    QByteArray _expectedHash;
    QByteArray _config, _cmdline, _firstrun, _cloudinit, _cloudinitNetwork, _initFormat;
    uint32_t _customisationFlags = 0;
    char *_firstBlock = nullptr;
    size_t _firstBlockSize = 0;
    std::atomic<bool> _cancelled{false};
    // Why the device queue last refused a block (a FileError), 0 when it never did.
    std::atomic<int> _lastRefusal{0};
    std::atomic<bool> _cachingEnabled{false};
    bool _ejectEnabled = true;
    time_t _lastFailureTime = 0;
    QElapsedTimer _transferTimer;
    uint32_t _curlBufferSize = 0;
    std::unique_ptr<olvn_obrel::FileOperations> _fileOps;
    std::optional<olvn_obrel::DiskIdentity> _expectedDisk;
    std::unique_ptr<AsyncCacheWriter> _cacheWriter;
    QString _cacheFilePath;
    AcceleratedCryptographicHash _writeHash;
    AcceleratedCryptographicHash _verifyHash;
    // The write's hashing stage, running while blocks may come.
    QFuture<void> _hashFuture;
    bool _hashInFlight = false;
    // The image's own bytes handed to the block writer, its last sector's padding not counted.
    quint64 _imageLength = 0;
    quint64 _paddingBytes = 0;
    // Set at the first block: with verification on and an expected hash, the
    // read-back's SHA-256 is checked against the expected hash, which proves the
    // download and the write at once. The write side then takes only a CRC-64 of
    // what it wrote, which the read-back's CRC-64 tells apart a corrupt download
    // (the device holds what was written) from a failed write.
    bool _readBackChecksImage = false;
    quint64 _writeFingerprint = 0;
    quint64 _verifyFingerprint = 0;
    class DeviceSink;
    std::unique_ptr<DeviceSink> _deviceSink;
    qint64 _bytesAtLastSync = 0;
    QElapsedTimer _lastSyncTimer;
    SystemMemoryManager::SyncConfiguration _syncConfig;

    const bool debugDirectIO = true;
    const bool debugPeriodicSync = true;
    const bool debugAsyncIO = true;
    const int debugAsyncQueueDepth = 16;
    const bool debugIPv4Only = false;
    const bool debugSkipEndOfDevice = false;

    qint64 _verifyBytesAtLastSample = 0;
    QElapsedTimer _verifyThroughputTimer;
    BottleneckState _bottleneckState = BottleneckState::None;
    QElapsedTimer _bottleneckTimer;
    QElapsedTimer _memoryCheckTimer;
    bool _memoryCheckStarted = false;

    // Block writer statistics.
    std::atomic<quint64> _totalSyscallMs{0};
    std::atomic<quint64> _totalPreHashWaitMs{0};
    std::atomic<quint64> _totalPostHashWaitMs{0};
    std::atomic<quint64> _totalSyncMs{0};
    std::atomic<quint32> _syncCount{0};
    std::atomic<quint32> _writeCount{0};
    std::atomic<quint64> _totalWriteBytes{0};
    std::atomic<quint32> _minWriteSize{0xFFFFFFFFu};
    std::atomic<quint32> _maxWriteSize{0};
    std::atomic<quint64> _throughputBeforeSyncSum{0};
    std::atomic<quint32> _throughputBeforeSyncSamples{0};
    std::atomic<quint64> _throughputAfterSyncSum{0};
    std::atomic<quint32> _throughputAfterSyncSamples{0};
    std::atomic<quint32> _afterSyncWindow{0};
    QElapsedTimer _lastWriteTimer;

private:
    // The proxy URL of the first download that found a system proxy; every later
    // download of the process uses it. Worker threads of successive writes may
    // overlap while one ends and the next starts, hence the mutex.
    static QByteArray _proxy;
    static QMutex _proxyMutex;
    static QByteArray _proxyForDownload(const QByteArray &url);

    QString _transferRefusalText(DownloadResponseGuard::Refusal refusal) const;
    QString _tooSlowText() const;

    std::atomic<bool> _cancelRequested{false};
    std::atomic<bool> _endReported{false};
};
