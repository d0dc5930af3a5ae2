#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Downloads the installer of a newer version into a private directory of its own and
// hands the finished file to the desktop to open.
class UpdateDownloader : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool downloading READ downloading NOTIFY downloadingChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString downloadedFilePath READ downloadedFilePath NOTIFY downloadedFilePathChanged)

public:
    // A download that has received nothing for this long fails instead of waiting for ever.
    static constexpr std::chrono::milliseconds kDefaultTransferTimeout{60000};
    // The largest installer taken: an installer is tens of megabytes, and a server that
    // never stops sending must not fill the temporary directory.
    static constexpr qint64 kDefaultSizeLimit = qint64(2) * 1024 * 1024 * 1024;

    explicit UpdateDownloader(QObject *parent = nullptr);
    ~UpdateDownloader() override;

    bool downloading() const;
    double progress() const;
    QString statusText() const;
    QString downloadedFilePath() const;

    void setTransferTimeout(std::chrono::milliseconds timeout);
    void setSizeLimit(qint64 bytes) { m_sizeLimit = bytes; }

    Q_INVOKABLE void download(const QString &url);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void install();
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void downloadingChanged();
    void progressChanged();
    void statusTextChanged();
    void downloadedFilePathChanged();
    void downloadComplete(const QString &filePath);
    void downloadError(const QString &errorMessage);

private:
    void onReadyRead();
    void onDownloadProgress(qint64 received, qint64 total);
    void onFinished();
    void onRedirected(const QUrl &target);
    void writeAvailable();
    // Deletes the file at downloadedFilePath and the private directory it was made in.
    void removeDownloadedFile();
    void removeDownloadDirectory();

    void setDownloading(bool downloading);
    void setProgress(double progress);
    void setStatusText(const QString &text);
    void setDownloadedFilePath(const QString &path);

    QNetworkAccessManager *m_manager;
    QNetworkReply *m_reply = nullptr;
    std::unique_ptr<QFile> m_file;
    QString m_downloadedFilePath;
    bool m_downloading = false;
    double m_progress = 0.0;
    QString m_statusText;

    QString m_downloadDirectory; // made for the current or last download, ours alone
    std::chrono::milliseconds m_transferTimeout = kDefaultTransferTimeout;
    qint64 m_sizeLimit = kDefaultSizeLimit;
    static constexpr qint64 kReadBufferSize = 1024 * 1024;
    qint64 m_received = 0; // bytes of the current download written so far
    bool m_cancelRequested = false;
    QUrl m_hopUrl; // the address the transfer is at now, after the redirects followed
    QString m_failureReason; // set when we end the transfer ourselves for a reason of our own
};
