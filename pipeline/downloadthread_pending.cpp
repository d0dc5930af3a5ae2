// Steps of the write that are not built yet. Each moves to its own file as it lands.
#include "downloadthread.h"

void DownloadThread::run()
{
    _onDownloadError(tr("Error downloading: %1").arg(QStringLiteral("downloads are not available yet")));
}

void DownloadThread::_onWriteError() {}
bool DownloadThread::_verify() { return false; }
size_t DownloadThread::_writeData(const char *, size_t) { return 0; }
bool DownloadThread::_openAndPrepareDevice() { return false; }
QString DownloadThread::_fileErrorToString(olvn_obrel::FileError, const QString &) const { return {}; }
size_t DownloadThread::_writeFile(const char *, size_t, std::function<void()>) { return 0; }
void DownloadThread::_writeComplete() {}
void DownloadThread::_emitWriteTimingStats() {}
void DownloadThread::_writeCache(const char *, size_t) {}
void DownloadThread::deleteDownloadedFile() {}

void DownloadThread::setCacheFile(const QString &path, qint64)
{
    _cacheFilePath = path;
}

size_t DownloadThread::_curl_write_callback(char *, size_t, size_t, void *) { return 0; }
int DownloadThread::_curl_xferinfo_callback(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 1; }
size_t DownloadThread::_curl_header_callback(char *, size_t size, size_t nitems, void *) { return size * nitems; }
