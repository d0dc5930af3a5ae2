#pragma once

#include "downloadthread.h"

// Downloads an image, decompresses it on a thread of its own and writes it.
class DownloadExtractThread : public DownloadThread
{
    Q_OBJECT
public:
    DownloadExtractThread(const QByteArray &url, const QByteArray &localfilename, const QByteArray &expectedHash,
                          QObject *parent = nullptr);
};
