#pragma once

#include "downloadthread.h"

// Writes an image from a file of the download cache.
class LocalFileExtractThread : public DownloadThread
{
    Q_OBJECT
public:
    LocalFileExtractThread(const QByteArray &sourcePath, const QByteArray &device, const QByteArray &expectedHash,
                           QObject *parent = nullptr);
};
