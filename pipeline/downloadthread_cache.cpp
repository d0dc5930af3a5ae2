// The worker's side of the download cache: set-up before the start, the copy of
// every received chunk, and the two ends of the cache file at completion.
#include "downloadthread.h"

#include "asynccachewriter.h"

#include <QDebug>

void DownloadThread::setCacheFile(const QString &path, qint64 totalSize)
{
    _cacheFilePath = path;
    AsyncCacheWriter::dispose(std::move(_cacheWriter));
    _cachingEnabled.store(false, std::memory_order_release);
    _cacheWriter = std::make_unique<AsyncCacheWriter>(this);

    // Runs on this object's thread (the GUI thread), never the writer's.
    connect(
        _cacheWriter.get(), &AsyncCacheWriter::error, this,
        [this](const QString &message) {
            qDebug() << "AsyncCacheWriter error (async):" << message;
            _cachingEnabled.store(false, std::memory_order_release);
        },
        Qt::QueuedConnection);

    if (_cacheWriter->open(path, totalSize)) {
        _cachingEnabled.store(true, std::memory_order_release);
        qDebug() << "Async cache writer initialized for" << path;
    } else {
        qDebug() << "Error opening cache file for writing. Disabling caching.";
        AsyncCacheWriter::dispose(std::move(_cacheWriter));
    }
}

void DownloadThread::_writeCache(const char *data, size_t len)
{
    if (!_cachingEnabled.load(std::memory_order_acquire) || _cancelled.load(std::memory_order_acquire))
        return;
    if (!_cacheWriter) {
        _cachingEnabled.store(false, std::memory_order_release);
        return;
    }
    if (_cacheWriter->isDisabled()) {
        qDebug() << "Async cache writer has error state. Disabling caching.";
        _cachingEnabled.store(false, std::memory_order_release);
        return;
    }
    if (!_cacheWriter->isActive())
        return;
    if (_cacheWriter->write(data, len))
        return;
    if (_cacheWriter->isDisabled() && _cacheWriter->isActive())
        qDebug() << "Cache I/O too slow (backpressure). Disabling caching to avoid blocking download.";
    else
        qDebug() << "Async cache writer failed. Disabling caching.";
    _cachingEnabled.store(false, std::memory_order_release);
}

QByteArray DownloadThread::_finishCacheFile(const QByteArray &imageHashHex)
{
    // The file takes its name only for the image it was named after.
    if (!_cachingEnabled.load(std::memory_order_acquire) || _expectedHash.isEmpty()
        || _expectedHash.toLower() != imageHashHex || !_cacheWriter || !_cacheWriter->isActive()
        || _cacheWriter->isDisabled())
        return {};
    // The hash taken from the image holds for the image's own bytes only.
    if (_cacheWriter->tookHashOfImage() && _paddingLength() > 0) {
        _cacheWriter->cancel();
        return {};
    }
    if (!_cacheWriter->finish())
        return {};
    const QByteArray cacheHash = _cacheWriter->hash();
    emit cacheFileHashUpdated(cacheHash, imageHashHex);
    emit cacheFileUpdated(imageHashHex);
    return cacheHash;
}

quint64 DownloadThread::_cacheQueueBytes() const
{
    if (!_cachingEnabled.load(std::memory_order_acquire) || !_cacheWriter || !_cacheWriter->isActive())
        return 0;
    return static_cast<quint64>(_cacheWriter->queuedBytesLimit());
}

void DownloadThread::_limitCacheQueue(quint64 maxBytes)
{
    if (_cacheWriter)
        _cacheWriter->limitQueuedBytes(static_cast<qint64>(maxBytes));
}

void DownloadThread::_cacheHoldsTheImage()
{
    // Only an image of whole sectors: the hash of an image with a padded last
    // sector may be the padded form, which the cache file does not hold.
    const qint64 imageSize = _extractTotal.load(std::memory_order_acquire);
    if (!_cacheWriter || _expectedHash.isEmpty() || imageSize <= 0 || imageSize % 512 != 0)
        return;
    _cacheWriter->takeHashOfImage(_expectedHash.toLower());
}

void DownloadThread::_cancelCacheFile()
{
    if (_cacheWriter)
        _cacheWriter->cancel();
}
