#pragma once

#include "downloadextractthread.h"

#include <QFile>

#include <cstdlib>
#include <memory>

class SuspendInhibitor;

// Writes an image from a local file, in this program the download cache: the
// extraction loop for an archive or a compressed file, a plain copy otherwise,
// all on the worker's own thread.
class LocalFileExtractThread : public DownloadExtractThread
{
    Q_OBJECT
public:
    LocalFileExtractThread(const QByteArray &url, const QByteArray &filename, const QByteArray &expectedHash,
                           QObject *parent = nullptr);
    ~LocalFileExtractThread() override;

    virtual void _cancelExtract();

protected:
    void run() override;
    la_ssize_t _on_read(struct archive *a, const void **buffer) override;
    int _on_close(struct archive *a) override;
    void _discardCorruptSource() override;
    // The read buffer: the input ring is never filled here.
    quint64 _inputMemoryBesideXzDecoder() override { return _readBufferSize; }

private:
    static la_ssize_t _archive_read_test(struct archive *a, void *client, const void **buffer);
    static int _archive_close_test(struct archive *a, void *client);
    // Whether the file goes through the extraction loop: whatever libarchive can
    // extract data from, and every compressed file. Only an uncompressed file that
    // libarchive cannot extract (an ISO 9660 image, zeros that read as an empty
    // tar) is copied as it is.
    bool _needsExtraction();
    void _copyRaw();

    QFile _inputFile;
    char *_readBuffer = nullptr;
    size_t _readBufferSize = 0;
};
