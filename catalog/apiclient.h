#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>

// Forward declarations suffice, since the header uses these types only through pointers.
class QNetworkAccessManager;
class QNetworkReply;

// The client of the maker's catalogue server: robot models, their images and firmware,
// signed download URLs and the latest application version, one signal per answer.
class ApiClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    // A request that has received nothing for this long ends as a network error.
    static constexpr std::chrono::milliseconds kDefaultTransferTimeout{30000};
    // The largest answer read. The lists are small by nature (kilobytes); a server that
    // sends more is stopped there, and memory stays bounded whatever it sends.
    static constexpr qint64 kDefaultReplySizeLimit = 16 * 1024 * 1024;

    explicit ApiClient(QObject *parent = nullptr);
    ~ApiClient() override;

    bool loading() const;
    QString errorMessage() const;

    // The origin and "/api/v1", fixed when the client is made (see catalogbaseurl.h).
    QString baseUrl() const;
    void setTransferTimeout(std::chrono::milliseconds timeout);
    void setReplySizeLimit(qint64 bytes);

    Q_INVOKABLE void fetchDevices();
    Q_INVOKABLE void fetchImages(const QString &deviceId);
    Q_INVOKABLE void fetchFirmware(const QString &deviceId);
    // The answer repeats the id passed in, so a listener can tell which item a URL belongs to.
    Q_INVOKABLE void fetchSignedImageUrl(const QString &imageId);
    Q_INVOKABLE void fetchSignedFirmwareUrl(const QString &firmwareId);
    Q_INVOKABLE void checkVersion();

    Q_INVOKABLE QString currentPlatform() const;
    Q_INVOKABLE QString regionCode() const;
    // True only when the first argument is strictly newer; equal versions give false.
    Q_INVOKABLE bool isUpdateAvailable(const QString &latestVersion, const QString &currentVersion);
    Q_INVOKABLE void skipVersion(const QString &version);
    Q_INVOKABLE bool isVersionSkipped(const QString &version);

Q_SIGNALS:
    void loadingChanged();
    void errorMessageChanged();
    void devicesReady(const QJsonArray &devices);
    void imagesReady(const QString &deviceId, const QJsonArray &images);
    void firmwareReady(const QString &deviceId, const QJsonArray &firmware);
    void signedImageUrlReady(const QString &imageId, const QString &signedUrl, qint64 downloadSize, qint64 extractSize,
                             const QString &sha256);
    void signedFirmwareUrlReady(const QString &firmwareId, const QString &signedUrl, qint64 downloadSize,
                                const QString &sha256);
    void versionReady(const QJsonObject &versionInfo);
    // Follows versionReady() with the same object, and only when the version is newer than the
    // running one and not skipped.
    void updateAvailable(const QJsonObject &versionInfo);
    // Carries the text also held in errorMessage; the request's tag goes to the log for network
    // failures and refused ids.
    void requestFailed(const QString &error);

private Q_SLOTS:
    void onReplyFinished(QNetworkReply *reply);

private:
    void doGet(const QString &url, const QString &tag);
    // Holds a reply to the transport rule at every redirect and to the size limit as
    // its bytes arrive; a reply that breaks either ends with the reason.
    void guardReply(QNetworkReply *reply);
    void endReply(QNetworkReply *reply, const QString &reason);
    // Moves what has arrived of the reply's body into m_bodies; false once it holds more
    // than the limit (it never holds more than one byte past it).
    bool takeArrivedBody(QNetworkReply *reply);
    QString tooLargeText() const;
    void setErrorMessage(const QString &message);
    void setLoading(bool loading);
    void dispatch(const QString &tag, const QJsonObject &answer);
    void reportNetworkError(const QString &tag, const QString &reason);
    void reportFailure(const QString &tag, const QString &message);
    void refuseId(const QString &tag, const QString &id);

    QNetworkAccessManager *m_manager;
    QString m_baseUrl;
    std::chrono::milliseconds m_transferTimeout = kDefaultTransferTimeout;
    qint64 m_replySizeLimit = kDefaultReplySizeLimit;
    static constexpr qint64 kReadBufferSize = 64 * 1024;
    QHash<QNetworkReply *, QByteArray> m_bodies; // the body so far of each reply in flight
    // Changed only through setLoading(), so that loadingChanged() accompanies each real change;
    // m_errorMessage follows the same rule with its own setter.
    bool m_loading = false;
    QString m_errorMessage;
};
