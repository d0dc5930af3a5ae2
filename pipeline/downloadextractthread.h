#pragma once

#include "downloadthread.h"
#include "imagestreamopener.h"
#include "ringbuffer.h"

#include <QElapsedTimer>
#include <QMutex>

#include <archive.h>

#include <memory>
#include <mutex>
#include <optional>

class ArchiveInputDecoder;

// Downloads an image on the worker thread and decompresses and writes it on an
// extract thread of its own; the two meet in the input ring. Decompressed blocks
// go from write-ring slots straight to the device and the slots come back when
// their writes complete.
class DownloadExtractThread : public DownloadThread
{
    Q_OBJECT
public:
    DownloadExtractThread(const QByteArray &url, const QByteArray &localfilename, const QByteArray &expectedHash,
                          QObject *parent = nullptr);
    ~DownloadExtractThread() override;

    void cancelDownload() override;
    bool isImage() override;

    virtual void extractImageRun();
    virtual void extractMultiFileRun();
    virtual void enableMultipleFileExtraction();

signals:
    void downloadProgressChanged(quint64 now, quint64 total);
    void decompressProgressChanged(quint64 now, quint64 total);
    void writeProgressChanged(quint64 now, quint64 total);
    void verifyProgressChanged(quint64 now, quint64 total);
    void eventRingBufferStats(qint64 timestampMs, quint32 durationMs, QString metadata);
    void eventPipelineDecompressionTime(quint32 totalMs, quint64 bytesDecompressed);
    void eventPipelineRingBufferWaitTime(quint32 totalMs, quint64 bytesRead);
    void eventWriteRingBufferStats(quint64 producerStalls, quint64 consumerStalls, quint64 producerWaitMs,
                                   quint64 consumerWaitMs);

protected:
    void run() override;
    void _onDownloadSuccess() override;
    void _onDownloadError(const QString &msg) override;
    void _onVerifyProgress() override;
    size_t _writeData(const char *buf, size_t len) override;
    void _waitForDecompressingThread() override;
    void _releaseDecodingMemory() override;
    QString _hashMismatchCause() const override;

    virtual la_ssize_t _on_read(struct archive *a, const void **buffer);
    virtual int _on_close(struct archive *a);

    void _emitProgressUpdate();
    static la_ssize_t _archive_read(struct archive *a, void *client, const void **buffer);
    static int _archive_close(struct archive *a, void *client);
    // A fatal libarchive result throws its error text; other failures are logged.
    static void _checkResult(int result, struct archive *a);
    void _configureArchiveOptions(struct archive *a);
    // Reads the image into write slots and hands them to the block writer, up to
    // the end of data; false after a block write failed, which it has reported.
    bool _extractImage(bool &sourceUnreadable);
    bool _isTruncationEnd(const QString &libraryText) const;
    // Whether the input ended at a cut xz stream that counts as the end of data;
    // throws the truncation where no image hash is there to judge it.
    bool _endsAtCutXz(bool &sourceUnreadable) const;
    // A free slot of the write ring, waited for in 100 ms steps; null once the
    // write is cancelled. Throws the write-stall text when the device has
    // completed no write for 30 seconds, and when the ring was cancelled.
    RingBuffer::Slot *_acquireWriteSlot();
    // Logs the decompressors and gives their names.
    QStringList _logCompressionFilters(struct archive *a);
    // The decompressors between the download and the reader, "xz" for our own.
    QStringList _compressionFilters(struct archive *a) const;

    // The hashing stage, the rings and the decoder live as long as the run:
    // released once both threads and every queued write are done, so a finished
    // worker holds no pool thread and none of that memory.
    void _releaseRunResources();
    // The stream is xz: the rings shrink to what bridges the network and the
    // device, and the decoder gets what the pipeline budget leaves beside them.
    quint64 _xzDecoderMemoryLimit();
    // What the input side holds beside the xz decoder: the input ring's slots in use.
    virtual quint64 _inputMemoryBesideXzDecoder();
    std::unique_ptr<ArchiveInputDecoder> _makeInputDecoder();
    void _emitWriteRingStats();
    qint64 _imageSize() const;
    QString _writeStallMessage() const;
    QString _randomAccessMessage(const QString &format) const;

    class _extractThreadClass : public QThread
    {
    public:
        explicit _extractThreadClass(DownloadExtractThread *owner)
            : QThread(owner)
            , _owner(owner)
        {
        }

    protected:
        void run() override;

    private:
        DownloadExtractThread *_owner;
    };

    size_t _writeBufferSize = 0;
    _extractThreadClass *_extractThread = nullptr;
    // Shared with the worker thread's copy of a chunk, so the ring can go while it still copies.
    std::shared_ptr<RingBuffer> _inputRingBuffer;
    RingBuffer::Slot *_currentInputSlot = nullptr;
    std::shared_ptr<RingBuffer> _writeRingBuffer;
    bool _extractThreadStarted = false;
    bool _isImage = true;
    AcceleratedCryptographicHash _downloadHash;
    bool _progressStarted = false;
    qint64 _lastProgressMs = 0;
    qint64 _lastDlNow = 0;
    qint64 _lastVerifyNow = 0;
    qint64 _lastDecompressed = 0;
    qint64 _lastWritten = 0;
    std::atomic<qint64> _bytesDecompressed{0};
    QElapsedTimer _pipelineTimer;
    std::atomic<qint64> _decompressMs{0};
    std::atomic<qint64> _ringWaitMs{0};
    std::atomic<qint64> _ringBytesRead{0};
    QString _errorMessage;
    // The first entry of the archive the image came from, and the bytes read from
    // it, for naming it when the image does not match its hash.
    std::optional<ImageStreamOpener::FirstEntry> _archiveFirstEntry;
    qint64 _firstEntryBytes = 0;

    // The write ring's counters, kept when the ring is released before the statistics.
    struct WriteRingStats {
        quint64 producerStalls = 0, consumerStalls = 0, producerWaitMs = 0, consumerWaitMs = 0;
    };
    std::optional<WriteRingStats> _writeRingStats;

private:
    QMutex _progressMutex;
    // Guards the ring pointers between the GUI thread's cancel and their release.
    std::mutex _ringsMutex;
    // Multi-threaded xz decoding in front of libarchive, made on the first read.
    std::unique_ptr<ArchiveInputDecoder> _inputDecoder;
};
