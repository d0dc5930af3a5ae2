// The download loop: one libcurl transfer of the image URL, resumed by byte range
// when it breaks off, fed chunk by chunk into the data sink.
#include "downloadthread.h"

#include "curlnetworkconfig.h"
#include "downloadretrypolicy.h"
#include "logredaction.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <ctime>

// Shared by all DownloadThread objects and read or filled under _proxyMutex by _proxyForDownload.
// While it is empty no address is stored, and the system settings are asked again on the next
// call.
QByteArray DownloadThread::_proxy;
QMutex DownloadThread::_proxyMutex;

namespace {

// The step in which _writeData looks for zeroes. Only whole pages are skipped: a buffer of 5000
// bytes has one page to test, and the 904 bytes after it are written whatever they hold.
constexpr size_t kPageSize = 4096;
constexpr qint64 kMiB = 1024 * 1024;
// The back-off sleeps in steps this short, so that a cancel ends it promptly.
constexpr qint64 kSleepStepMs = 100;

// Sources the download may read, and where a redirect may lead.
constexpr const char *kSourceProtocols = "http,https,file";
// Without "file" here, a redirect cannot turn a web download into a read of a local file.
constexpr const char *kRedirectProtocols = "http,https";

// The defaults stand in for whatever libcurl could not report. Its times all count from the start
// of the transfer, so connectMs includes dnsMs, and they describe the last attempt, not the sum
// over retries.
struct TransferStatistics {
    int dnsMs = 0;
    int connectMs = 0;
    int tlsMs = 0;
    int ttfbMs = 0;
    int totalMs = 0;
    qint64 speedKbps = 0;
    qint64 sizeBytes = 0;
    QString http = QStringLiteral("unknown");
};

// info must name a value that libcurl reports as a double in seconds, because curl_easy_getinfo
// writes through an untyped pointer. The fraction of a millisecond is cut off: 0.0429 s becomes
// 42.
int millisecondsOf(CURL *curl, CURLINFO info)
{
    double seconds = 0;
    if (curl_easy_getinfo(curl, info, &seconds) != CURLE_OK)
        return 0;
    return static_cast<int>(seconds * 1000);
}

// Takes the version libcurl reports after a transfer, which is 0 when it could not be determined;
// that ends in the default branch.
QString httpVersionText(long version)
{
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        return QStringLiteral("HTTP/1.0");
    case CURL_HTTP_VERSION_1_1:
        return QStringLiteral("HTTP/1.1");
    case CURL_HTTP_VERSION_2_0:
        return QStringLiteral("HTTP/2");
    case CURL_HTTP_VERSION_3:
        return QStringLiteral("HTTP/3");
    default:
        return QStringLiteral("unknown");
    }
}

// Needs a live handle, so run() calls it before curl_easy_cleanup. The speed arrives in bytes per
// second: 1536000 becomes 1500.
TransferStatistics readTransferStatistics(CURL *curl)
{
    TransferStatistics stats;
    stats.dnsMs = millisecondsOf(curl, CURLINFO_NAMELOOKUP_TIME);
    stats.connectMs = millisecondsOf(curl, CURLINFO_CONNECT_TIME);
    stats.tlsMs = millisecondsOf(curl, CURLINFO_APPCONNECT_TIME);
    stats.ttfbMs = millisecondsOf(curl, CURLINFO_STARTTRANSFER_TIME);
    stats.totalMs = millisecondsOf(curl, CURLINFO_TOTAL_TIME);
    curl_off_t speed = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK)
        stats.speedKbps = static_cast<qint64>(speed) / 1024;
    curl_off_t size = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size) == CURLE_OK)
        stats.sizeBytes = static_cast<qint64>(size);
    long version = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
        stats.http = httpVersionText(version);
    return stats;
}

// False when the wait ended because of a cancel.
bool sleepUnlessCancelled(int ms, const std::atomic<bool> &cancelled)
{
    // A fixed end point keeps steps that oversleep from adding up. A wait of 250 ms is slept as
    // about 100, 100 and 50 ms.
    const QDeadlineTimer deadline(ms);
    while (!cancelled.load(std::memory_order_acquire)) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return true;
        QThread::msleep(static_cast<unsigned long>(std::min(left, kSleepStepMs)));
    }
    return false;
}

// page must have kPageSize readable bytes; the loop bounds in _writeData see to that.
bool isZeroPage(const char *page)
{
    static const char zeroes[kPageSize] = {};
    return std::memcmp(page, zeroes, kPageSize) == 0;
}

} // namespace

// One easy handle serves all attempts, so an option set here or in the retry loop stays in force
// until it is changed. Apart from the successful end, every way out passes through
// deleteDownloadedFile(), which also closes the device.
void DownloadThread::run()
{
    qDebug() << "Download thread starting. isImage?" << (isImage() ? "true" : "false") << "filename:" << _filename;

    // The device is prepared only once the source has answered with a good status
    // (in the data sink's callback, before the first byte goes on): a source that is
    // missing, refused or down leaves the disk as it was.
    _devicePrepared = !isImage();

    if (_url.startsWith("file://") && _url.mid(7, 1) != "/") {
        _url.replace(0, 7, "file:////");
        qDebug() << "Corrected UNC URL to:" << redactUrlForLog(_url);
    }

    // libcurl keeps a pointer to this buffer, so it must live until the handle is cleaned up. An
    // empty first character later means that libcurl left no detailed text.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    _curl = curl_easy_init();
    if (!_curl) {
        _onDownloadError(tr("Error downloading: %1").arg(QString::fromUtf8(curl_easy_strerror(CURLE_FAILED_INIT))));
        deleteDownloadedFile();
        return;
    }

    const CurlNetworkConfig &config = CurlNetworkConfig::instance();
    // Otherwise libcurl may use signals for its name lookup timeouts, which does not go together
    // with a program of several threads.
    curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &DownloadThread::_curl_write_callback);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, &DownloadThread::_curl_xferinfo_callback);
    curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this);
    // Progress reports are off by default. Without them the xferinfo callback would not run, and
    // neither a cancel on a silent connection nor a rate below the floor would end the transfer.
    curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(_curl, CURLOPT_URL, _url.constData());
    curl_easy_setopt(_curl, CURLOPT_PROTOCOLS_STR, kSourceProtocols);
    curl_easy_setopt(_curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(_curl, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
    curl_easy_setopt(_curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(_curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // A status of 400 or above becomes an error, so that the body of an error page is not passed
    // on as image data.
    curl_easy_setopt(_curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, &DownloadThread::_curl_header_callback);
    curl_easy_setopt(_curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // Less than 100 bytes per second for 60 seconds ends the attempt with a timeout error, which
    // the retry policy then judges. The rate floor below is separate: it aborts through the
    // xferinfo callback.
    curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_LIMIT, 100L);
    // HTTP/2 is tried over TLS only; plain http stays with HTTP/1.1. The retry loop may lower this
    // for the attempts that follow.
    curl_easy_setopt(_curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(_curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(_curl, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(_curl, CURLOPT_TCP_KEEPINTVL, 15L);
    if (debugIPv4Only || config.ipv4Only) {
        qDebug() << "Using IPv4-only mode for download";
        curl_easy_setopt(_curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    }
    if (_curlBufferSize != 0)
        curl_easy_setopt(_curl, CURLOPT_BUFFERSIZE, static_cast<long>(_curlBufferSize));
    if (!_userAgent.isEmpty())
        curl_easy_setopt(_curl, CURLOPT_USERAGENT, _userAgent.constData());
    if (!config.caBundlePath.isEmpty())
        curl_easy_setopt(_curl, CURLOPT_CAINFO, config.caBundlePath.constData());

    // When this is empty, the option stays unset and libcurl still follows its own proxy
    // environment variables.
    const QByteArray proxy = _proxyForDownload(_url);
    if (!proxy.isEmpty())
        curl_easy_setopt(_curl, CURLOPT_PROXY, proxy.constData());

    emit preparationStatusUpdate(tr("Starting download..."));
    _transferTimer.start();
    // The clock and the floor must exist before the first perform, since the progress callback
    // uses both. The loop below does not restart them, so time spent in retries and back-off
    // counts as well.
    _rateClock.start();
    _rateFloor = std::make_unique<TransferRateFloor>(config.slowTransferMinimumRate, config.slowTransferWindowMs);
    // The guard has to know at which offset an attempt starts before its first header arrives;
    // hence the same call ahead of the perform in the loop.
    _responseGuard.beginAttempt(0);
    CURLcode c = curl_easy_perform(_curl);
    curl_slist *resumeHeaders = nullptr;

    DownloadRetryPolicy retryPolicy;
    // The second argument tells the policy whether any bytes were taken since the last retry, so
    // it can tell a transfer that moves on from one that is stuck at the same offset.
    while (c != CURLE_OK && retryPolicy.shouldRetry(c, _acceptedBytes != _lastRetryOffset)) {
        // A cancel may arrive together with a network error. Giving it the abort code leads it to
        // the quiet branch of the switch instead of another attempt or an error message.
        if (_cancelled.load(std::memory_order_acquire)) {
            c = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        const time_t now = std::time(nullptr);
        qDebug() << "HTTP connection lost. Error:" << curl_easy_strerror(c) << "Time:" << now;
        const DownloadRetryPolicy::Retry retry = retryPolicy.planRetry(c, now, _lastFailureTime);
        if (retry.http2Failure) {
            qDebug() << "HTTP/2 failure count:" << retry.http2Failures << "/"
                     << DownloadRetryPolicy::kHttp2FailureLimit;
            if (retry.fallBackToHttp11) {
                qDebug() << "Too many HTTP/2 failures, falling back to HTTP/1.1";
                curl_easy_setopt(_curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            }
        }
        if (retry.sslConnectRetry) {
            qDebug() << "SSL connect error, retrying with HTTP/1.1";
            curl_easy_setopt(_curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        }
        if (retry.sleepMs > 0) {
            qDebug() << "Sleeping 5 seconds";
            if (!sleepUnlessCancelled(retry.sleepMs, _cancelled)) {
                c = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        emit eventNetworkRetry(static_cast<uint>(retry.sleepMs),
                               QStringLiteral("error: %1; offset: %2 MB; http2_failures: %3")
                                   .arg(QString::fromUtf8(curl_easy_strerror(c)))
                                   .arg(_acceptedBytes / kMiB)
                                   .arg(retry.http2Failures));

        // Resume after the last byte the sink took: the progress counter may not
        // have seen the final chunks yet, and asking for them again would write
        // them twice.
        _lastFailureTime = now;
        _resumeOffset = _acceptedBytes;
        _lastRetryOffset = _acceptedBytes;
        curl_easy_setopt(_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(_acceptedBytes));
        // The rest of the same file, or (from a server that keeps to the protocol) the
        // whole of another one, which the guard then refuses.
        const QByteArray validator = _responseGuard.ifRangeValidator();
        // libcurl does not copy a header list, so each one has to outlive its perform. The old
        // list can go here because the handle gets the new one, or null, before it is used again.
        curl_slist_free_all(resumeHeaders);
        resumeHeaders = nullptr;
        // At offset 0 the whole file is requested and there is no range to make conditional. The
        // null list then also removes an If-Range header left from an earlier attempt.
        if (_acceptedBytes > 0 && !validator.isEmpty())
            resumeHeaders = curl_slist_append(nullptr, ("If-Range: " + validator).constData());
        curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, resumeHeaders);
        _responseGuard.beginAttempt(_acceptedBytes);
        c = curl_easy_perform(_curl);
    }

    TransferStatistics stats;
    QString primaryIp;
    if (c == CURLE_OK) {
        stats = readTransferStatistics(_curl);
    } else {
        char *ip = nullptr;
        // The address belongs to the handle, so it is copied before the cleanup.
        if (curl_easy_getinfo(_curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
            primaryIp = QString::fromUtf8(ip);
    }
    // The list is freed after the handle that refers to it. The switch below works only with
    // copied values and members.
    curl_easy_cleanup(_curl);
    _curl = nullptr;
    curl_slist_free_all(resumeHeaders);

    switch (c) {
    // Reached from the progress callback or from a cancel in the retry loop. If the transfer was
    // too slow and cancelled as well, the cancel wins and no error is shown.
    case CURLE_ABORTED_BY_CALLBACK:
        if (_tooSlow && !_cancelled.load(std::memory_order_acquire))
            _onDownloadError(_tooSlowText());
        deleteDownloadedFile();
        return;
    // libcurl reports this when the body or the header callback returns less than it was given, so
    // the cause must be found from the flags and the guard. Only when none of them explains it is
    // the device blamed.
    case CURLE_WRITE_ERROR:
        // A failed preparation has reported itself; a cancelled one ends quietly.
        if (_preparationFailed || _cancelled.load(std::memory_order_acquire)) {
            deleteDownloadedFile();
            return;
        }
        // A refused answer is the server's fault, not the device's.
        if (const auto refusal = _responseGuard.refusal(); refusal == DownloadResponseGuard::Refusal::RefusedAddress)
            _onDownloadError(refusedSourceText(redactUrlForLog(_responseGuard.refusedAddress().toString())));
        else if (refusal != DownloadResponseGuard::Refusal::None)
            _onDownloadError(tr("Error downloading: %1").arg(_transferRefusalText(refusal)));
        else
            _onWriteError();
        deleteDownloadedFile();
        return;
    case CURLE_OK:
        // An expected size of 0 or less means there is nothing to compare with. Otherwise a
        // transfer that libcurl considers complete can still be short: 900 bytes taken of 1000
        // announced ends as an error here.
        if (const qint64 announced = _responseGuard.expectedSize(); announced > 0 && _acceptedBytes < announced) {
            _onDownloadError(tr("Error downloading: %1")
                                 .arg(tr("The server sent only %1 of the %2 bytes the catalogue announced for this "
                                         "image. The image is incomplete.")
                                          .arg(_acceptedBytes)
                                          .arg(announced)));
            deleteDownloadedFile();
            return;
        }
        // A good answer without a body still ends on a prepared device.
        if (!_prepareDeviceOnce()) {
            deleteDownloadedFile();
            return;
        }
        qDebug() << "Download done in" << _transferTimer.elapsed() / 1000 << "seconds using" << stats.http;
        emit eventNetworkConnectionStats(
            QStringLiteral("dns_ms: %1; connect_ms: %2; tls_ms: %3; ttfb_ms: %4; total_ms: %5; speed_kbps: %6; "
                           "size_bytes: %7; http: %8")
                .arg(stats.dnsMs)
                .arg(stats.connectMs)
                .arg(stats.tlsMs)
                .arg(stats.ttfbMs)
                .arg(stats.totalMs)
                .arg(stats.speedKbps)
                .arg(stats.sizeBytes)
                .arg(stats.http));
        _onDownloadSuccess();
        return;
    default: {
        // libcurl reports a range error when the answer to a resume request is not a partial one.
        // If the guard saw a different file in it, the user is told of that instead of a technical
        // message.
        if (c == CURLE_RANGE_ERROR && _responseGuard.answeredAnotherFile()) {
            _onDownloadError(tr("Error downloading: %1").arg(_transferRefusalText(DownloadResponseGuard::Refusal::Changed)));
            deleteDownloadedFile();
            return;
        }
        // The buffer names the particular failure where there is one; the text for the code is
        // only general.
        QString message = errorBuffer[0] != '\0' ? QString::fromUtf8(errorBuffer)
                                                 : QString::fromUtf8(curl_easy_strerror(c));
        if (!primaryIp.isEmpty())
            message += QStringLiteral(" - Server IP: ") + primaryIp;
        _onDownloadError(tr("Error downloading: %1").arg(message));
        deleteDownloadedFile();
        return;
    }
    }
}

// Gives an empty text for None and for RefusedAddress. run() handles the latter beforehand through
// refusedSourceText(), because its message needs the address.
QString DownloadThread::_transferRefusalText(DownloadResponseGuard::Refusal refusal) const
{
    switch (refusal) {
    case DownloadResponseGuard::Refusal::InsecureRedirect:
        return tr("The server redirected the secure (https) download to an insecure (http) address. The redirect "
                  "was refused.");
    case DownloadResponseGuard::Refusal::RangeIgnored:
        return tr("The server did not continue the interrupted download where it broke off. The download was "
                  "stopped so that the image is not corrupted.");
    case DownloadResponseGuard::Refusal::Changed:
        return tr("The image changed on the server during the download. The write was stopped; please try again.");
    case DownloadResponseGuard::Refusal::SizeExceeded:
        return tr("The server sent more data than the catalogue announced for this image (%1 bytes). The write was "
                  "stopped.")
            .arg(_responseGuard.expectedSize());
    case DownloadResponseGuard::Refusal::SizeMismatch:
        return tr("The server announced %1 bytes for this image, but the catalogue announced %2 bytes. The write was "
                  "stopped.")
            .arg(_responseGuard.announcedSize())
            .arg(_responseGuard.expectedSize());
    case DownloadResponseGuard::Refusal::BadStatus:
        return tr("The server did not answer with the image.");
    case DownloadResponseGuard::Refusal::RefusedAddress:
    case DownloadResponseGuard::Refusal::None:
        break;
    }
    return QString();
}

// The address goes into the message unchanged, so the caller must redact it first, as run() does.
QString DownloadThread::refusedSourceText(const QString &shownUrl)
{
    return tr("Refused image source %1: images are only downloaded over HTTPS.").arg(shownUrl);
}

// Both values are rounded down: a floor of 50000 bytes per second is shown as 48 KB/s, a window of
// 30000 ms as 30 seconds. Without a floor object both read 0.
QString DownloadThread::_tooSlowText() const
{
    return tr("The download is too slow to finish: it brought less than %1 KB/s over the last %2 seconds.\n\n"
              "Please check your network connection and try again.")
        .arg(_rateFloor ? _rateFloor->minimumBytesPerSecond() / 1024 : 0)
        .arg(_rateFloor ? _rateFloor->windowMs() / 1000 : 0);
}

// Called for each body chunk and once more at the end of a good transfer. The first call does the
// work and later ones return its remembered outcome. For anything but an image run() sets
// _devicePrepared beforehand, so nothing is opened here.
bool DownloadThread::_prepareDeviceOnce()
{
    if (_devicePrepared)
        return !_preparationFailed;
    // Set before the attempt, so that a failed preparation is not tried again.
    _devicePrepared = true;
    // Once the user has been told "cancelled", the device is not even opened.
    _preparationFailed = _cancelled.load(std::memory_order_acquire) || !_openAndPrepareDevice();
    // The wait for the device (and the user's authorisation) is not the server's slowness.
    if (_rateFloor)
        _rateFloor->restart(_rateClock.elapsed(), _acceptedBytes);
    return !_preparationFailed;
}

// A stored address wins over the system settings. The answer "no proxy" is not stored, so it is
// looked up afresh for the next download.
QByteArray DownloadThread::_proxyForDownload(const QByteArray &url)
{
    {
        QMutexLocker lock(&_proxyMutex);
        if (!_proxy.isEmpty())
            return _proxy;
    }

    // Asked without the lock held: a proxy auto-configuration may take a while.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(
        QNetworkProxyQuery(QUrl::fromEncoded(url), QNetworkProxyQuery::UrlRequest));
    if (proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy)
        return {};
    const QNetworkProxy &system = proxies.first();
    QUrl proxyUrl;
    // With socks5h the proxy resolves the host name, not this machine. Any type other than
    // Socks5Proxy is addressed as an http proxy.
    proxyUrl.setScheme(system.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5h")
                                                                   : QStringLiteral("http"));
    proxyUrl.setHost(system.hostName());
    proxyUrl.setPort(system.port());
    // Logged before the user name and password are added, which keeps them out of the log.
    qDebug() << "Using proxy server:" << proxyUrl.toString();
    if (!system.user().isEmpty()) {
        proxyUrl.setUserName(system.user());
        proxyUrl.setPassword(system.password());
    }

    QMutexLocker lock(&_proxyMutex);
    // Another thread may have stored an address while the lock was released. The first one stays,
    // and both threads return the same.
    if (_proxy.isEmpty())
        _proxy = proxyUrl.toEncoded(QUrl::FullyEncoded);
    return _proxy;
}

// The order matters: the guard judges the data before the device is opened, and the device must be
// ready before anything is written. A return value other than len makes libcurl stop with
// CURLE_WRITE_ERROR.
size_t DownloadThread::_curl_write_callback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *self = static_cast<DownloadThread *>(userdata);
    const size_t len = size * nmemb;
    if (!self->_responseGuard.acceptBody(static_cast<qint64>(len)))
        return 0;
    if (!self->_prepareDeviceOnce())
        return 0;
    const size_t accepted = self->_writeData(ptr, len);
    // Only a chunk taken whole moves the count, which is also the offset for a resume and the size
    // compared at the end.
    if (accepted == len)
        self->_acceptedBytes += static_cast<qint64>(len);
    return accepted;
}

// libcurl counts each attempt from zero, so the resume offset is added. After a break at 300 MB of
// 1000 MB it reports a total of 700, and _dlTotal is 1000 again. A total of 0 means not yet known
// and leaves the last value alone. A non-zero return aborts the transfer.
int DownloadThread::_curl_xferinfo_callback(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                                            curl_off_t)
{
    auto *self = static_cast<DownloadThread *>(clientp);
    if (dltotal != 0)
        self->_dlTotal.store(self->_resumeOffset + static_cast<qint64>(dltotal), std::memory_order_release);
    self->_dlNow.store(self->_resumeOffset + static_cast<qint64>(dlnow), std::memory_order_release);
    if (self->_cancelled.load(std::memory_order_acquire))
        return 1;
    if (self->_rateFloor && !self->_rateFloor->keepsUp(self->_rateClock.elapsed(), self->_acceptedBytes)) {
        // Tells run() why the transfer was aborted, as a cancel ends with the same libcurl code.
        self->_tooSlow = true;
        return 1;
    }
    return 0;
}

size_t DownloadThread::_curl_header_callback(char *buffer, size_t size, size_t nitems, void *userdata)
{
    auto *self = static_cast<DownloadThread *>(userdata);
    const size_t len = size * nitems;
    // The buffer is not null-terminated, so the length is passed along. Trimming removes the line
    // end, and the blank line that closes the headers arrives as an empty one.
    const QByteArray line = QByteArray(buffer, static_cast<qsizetype>(len)).trimmed();
    qDebug() << "Received header:" << redactHeaderLineForLog(line);

    char *requestUrl = nullptr;
    // Asked anew for each line, because headers of redirect answers come through here too and the
    // address changes along the way.
    curl_easy_getinfo(self->_curl, CURLINFO_EFFECTIVE_URL, &requestUrl);
    if (!self->_responseGuard.acceptHeaderLine(line, QByteArray(requestUrl ? requestUrl : "")))
        return 0;
    // This must be the untrimmed length, or libcurl takes it for a failure.
    return len;
}

// Returns len when the whole chunk was taken; run() sees anything less as a write error. Without a
// file name the data is collected in memory.
size_t DownloadThread::_writeData(const char *buf, size_t len)
{
    if (_cancelled.load(std::memory_order_acquire))
        return 0;
    // The cache gets the chunk before any zero page is skipped, so it receives the complete data.
    _writeCache(buf, len);

    if (_filename.isEmpty()) {
        _inMemoryData.append(buf, static_cast<qsizetype>(len));
        return len;
    }
    // Skipping needs both a set _firstBlock and an empty expected hash. In all other cases the
    // chunk goes to _writeFile in one piece, zeroes included.
    if (!_firstBlock || !_expectedHash.isEmpty())
        return _writeFile(buf, len, {});

    // Without a hash to check, whole zero pages need not be written: the device is
    // positioned past them instead.
    const auto writePiece = [this, buf](size_t from, size_t to) {
        // An empty piece counts as success without a call, as when a chunk begins with zeroes. A
        // short write counts as failure.
        return from == to || _writeFile(buf + from, to - from, {}) == to - from;
    };
    // The bytes from pending up to pos are known to need writing but are not written yet. With
    // five pages of data, data, zero, zero, data, bytes 0 to 8192 are written, 8192 are skipped by
    // one seek, and 16384 to 20480 are written at the end.
    size_t pending = 0;
    size_t pos = 0;
    while (pos + kPageSize <= len) {
        if (!isZeroPage(buf + pos)) {
            pos += kPageSize;
            continue;
        }
        size_t runEnd = pos + kPageSize;
        while (runEnd + kPageSize <= len && isZeroPage(buf + runEnd))
            runEnd += kPageSize;
        // The data ahead of the run must go out first, because the seek below counts from the
        // current device position.
        if (!writePiece(pending, pos))
            return 0;
        const size_t run = runEnd - pos;
        if (_fileOps->Seek(_fileOps->Tell() + run) != olvn_obrel::FileError::Success)
            return 0;
        // Skipped bytes count as written, so the counter keeps step with the device position.
        _bytesWritten.fetch_add(static_cast<qint64>(run));
        pending = pos = runEnd;
    }
    // Writes what follows the last run, including a tail shorter than a page even if it is all
    // zeroes.
    if (!writePiece(pending, len))
        return 0;
    return len;
}

// Without a file name the data was only kept in memory, so there is nothing to close.
void DownloadThread::deleteDownloadedFile()
{
    if (_filename.isEmpty())
        return;
    // The device is closed once, and only after the last thread that writes to it.
    _waitForDecompressingThread();
    // The check covers downloads that ended before the device was opened.
    if (_fileOps && _fileOps->IsOpen())
        _fileOps->Close();
    _cancelCacheFile();
}
