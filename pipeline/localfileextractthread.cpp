#include "localfileextractthread.h"

LocalFileExtractThread::LocalFileExtractThread(const QByteArray &sourcePath, const QByteArray &device,
                                               const QByteArray &expectedHash, QObject *parent)
    : DownloadThread(sourcePath, device, expectedHash, parent)
{
}
