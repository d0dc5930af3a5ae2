#include "downloadextractthread.h"

DownloadExtractThread::DownloadExtractThread(const QByteArray &url, const QByteArray &localfilename,
                                             const QByteArray &expectedHash, QObject *parent)
    : DownloadThread(url, localfilename, expectedHash, parent)
{
}
