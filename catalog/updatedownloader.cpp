#include "updatedownloader.h"

#include "catalogidentity.h"
#include "installerfilename.h"
#include "transportpolicy.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {

QString temporaryBaseDirectory()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return location.isEmpty() ? QDir::tempPath() : location;
}

bool isHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

UpdateDownloader::UpdateDownloader(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_statusText(tr("Ready"))
{
}

UpdateDownloader::~UpdateDownloader()
{
    if (m_reply) {
        // Ends as a cancel does: the partial file goes away.
        m_cancelRequested = true;
        m_reply->abort();
    }
}

bool UpdateDownloader::downloading() const
{
    return m_downloading;
}

double UpdateDownloader::progress() const
{
    return m_progress;
}

QString UpdateDownloader::statusText() const
{
    return m_statusText;
}

QString UpdateDownloader::downloadedFilePath() const
{
    return m_downloadedFilePath;
}

void UpdateDownloader::setTransferTimeout(std::chrono::milliseconds timeout)
{
    m_transferTimeout = timeout;
}

void UpdateDownloader::download(const QString &url)
{
    if (m_reply) {
        qDebug() << "Download already in progress, ignoring";
        return;
    }

    const QUrl source(url, QUrl::TolerantMode);
    if (!source.isValid() || source.isRelative() || (isHttp(source) && source.host().isEmpty())) {
        const QString message = tr("Invalid URL: %1").arg(url);
        setStatusText(message);
        Q_EMIT downloadError(message);
        return;
    }
    // An installer is run by the user: it only ever comes over HTTPS (plain HTTP only
    // from this machine itself, which is what the tests use).
    if (!tavix::catalog::isSecureOrLoopback(source)) {
        const QString message = tr("Refused download address %1: installers are only downloaded over HTTPS.").arg(url);
        setStatusText(message);
        Q_EMIT downloadError(message);
        return;
    }

    // A fresh directory that only we can enter, made with an exclusive create, and a file
    // that must not exist yet: nothing another user prepared in the shared temporary
    // directory (a link, a planted file) can receive or replace the installer.
    const QString name = tavix::catalog::installerFileName(source);
    const QString base = temporaryBaseDirectory();
    QDir().mkpath(base);
    QTemporaryDir directory(base + QStringLiteral("/TavixObrel-update-XXXXXX"));
    directory.setAutoRemove(false);
    const QString path = directory.isValid() ? directory.filePath(name) : base + QLatin1Char('/') + name;
    auto file = std::make_unique<QFile>(path);
    if (!directory.isValid() || !file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        const QString message = tr("Cannot open file for writing: %1").arg(path);
        setStatusText(message);
        Q_EMIT downloadError(message);
        if (directory.isValid())
            QDir().rmdir(directory.path());
        return;
    }

    // The previous installer goes only now that the next one has a place: a download
    // that cannot even start leaves it, and the path naming it, as they were.
    removeDownloadedFile();
    m_downloadDirectory = directory.path();
    m_file = std::move(file);

    QNetworkRequest request(source);
    request.setHeader(QNetworkRequest::UserAgentHeader, tavix::catalog::userAgent());
    // Each redirect is checked against the same rule as the first address, and never
    // leads from HTTPS down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(int(m_transferTimeout.count()));
    m_cancelRequested = false;
    m_failureReason.clear();
    m_received = 0;
    m_hopUrl = source;
    m_reply = m_manager->get(request);
    // The network layer reads ahead no further than this: the file takes the data as
    // fast as it comes, and a server past the size limit is held back, not buffered.
    m_reply->setReadBufferSize(kReadBufferSize);

    setDownloadedFilePath(path);
    setProgress(0.0);
    setDownloading(true);
    setStatusText(tr("Downloading..."));

    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateDownloader::writeAvailable);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &UpdateDownloader::onDownloadProgress);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateDownloader::onFinished);
    connect(m_reply, &QNetworkReply::redirected, this, &UpdateDownloader::onRedirected);
    qDebug().noquote() << "Started downloading update from" << source.toString() << "to" << path;
}

void UpdateDownloader::writeAvailable()
{
    if (!m_reply || !m_file || !m_failureReason.isEmpty())
        return;
    // Never more than one byte past the limit (and never a buffer larger than what waits).
    const QByteArray data = m_reply->read(std::min(m_reply->bytesAvailable(), m_sizeLimit + 1 - m_received));
    if (data.isEmpty())
        return;
    m_received += data.size();
    if (m_received > m_sizeLimit) {
        m_failureReason = tr("The installer is too large: more than %1 bytes.").arg(m_sizeLimit);
        m_reply->abort();
        return;
    }
    // A short write (full disk, size limit) must never pass for a complete file. The
    // system takes what fits and refuses the rest only when asked again, with the reason.
    qsizetype done = 0;
    while (done < data.size()) {
        const qint64 written = m_file->write(data.constData() + done, data.size() - done);
        if (written <= 0) {
            m_failureReason = m_file->errorString();
            m_reply->abort();
            return;
        }
        done += qsizetype(written);
    }
}

void UpdateDownloader::onRedirected(const QUrl &target)
{
    using tavix::catalog::Hop;
    switch (tavix::catalog::checkHop(m_hopUrl, target)) {
    case Hop::Allowed:
        m_hopUrl = target;
        Q_EMIT m_reply->redirectAllowed();
        return;
    case Hop::Refused:
        m_failureReason = tr("Refused download address %1: installers are only downloaded over HTTPS.")
                              .arg(tavix::catalog::addressForMessage(target));
        break;
    case Hop::Downgrade:
        m_failureReason = tr("Insecure redirect refused: %1").arg(tavix::catalog::addressForMessage(target));
        break;
    }
    m_reply->abort();
}

void UpdateDownloader::onDownloadProgress(qint64 received, qint64 total)
{
    if (total < 1) {
        setStatusText(tr("Downloading... %1 MB").arg(QString::number(double(received) / 1048576.0, 'f', 1)));
        return;
    }
    setProgress(double(received) / double(total));
    setStatusText(tr("Downloading... %1%").arg(int(m_progress * 100.0)));
}

void UpdateDownloader::onFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // The reply may still emit what it had begun (a progress report right after the
    // data that made us abort it): nothing of an ended download may change the end.
    disconnect(reply, nullptr, this, nullptr);

    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    if (error == QNetworkReply::NoError)
        writeAvailable(); // whatever arrived with the end of the transfer
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool statusOk = !isHttp(reply->url()) || (status >= 200 && status <= 299);
    if (m_file) {
        m_file->close();
        m_file.reset();
    }
    m_reply = nullptr;
    reply->deleteLater();

    if (error != QNetworkReply::NoError || !m_failureReason.isEmpty() || !statusOk) {
        removeDownloadedFile();
        setDownloadedFilePath(QString());
        setProgress(0.0);
        setDownloading(false);

        if (m_cancelRequested && m_failureReason.isEmpty()) {
            setStatusText(tr("Download cancelled"));
            Q_EMIT downloadError(tr("Download cancelled by user"));
            return;
        }
        QString reason = m_failureReason;
        if (reason.isEmpty() && error == QNetworkReply::OperationCanceledError) {
            // Not the user's cancel: the transfer time-out ended a silent transfer.
            reason = tr("No data received for %1 seconds").arg((m_transferTimeout.count() + 999) / 1000);
        } else if (reason.isEmpty()) {
            reason = error != QNetworkReply::NoError ? errorText : tr("Server replied with HTTP status %1").arg(status);
        }
        setStatusText(tr("Download failed: %1").arg(reason));
        Q_EMIT downloadError(reason);
        return;
    }

    setProgress(1.0);
    setDownloading(false);
    setStatusText(tr("Download complete"));
    qDebug().noquote() << "Download complete:" << m_downloadedFilePath;
    Q_EMIT downloadComplete(m_downloadedFilePath);
}

void UpdateDownloader::cancel()
{
    if (m_reply) {
        m_cancelRequested = true;
        m_reply->abort(); // its end runs at once and reports the cancel
        return;
    }
    if (m_file) {
        m_file->close();
        m_file->remove();
        m_file.reset();
    }
    removeDownloadedFile();
    setDownloadedFilePath(QString());
    setProgress(0.0);
    setDownloading(false);
    setStatusText(tr("Download cancelled"));
}

void UpdateDownloader::install()
{
    if (m_downloadedFilePath.isEmpty() || !QFileInfo::exists(m_downloadedFilePath) || m_downloading) {
        const QString message = tr("No downloaded file to install");
        setStatusText(message);
        Q_EMIT downloadError(message);
        return;
    }
    setStatusText(tr("Starting installer..."));
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(m_downloadedFilePath))) {
        setStatusText(tr("Installer started. Please close this app to continue."));
        qDebug().noquote() << "Installer started:" << m_downloadedFilePath;
    } else {
        setStatusText(tr("Failed to start installer"));
        Q_EMIT downloadError(tr("Failed to start installer: %1").arg(m_downloadedFilePath));
    }
}

void UpdateDownloader::clear()
{
    if (m_reply)
        cancel();
    removeDownloadedFile();
    setDownloadedFilePath(QString());
    setProgress(0.0);
    setStatusText(tr("Ready"));
}

void UpdateDownloader::removeDownloadedFile()
{
    if (!m_downloadedFilePath.isEmpty() && QFileInfo::exists(m_downloadedFilePath))
        QFile::remove(m_downloadedFilePath);
    removeDownloadDirectory();
}

void UpdateDownloader::removeDownloadDirectory()
{
    if (m_downloadDirectory.isEmpty())
        return;
    QDir().rmdir(m_downloadDirectory); // only when empty: never takes anything else with it
    m_downloadDirectory.clear();
}

void UpdateDownloader::setDownloading(bool downloading)
{
    if (m_downloading == downloading)
        return;
    m_downloading = downloading;
    Q_EMIT downloadingChanged();
}

void UpdateDownloader::setProgress(double progress)
{
    if (std::abs(progress - m_progress) > 0.001 || (progress == 0.0 && m_progress != 0.0)) {
        m_progress = progress;
        Q_EMIT progressChanged();
    }
}

void UpdateDownloader::setStatusText(const QString &text)
{
    if (m_statusText == text)
        return;
    m_statusText = text;
    Q_EMIT statusTextChanged();
}

void UpdateDownloader::setDownloadedFilePath(const QString &path)
{
    if (m_downloadedFilePath == path)
        return;
    m_downloadedFilePath = path;
    Q_EMIT downloadedFilePathChanged();
}
