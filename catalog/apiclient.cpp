/*
 * Asks the catalogue server for device, image, firmware and version data and hands the parsed JSON
 * answers on as signals. The public fetches build a URL and a text tag and pass both to doGet(),
 * which hangs the tag on the reply so that onReplyFinished() and dispatch() can later tell which
 * signal the answer belongs to. While a reply runs, guardReply() gathers its body in m_bodies,
 * limits its size and decides on redirects; a reply ended there carries its reason as a property.
 * An id that cannot be a path segment goes to refuseId() instead, which reports the failure from
 * the event loop without sending anything. The loading flag and the error text are shared by all
 * requests, not kept per request.
 */
#include "apiclient.h"

#include "catalogbaseurl.h"
#include "catalogidentity.h"
#include "jsonvalue.h"
#include "transportpolicy.h"

#include <QDebug>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace {

const char kTagProperty[] = "tag";
// Set on a reply that the client ended itself, with the reason.
const char kFailureProperty[] = "failure";
const QString kSkippedVersionKey = QStringLiteral("update/skippedVersion");

// An id from the server becomes exactly one path segment, every reserved character
// percent-encoded. The empty id and the dot segments "." and ".." cannot be one: URL
// handling resolves them (encoded dots included) into another resource's path.
bool isPathSegment(const QString &id)
{
    // The dots need this test because percent-encoding leaves "." unchanged: "/images/" followed
    // by ".." would resolve to the parent path.
    return !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..");
}

// Encodes "/" as well, so "a/b" becomes "a%2Fb" and stays one segment. Callers test the id with
// isPathSegment() first.
QString pathSegment(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// One number of a dotted version. A missing part, a part that is not a plain decimal number and
// one too large for int all count as 0.
int versionPart(const QStringList &parts, qsizetype index)
{
    if (index >= parts.size())
        return 0;
    bool ok = false;
    const int value = parts.at(index).toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

ApiClient::ApiClient(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_baseUrl(tavix::catalog::catalogBaseUrl())
{
    // Connected to the manager, not to each reply, so this one slot ends all requests and needs
    // the tag to tell them apart.
    connect(m_manager, &QNetworkAccessManager::finished, this, &ApiClient::onReplyFinished);
}

ApiClient::~ApiClient() = default;

bool ApiClient::loading() const
{
    return m_loading;
}

QString ApiClient::errorMessage() const
{
    return m_errorMessage;
}

QString ApiClient::baseUrl() const
{
    return m_baseUrl;
}

// Applies to requests started afterwards. The time-out message in onReplyFinished() reads the
// value current at that moment, not the one the request was started with.
void ApiClient::setTransferTimeout(std::chrono::milliseconds timeout)
{
    m_transferTimeout = timeout;
}

// Read anew at each check, so a change also affects replies already under way.
void ApiClient::setReplySizeLimit(qint64 bytes)
{
    m_replySizeLimit = bytes;
}

void ApiClient::fetchDevices()
{
    doGet(m_baseUrl + QStringLiteral("/devices"), QStringLiteral("devices"));
}

void ApiClient::fetchImages(const QString &deviceId)
{
    // The tag is the same one the request would have had, so a refusal is logged like any other
    // failure of that fetch.
    if (!isPathSegment(deviceId))
        return refuseId(QStringLiteral("images:") + deviceId, deviceId);
    doGet(m_baseUrl + QStringLiteral("/images/") + pathSegment(deviceId), QStringLiteral("images:") + deviceId);
}

void ApiClient::fetchFirmware(const QString &deviceId)
{
    if (!isPathSegment(deviceId))
        return refuseId(QStringLiteral("firmware:") + deviceId, deviceId);
    doGet(m_baseUrl + QStringLiteral("/firmware/") + pathSegment(deviceId), QStringLiteral("firmware:") + deviceId);
}

void ApiClient::fetchSignedImageUrl(const QString &imageId)
{
    if (!isPathSegment(imageId))
        return refuseId(QStringLiteral("signed-image:") + imageId, imageId);
    doGet(m_baseUrl + QStringLiteral("/images/") + pathSegment(imageId) + QStringLiteral("/signed-url?region=")
              + regionCode(),
          QStringLiteral("signed-image:") + imageId);
}

void ApiClient::fetchSignedFirmwareUrl(const QString &firmwareId)
{
    if (!isPathSegment(firmwareId))
        return refuseId(QStringLiteral("signed-firmware:") + firmwareId, firmwareId);
    doGet(m_baseUrl + QStringLiteral("/firmware/") + pathSegment(firmwareId) + QStringLiteral("/signed-url?region=")
              + regionCode(),
          QStringLiteral("signed-firmware:") + firmwareId);
}

void ApiClient::checkVersion()
{
    doGet(m_baseUrl + QStringLiteral("/version?platform=") + currentPlatform() + QStringLiteral("&region=")
              + regionCode(),
          QStringLiteral("version"));
}

QString ApiClient::currentPlatform() const
{
    return QStringLiteral("linux");
}

QString ApiClient::regionCode() const
{
    return QLocale::system().territory() == QLocale::China ? QStringLiteral("cn") : QStringLiteral("global");
}

// Compares part by part as numbers, the first difference deciding: "1.10" is newer than "1.9"
// because 10 > 9. The shorter version is padded with zeros, so "1.2" and "1.2.0" are equal and
// give false.
bool ApiClient::isUpdateAvailable(const QString &latestVersion, const QString &currentVersion)
{
    const QStringList latest = latestVersion.split(QLatin1Char('.'));
    const QStringList current = currentVersion.split(QLatin1Char('.'));
    const qsizetype count = std::max(latest.size(), current.size());
    for (qsizetype i = 0; i < count; ++i) {
        const int l = versionPart(latest, i);
        const int c = versionPart(current, i);
        if (l != c)
            return l > c;
    }
    return false;
}

void ApiClient::skipVersion(const QString &version)
{
    QSettings().setValue(kSkippedVersionKey, version);
}

// Matches the exact text of the one stored version: after skipping "1.4.0", "1.5.0" is announced
// again. With nothing stored the setting reads as empty and matches only an empty version.
bool ApiClient::isVersionSkipped(const QString &version)
{
    return QSettings().value(kSkippedVersionKey).toString() == version;
}

void ApiClient::doGet(const QString &url, const QString &tag)
{
    setLoading(true);
    setErrorMessage(QString());

    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, tavix::catalog::userAgent());
    // Without it a server that accepts the connection and then says nothing would keep
    // the request, and the page waiting on it, open for ever.
    request.setTransferTimeout(int(m_transferTimeout.count()));
    // Under this policy a redirect waits until redirectAllowed() is emitted, which guardReply()
    // does after checking the target.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *reply = m_manager->get(request);
    reply->setProperty(kTagProperty, tag);
    guardReply(reply);
}

void ApiClient::guardReply(QNetworkReply *reply)
{
    using tavix::catalog::Hop;
    // The body is taken as it arrives, so the network layer holds back no more than its
    // read buffer, and the count stops the reply as soon as the limit is passed.
    reply->setReadBufferSize(kReadBufferSize);
    // The entry lives until onReplyFinished() takes it out.
    m_bodies.insert(reply, QByteArray());
    // A reply that has ended is left alone, whatever it still emits.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        // An early stop on the announced length. A missing header reads as 0 and passes here, so
        // the count of arrived bytes remains the real limit.
        if (!reply->isFinished() && reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > m_replySizeLimit)
            endReply(reply, tooLargeText());
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (!reply->isFinished() && !takeArrivedBody(reply))
            endReply(reply, tooLargeText());
    });
    // The last address accepted. Each redirect is judged against the hop before it, not against
    // the first URL, and the shared pointer lets the lambda update it between calls.
    auto hop = std::make_shared<QUrl>(reply->url());
    connect(reply, &QNetworkReply::redirected, this, [this, reply, hop](const QUrl &target) {
        if (reply->isFinished())
            return;
        switch (tavix::catalog::checkHop(*hop, target)) {
        case Hop::Allowed:
            *hop = target;
            Q_EMIT reply->redirectAllowed();
            return;
        case Hop::Refused:
            return endReply(reply, tr("Refused catalogue address %1: the catalogue is only fetched over HTTPS.")
                                       .arg(tavix::catalog::addressForMessage(target)));
        case Hop::Downgrade:
            return endReply(reply, tr("Insecure redirect refused: %1").arg(tavix::catalog::addressForMessage(target)));
        }
    });
}

// Moves waiting bytes into the reply's body and returns false once the limit is passed. The one
// extra byte tells "exactly full" from "too large": with a limit of 100, 90 bytes held and 50
// waiting, it reads min(50, 11) = 11, and 101 > 100 fails. A further call then reads 0 bytes.
bool ApiClient::takeArrivedBody(QNetworkReply *reply)
{
    QByteArray &body = m_bodies[reply];
    // Never more than one byte past the limit (and never a buffer larger than what waits).
    body += reply->read(std::min(reply->bytesAvailable(), m_replySizeLimit + 1 - body.size()));
    return body.size() <= m_replySizeLimit;
}

QString ApiClient::tooLargeText() const
{
    return tr("The server's answer is too large: more than %1 bytes.").arg(m_replySizeLimit);
}

void ApiClient::endReply(QNetworkReply *reply, const QString &reason)
{
    // The first reason stands; a later one for the same reply is dropped.
    if (reply->isFinished() || reply->property(kFailureProperty).isValid())
        return;
    // Must be set before abort(), which runs onReplyFinished() before it returns.
    reply->setProperty(kFailureProperty, reason);
    reply->abort(); // its end follows at once and reports the reason
}

void ApiClient::onReplyFinished(QNetworkReply *reply)
{
    // Deferred because the reply may still be on the call stack, as when endReply() aborts it.
    reply->deleteLater();
    const QString tag = reply->property(kTagProperty).toString();
    // Cleared before any result signal, so a slot that starts the next request from one leaves
    // loading set to true.
    setLoading(false);

    // Collects what arrived with the end of the reply and was not yet read.
    const bool withinLimit = takeArrivedBody(reply);
    const QByteArray body = m_bodies.take(reply);
    // Has to come before the network error test: abort() also leaves OperationCanceledError, which
    // would be reported as a time-out.
    if (const QVariant failure = reply->property(kFailureProperty); failure.isValid()) {
        reportFailure(tag, failure.toString());
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The seconds in the message are rounded up: 1500 ms gives (1500 + 999) / 1000 = 2.
    if (reply->error() != QNetworkReply::NoError || status >= 400) {
        // The client aborts nothing itself: a cancelled reply is one the transfer time-out ended.
        const QString reason = reply->error() == QNetworkReply::OperationCanceledError
            ? tr("No data received for %1 seconds").arg((m_transferTimeout.count() + 999) / 1000)
            : reply->errorString();
        reportNetworkError(tag, reason);
        return;
    }

    if (!withinLimit) {
        reportFailure(tag, tooLargeText());
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Null means the body did not parse, an empty body included. A top-level array does parse, and
    // object() then gives dispatch() an empty object.
    if (document.isNull()) {
        const QString message = tr("Invalid JSON response");
        setErrorMessage(message);
        Q_EMIT requestFailed(message);
        return;
    }
    setErrorMessage(QString());
    dispatch(tag, document.object());
}

void ApiClient::reportNetworkError(const QString &tag, const QString &reason)
{
    reportFailure(tag, tr("Network error: %1").arg(reason));
}

void ApiClient::reportFailure(const QString &tag, const QString &message)
{
    // Stored before requestFailed is emitted, so a slot that calls errorMessage() gets the new
    // text.
    setErrorMessage(message);
    Q_EMIT requestFailed(message);
    qWarning().noquote() << "API request failed:" << tag << message;
}

void ApiClient::refuseId(const QString &tag, const QString &id)
{
    // Nothing is sent, but the page sees what any request shows: loading and a cleared
    // error now, then the end and its failure once the call has returned.
    setLoading(true);
    setErrorMessage(QString());
    const QString message = tr("Request refused: invalid id \"%1\"").arg(id);
    // With this object as context, the queued call is dropped if the client is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, tag, message] {
            setLoading(false);
            reportFailure(tag, message);
        },
        Qt::QueuedConnection);
}

// Picks the signal by tag. The id is what follows the prefix, so the number given to mid() must
// equal the prefix length ("images:" is 7), and an id with a colon of its own stays whole:
// "images:a:b" gives "a:b". Prefixes are matched at the start, so "signed-firmware:" is not taken
// for "firmware:".
void ApiClient::dispatch(const QString &tag, const QJsonObject &answer)
{
    using namespace tavix::catalog;

    if (tag == QLatin1String("devices")) {
        const QJsonArray devices = jsonArray(answer, QLatin1String("devices"));
        Q_EMIT devicesReady(devices);
        qDebug().noquote() << "Devices fetched:" << devices.size();
    } else if (tag.startsWith(QLatin1String("images:"))) {
        const QString id = tag.mid(7);
        const QJsonArray images = jsonArray(answer, QLatin1String("images"));
        Q_EMIT imagesReady(id, images);
        qDebug().noquote() << "Images fetched for" << id << ":" << images.size();
    } else if (tag.startsWith(QLatin1String("firmware:"))) {
        const QString id = tag.mid(9);
        const QJsonArray firmware = jsonArray(answer, QLatin1String("firmware"));
        Q_EMIT firmwareReady(id, firmware);
        qDebug().noquote() << "Firmware fetched for" << id << ":" << firmware.size();
    } else if (tag.startsWith(QLatin1String("signed-image:"))) {
        const QString id = tag.mid(13);
        Q_EMIT signedImageUrlReady(id, jsonString(answer, QLatin1String("signed_url")),
                                   jsonInteger(answer, QLatin1String("download_size")),
                                   jsonInteger(answer, QLatin1String("extract_size")),
                                   jsonString(answer, QLatin1String("image_sha256")));
        qDebug().noquote() << "Signed image URL for" << id;
    } else if (tag.startsWith(QLatin1String("signed-firmware:"))) {
        const QString id = tag.mid(16);
        Q_EMIT signedFirmwareUrlReady(id, jsonString(answer, QLatin1String("signed_url")),
                                      jsonInteger(answer, QLatin1String("download_size")),
                                      jsonString(answer, QLatin1String("firmware_sha256")));
        qDebug().noquote() << "Signed firmware URL for" << id;
    } else if (tag == QLatin1String("version")) {
        Q_EMIT versionReady(answer);
        qDebug().noquote() << "Version info:" << QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
        const QString latest = jsonString(answer, QLatin1String("latest_version"));
        // versionReady has gone out by now in either case; skipping a version holds back only
        // updateAvailable.
        if (!isVersionSkipped(latest) && isUpdateAvailable(latest, clientVersion()))
            Q_EMIT updateAvailable(answer);
    }
}

void ApiClient::setErrorMessage(const QString &message)
{
    // Notifies on a real change only, so clearing an empty error is silent.
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

void ApiClient::setLoading(bool loading)
{
    if (m_loading == loading)
        return;
    // Stored before the signal, so slots that call loading() see the new state.
    m_loading = loading;
    Q_EMIT loadingChanged();
}
