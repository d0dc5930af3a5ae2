/*
 * Declares a QObject that QML can call and bind to, and a subclass that opens its recorded state
 * to tests. Calls from QML land in protected lists in the base, and the subclass reads those lists
 * and sets the loading flag and error text. Both roles live in one object, so a test drives the
 * very instance that QML is using. Answers arrive only when something emits the ready or failed
 * signals, as the request methods never do.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

namespace tavix::standin {

// The QML face of ApiClient. Tests emit its signals in place of the server's
// answers; the driver records what QML asked for.
class ApiClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    explicit ApiClient(QObject *parent = nullptr);

    bool loading() const { return m_loading; }
    QString errorMessage() const { return m_errorMessage; }

    Q_INVOKABLE void fetchDevices();
    Q_INVOKABLE void fetchImages(const QString &deviceId);
    Q_INVOKABLE void fetchFirmware(const QString &deviceId);
    Q_INVOKABLE void fetchSignedImageUrl(const QString &imageId);
    Q_INVOKABLE void fetchSignedFirmwareUrl(const QString &firmwareId);
    Q_INVOKABLE void checkVersion();
    Q_INVOKABLE QString currentPlatform() const;
    Q_INVOKABLE QString regionCode() const;
    Q_INVOKABLE bool isUpdateAvailable(const QString &latestVersion, const QString &currentVersion);
    Q_INVOKABLE void skipVersion(const QString &version);
    Q_INVOKABLE bool isVersionSkipped(const QString &version);

Q_SIGNALS:
    void loadingChanged();
    void errorMessageChanged();
    void devicesReady(const QJsonArray &devices);
    // The device id travels with the list, so a handler can tell which device an answer belongs
    // to.
    void imagesReady(const QString &deviceId, const QJsonArray &images);
    void firmwareReady(const QString &deviceId, const QJsonArray &firmware);
    // Sizes are 64-bit because a byte count above 2147483647 would not fit a 32-bit int.
    void signedImageUrlReady(const QString &imageId, const QString &signedUrl, qint64 downloadSize,
                             qint64 extractSize, const QString &sha256);
    void signedFirmwareUrlReady(const QString &firmwareId, const QString &signedUrl, qint64 downloadSize,
                                const QString &sha256);
    void versionReady(const QJsonObject &versionInfo);
    void updateAvailable(const QJsonObject &versionInfo);
    void requestFailed(const QString &error);

protected:
    // Protected rather than private, since the driver subclass reads and writes these fields
    // directly.
    bool m_loading = false;
    QString m_errorMessage;
    // Grows by one entry per request and is never cleared here, so repeated calls show up as
    // duplicates.
    QStringList m_requests;
    QStringList m_skippedVersions;
};

// Neither list property has a NOTIFY signal, so a QML binding to it won't refresh by itself; read
// it after the action under test.
class ApiClientDriver : public ApiClient
{
    Q_OBJECT
    Q_PROPERTY(QStringList requests READ requests)
    Q_PROPERTY(QStringList skippedVersions READ skippedVersions)

public:
    using ApiClient::ApiClient;
    QStringList requests() const { return m_requests; }
    QStringList skippedVersions() const { return m_skippedVersions; }
    Q_INVOKABLE void setLoading(bool loading);
    Q_INVOKABLE void setErrorMessage(const QString &message);
};

} // namespace tavix::standin
