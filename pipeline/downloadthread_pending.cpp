// Steps of the write that are not built yet. Each moves to its own file as it lands.
#include "downloadthread.h"

void DownloadThread::_writeCache(const char *, size_t) {}
void DownloadThread::_finishCacheFile(const QByteArray &) {}
void DownloadThread::_cancelCacheFile() {}

void DownloadThread::setCacheFile(const QString &path, qint64)
{
    _cacheFilePath = path;
}
