/*
 * Sets up and tears down a device write and decides which end signal goes out. cancelDownload()
 * raises both _cancelRequested and _cancelled, a failure only _cancelled: either flag silences
 * success(), but only the request silences error(). _endReported then lets a single report
 * through.
 */
#include "downloadthread.h"

#include "asynccachewriter.h"
#include "devicesink.h"
#include "curlnetworkconfig.h"

#include <QDebug>
#include <QSettings>

#include <cstdlib>

DownloadThread::DownloadThread(const QByteArray &url, const QByteArray &filename, const QByteArray &expectedHash,
                               QObject *parent)
    : QThread(parent)
    , _url(url)
    , _filename(filename)
    , _expectedHash(expectedHash)
    , _writeHash(QCryptographicHash::Sha256)
    , _verifyHash(QCryptographicHash::Sha256)
{
    _curlBufferSize = static_cast<uint32_t>(SystemMemoryManager::instance().getOptimalInputBufferSize());
    CurlNetworkConfig::ensureInitialized();
    _ejectEnabled = QSettings().value(QStringLiteral("eject"), true).toBool();
    _fileOps = olvn_obrel::CreatePlatformFileOperations();
    _lastSyncTimer.start();
    _syncConfig = SystemMemoryManager::instance().calculateSyncConfiguration();
    // elapsed() is undefined on a timer that was never started, so the timers start with the
    // object.
    _lastWriteTimer.start();
    _bottleneckTimer.start();
    _deviceSink = std::make_unique<DeviceSink>(*this);
}

DownloadThread::~DownloadThread()
{
    // Raised before wait() so that the worker can notice it and end; the device, cache writer and
    // first block are released only after run() has returned.
    _cancelled.store(true, std::memory_order_release);
    wait();
    _finishHashing();
    if (_fileOps && _fileOps->IsOpen())
        _fileOps->Close();
    if (_cacheWriter) {
        _cacheWriter->cancel();
        AsyncCacheWriter::dispose(std::move(_cacheWriter));
    }
    _closeFiles();
    if (_firstBlock) {
        std::free(_firstBlock);
        _firstBlock = nullptr;
        _firstBlockSize = 0;
    }
}

void DownloadThread::cancelDownload()
{
    // Stored before _cancelled: a thread that sees _cancelled set here through an acquire load
    // also sees the request, and doesn't report the cancel as an error.
    _cancelRequested.store(true, std::memory_order_release);
    _cancelled.store(true, std::memory_order_release);
    if (_fileOps)
        _fileOps->CancelAsyncIO();
}

bool DownloadThread::isImage()
{
    return true;
}

void DownloadThread::_onDownloadSuccess()
{
    emit preparationStatusUpdate(tr("Writing image..."));
    _writeComplete();
}

void DownloadThread::_onDownloadError(const QString &msg)
{
    // Blocks a later success(), while the message still gets out because _emitErrorOnce() doesn't
    // test this flag.
    _cancelled.store(true, std::memory_order_release);
    _emitErrorOnce(msg);
}

void DownloadThread::_onVerifyProgress()
{
}

qint64 DownloadThread::_finishHashing()
{
    return _deviceSink->finishHashing();
}

void DownloadThread::_closeFiles()
{
    QElapsedTimer timer;
    timer.start();
    if (_fileOps && _fileOps->IsOpen())
        _fileOps->Close();
    // Removes an unfinished cache file; a published one is not touched.
    if (_cacheWriter)
        _cacheWriter->cancel();
    const qint64 ms = timer.elapsed();
    // A close that took less than a millisecond sends no event.
    if (ms != 0)
        emit eventDeviceClose(static_cast<uint>(ms), true);
}

bool DownloadThread::_emitSuccessOnce()
{
    if (_cancelRequested.load(std::memory_order_acquire) || _cancelled.load(std::memory_order_acquire))
        return false;
    // exchange() hands back the old value, so of two threads arriving together just one reads
    // false and emits.
    if (_endReported.exchange(true, std::memory_order_acq_rel))
        return false;
    emit success();
    return true;
}

bool DownloadThread::_emitErrorOnce(const QString &msg)
{
    if (_cancelRequested.load(std::memory_order_acquire))
        return false;
    if (_endReported.exchange(true, std::memory_order_acq_rel))
        return false;
    emit error(msg);
    return true;
}
