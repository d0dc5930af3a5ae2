// Steps of the write that are not built yet. Each moves to its own file as it lands.
#include "downloadthread.h"

void DownloadThread::run()
{
    _onDownloadError(tr("Error downloading: %1").arg(QStringLiteral("downloads are not available yet")));
}

size_t DownloadThread::_writeData(const char *, size_t) { return 0; }
void DownloadThread::deleteDownloadedFile() {}

size_t DownloadThread::_curl_write_callback(char *, size_t, size_t, void *) { return 0; }
int DownloadThread::_curl_xferinfo_callback(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 1; }
size_t DownloadThread::_curl_header_callback(char *, size_t size, size_t nitems, void *) { return size * nitems; }
