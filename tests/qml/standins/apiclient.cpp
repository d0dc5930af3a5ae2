/*
 * Stands in for a client by writing down calls instead of making them. Each fetch or version check
 * appends one text entry to a shared list, in call order, and returns without emitting a signal or
 * touching the loading flag. The platform, region and version questions are answered on the spot
 * from constants or plain comparisons. The driver's setters change the observable state.
 */
#include "apiclient.h"

namespace tavix::standin {

ApiClient::ApiClient(QObject *parent)
    : QObject(parent)
{
}

void ApiClient::fetchDevices()
{
    m_requests << QStringLiteral("devices");
}

void ApiClient::fetchImages(const QString &deviceId)
{
    // The id follows the colon unchanged, so a call with "a1" is recorded as "images:a1".
    m_requests << QStringLiteral("images:") + deviceId;
}

void ApiClient::fetchFirmware(const QString &deviceId)
{
    m_requests << QStringLiteral("firmware:") + deviceId;
}

void ApiClient::fetchSignedImageUrl(const QString &imageId)
{
    m_requests << QStringLiteral("signed-image:") + imageId;
}

void ApiClient::fetchSignedFirmwareUrl(const QString &firmwareId)
{
    m_requests << QStringLiteral("signed-firmware:") + firmwareId;
}

void ApiClient::checkVersion()
{
    m_requests << QStringLiteral("version");
}

QString ApiClient::currentPlatform() const
{
    return QStringLiteral("linux");
}

QString ApiClient::regionCode() const
{
    return QStringLiteral("global");
}

bool ApiClient::isUpdateAvailable(const QString &latestVersion, const QString &currentVersion)
{
    // Versions are not ordered, so any difference counts: latest "1.2" against current "1.3" gives
    // true.
    return latestVersion != currentVersion;
}

void ApiClient::skipVersion(const QString &version)
{
    m_skippedVersions << version;
}

bool ApiClient::isVersionSkipped(const QString &version)
{
    // Only the newest skip counts: after skipping "1.1" and then "1.2", "1.1" no longer reports as
    // skipped, though both stay in the list.
    return (m_skippedVersions.isEmpty() ? QString() : m_skippedVersions.last()) == version;
}

void ApiClientDriver::setLoading(bool loading)
{
    // Setting the same value again returns early, so QML sees a notification only for a real
    // change.
    if (m_loading == loading)
        return;
    m_loading = loading;
    Q_EMIT loadingChanged();
}

void ApiClientDriver::setErrorMessage(const QString &message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

} // namespace tavix::standin
