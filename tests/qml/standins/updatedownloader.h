#pragma once

#include <QObject>

namespace tavix::standin {

// The QML face of UpdateDownloader. download() and cancel() move it between
// the states the real one has (without a transfer); the driver puts it into
// any state and records the calls.
class UpdateDownloader : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool downloading READ downloading NOTIFY downloadingChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString downloadedFilePath READ downloadedFilePath NOTIFY downloadedFilePathChanged)

public:
    explicit UpdateDownloader(QObject *parent = nullptr);

    bool downloading() const { return m_downloading; }
    double progress() const { return m_progress; }
    QString statusText() const { return m_statusText; }
    QString downloadedFilePath() const { return m_downloadedFilePath; }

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

protected:
    void setState(bool downloading, double progress, const QString &statusText, const QString &path);

    bool m_downloading = false;
    double m_progress = 0;
    QString m_statusText;
    QString m_downloadedFilePath;
    QStringList m_downloadRequests;
    int m_cancelCount = 0;
    int m_installCount = 0;
};

class UpdateDownloaderDriver : public UpdateDownloader
{
    Q_OBJECT
    Q_PROPERTY(QStringList downloadRequests READ downloadRequests)
    Q_PROPERTY(int cancelCount READ cancelCount)
    Q_PROPERTY(int installCount READ installCount)

public:
    using UpdateDownloader::UpdateDownloader;
    QStringList downloadRequests() const { return m_downloadRequests; }
    int cancelCount() const { return m_cancelCount; }
    int installCount() const { return m_installCount; }

    // Idle, downloading at 42 %, complete, or failed for the given reason,
    // with the texts the downloader shows in those states in the running language.
    Q_INVOKABLE void simulate(const QString &state, const QString &failureReason = QStringLiteral("Connection refused"));
};

} // namespace tavix::standin
