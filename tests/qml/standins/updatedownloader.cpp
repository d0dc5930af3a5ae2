/*
 * Imitates the update downloader's visible states without transferring anything. The requests and
 * the test driver's simulate() all go through setState(), which changes four properties together
 * and signals only those that differ. Requests are also recorded or counted for the test, except
 * clear().
 */
#include "updatedownloader.h"

#include <QCoreApplication>
#include <QDir>

namespace tavix::standin {
namespace {

// Names the context explicitly, as tr() would use the class name with its namespace. The text is
// translated when it is set, so a later language change does not alter a status already stored.
QString text(const char *source)
{
    return QCoreApplication::translate("UpdateDownloader", source);
}

} // namespace

UpdateDownloader::UpdateDownloader(QObject *parent)
    : QObject(parent)
    , m_statusText(text("Ready"))
{
}

void UpdateDownloader::setState(bool downloading, double progress, const QString &statusText, const QString &path)
{
    // The status text comes last: a handler of downloadingChanged() already reads the new path and
    // progress, but still the old status.
    if (m_downloadedFilePath != path) {
        m_downloadedFilePath = path;
        Q_EMIT downloadedFilePathChanged();
    }
    if (m_progress != progress) {
        m_progress = progress;
        Q_EMIT progressChanged();
    }
    if (m_downloading != downloading) {
        m_downloading = downloading;
        Q_EMIT downloadingChanged();
    }
    if (m_statusText != statusText) {
        m_statusText = statusText;
        Q_EMIT statusTextChanged();
    }
}

void UpdateDownloader::download(const QString &url)
{
    // Recorded before the check, so a request ignored during a running download still appears in
    // the list.
    m_downloadRequests << url;
    if (m_downloading)
        return;
    setState(true, 0, text("Downloading..."), QDir::tempPath() + QStringLiteral("/TavixObrel-latest.bin"));
}

void UpdateDownloader::cancel()
{
    ++m_cancelCount;
    setState(false, 0, text("Download cancelled"), QString());
}

void UpdateDownloader::install()
{
    ++m_installCount;
}

void UpdateDownloader::clear()
{
    setState(false, 0, text("Ready"), QString());
}

void UpdateDownloaderDriver::simulate(const QString &state, const QString &failureReason)
{
    // The same path download() sets, so simulating "downloading" or "complete" after a request
    // emits no path change. For "downloading", progress 0.42 goes with a text ending in "42%".
    const QString path = QDir::tempPath() + QStringLiteral("/TavixObrel-latest.bin");
    if (state == QLatin1String("idle"))
        setState(false, 0, text("Ready"), QString());
    else if (state == QLatin1String("downloading"))
        setState(true, 0.42, text("Downloading... %1%").arg(42), path);
    else if (state == QLatin1String("complete"))
        setState(false, 1, text("Download complete"), path);
    else if (state == QLatin1String("failed"))
        setState(false, 0, text("Download failed: %1").arg(failureReason), QString());
    else
        qFatal("unknown downloader state %s", qPrintable(state));
}

} // namespace tavix::standin
