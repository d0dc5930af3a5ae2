#pragma once

#include "diskidentity.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <optional>

class DownloadThread;
class DriveListModel;

// Runs one image write at a time for the wizard: picks the cache or the network,
// starts the worker, polls its counters and turns its end into a state.
class TavixImageWriter : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(double writeProgress READ writeProgress NOTIFY writeProgressChanged)
    Q_PROPERTY(double verifyProgress READ verifyProgress NOTIFY verifyProgressChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool readingFromCache READ readingFromCache NOTIFY readingFromCacheChanged)
    Q_PROPERTY(double downloadSpeed READ downloadSpeed NOTIFY downloadSpeedChanged)
    Q_PROPERTY(double writeSpeed READ writeSpeed NOTIFY writeSpeedChanged)

public:
    enum WriteState {
        Idle = 0,
        Preparing = 1,
        Downloading = 2,
        Writing = 3,
        Verifying = 4,
        Finalizing = 5,
        CustomizingImage = 6,
        Succeeded = 7,
        Failed = 8,
        Cancelled = 9,
    };
    Q_ENUM(WriteState)

    enum class WorkerSource { Network, Cache };
    // Makes the worker of one write; tests replace it with stand-in workers.
    using WorkerFactory = std::function<DownloadThread *(WorkerSource source, const QByteArray &src,
                                                          const QByteArray &device, const QByteArray &sha256,
                                                          QObject *parent)>;

    explicit TavixImageWriter(QObject *parent = nullptr);
    ~TavixImageWriter() override;

    QString state() const;
    WriteState writeState() const { return _state; }
    double downloadProgress() const { return _downloadProgress; }
    double writeProgress() const { return _writeProgress; }
    double verifyProgress() const { return _verifyProgress; }
    QString statusText() const { return _statusText; }
    bool busy() const;
    bool readingFromCache() const { return _readingFromCache; }
    double downloadSpeed() const { return _downloadSpeed; }
    double writeSpeed() const { return _writeSpeed; }

    Q_INVOKABLE void setSrc(const QString &url, qint64 downloadSize, qint64 extractSize, const QString &sha256);
    Q_INVOKABLE void setDst(const QString &device, qint64 deviceSize);
    // The disk of the drive list's row `driveId`, as the user chose it: the write
    // goes to the disk that row was made for or nowhere. False when that row is no
    // longer listed with this path and size.
    Q_INVOKABLE bool setDst(const QString &device, qint64 deviceSize, int driveId);
    Q_INVOKABLE void startWrite();
    Q_INVOKABLE void cancelWrite();
    Q_INVOKABLE void setCustomization(const QVariantMap &settings);
    Q_INVOKABLE void formatDevice(const QString &device, const QString &fsType = QStringLiteral("fat32"));
    Q_INVOKABLE QString cacheDir() const;
    Q_INVOKABLE bool isCachingEnabled() const { return _cachingEnabled; }
    Q_INVOKABLE void setCachingEnabled(bool enabled) { _cachingEnabled = enabled; }
    Q_INVOKABLE bool isVerifyEnabled() const { return _verifyEnabled; }
    Q_INVOKABLE void setVerifyEnabled(bool enabled) { _verifyEnabled = enabled; }

    void setDriveListModel(DriveListModel *model) { _driveListModel = model; }
    void setWorkerFactory(WorkerFactory factory);

    // The expected hash as the cache may use it: 64 hex digits, lower-cased; empty otherwise.
    static QString cacheKeyForHash(const QString &sha256);

signals:
    void stateChanged();
    void downloadProgressChanged();
    void writeProgressChanged();
    void verifyProgressChanged();
    void statusTextChanged();
    void busyChanged();
    void readingFromCacheChanged();
    void downloadSpeedChanged();
    void writeSpeedChanged();
    void writeSucceeded();
    void writeFailed(QString errorMessage);
    void writeCancelled();

private slots:
    void onWriteFinished();
    void onWriteError(const QString &msg);

private:
    void setState(WriteState state);
    void setStatusText(const QString &text);
    void pollProgress();
    void setDriveScanPaused(bool paused);
    // The disk the drive list shows under this path and size (in the chosen row,
    // when the choice named one), or nothing.
    std::optional<olvn_obrel::DiskIdentity> listedDisk(const QString &device, qint64 size) const;
    // Why the confirmed destination cannot be written now; empty when it can.
    QString destinationRefusal() const;
    // Refuses the write before anything is touched when the source is no secure download.
    bool refuseInsecureSource();
    void connectWorker(DownloadThread *worker);
    bool isCurrentWrite(const DownloadThread *worker) const;
    void endWrite();

    WriteState _state = Idle;
    double _downloadProgress = 0;
    double _writeProgress = 0;
    double _verifyProgress = 0;
    QString _statusText;
    double _downloadSpeed = 0;
    double _writeSpeed = 0;
    qint64 _lastDownloadedSample = 0;
    qint64 _lastWrittenSample = 0;
    qint64 _lastSampleTime = 0;
    QString _srcUrl;
    qint64 _downloadSize = 0;
    qint64 _extractSize = 0;
    QString _expectedSha256;
    QString _dstDevice;
    qint64 _deviceSize = 0;
    // The disk confirmed with setDst(): nothing when the drive list did not show it.
    std::optional<olvn_obrel::DiskIdentity> _dstIdentity;
    // Set by setDst() until the write ends: a later setDst() of the same path and
    // size keeps the identity taken then.
    bool _dstConfirmed = false;
    // The drive list's row the user chose, when the wizard named it.
    std::optional<int> _dstDriveId;
    QVariantMap _customizationSettings;
    // The worker of the latest write. It stays set after every end of the write
    // (success, error, cancel) until the worker is gone, its thread ended and its
    // device closed, so no second write can start on the same device meanwhile.
    QPointer<DownloadThread> _worker;
    // Set once the current write has ended or was cancelled: its worker's later
    // signals are ignored.
    bool _workerDone = false;
    DriveListModel *_driveListModel = nullptr;
    QTimer _pollTimer;
    bool _cachingEnabled = true;
    bool _verifyEnabled = true;
    bool _readingFromCache = false;
    WorkerFactory _workerFactory;
};
