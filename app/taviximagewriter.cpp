#include "taviximagewriter.h"

#include "downloadextractthread.h"
#include "drivelistmodel.h"
#include "localfileextractthread.h"
#include "logredaction.h"
#include "transportpolicy.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace {

const char *const stateNames[] = {
    "idle", "preparing", "downloading", "writing", "verifying",
    "finalizing", "customizing", "succeeded", "failed", "cancelled",
};

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

DownloadThread *createWorker(TavixImageWriter::WorkerSource source, const QByteArray &src, const QByteArray &device,
                             const QByteArray &sha256, QObject *parent)
{
    if (source == TavixImageWriter::WorkerSource::Cache)
        return new LocalFileExtractThread(src, device, sha256, parent);
    return new DownloadExtractThread(src, device, sha256, parent);
}

} // namespace

TavixImageWriter::TavixImageWriter(QObject *parent)
    : QObject(parent)
    , _workerFactory(createWorker)
{
    _pollTimer.setInterval(100);
    _pollTimer.setSingleShot(false);
    connect(&_pollTimer, &QTimer::timeout, this, &TavixImageWriter::pollProgress);
}

TavixImageWriter::~TavixImageWriter()
{
    if (_state == Downloading || _state == Writing || _state == Verifying)
        cancelWrite();
    // The workers are children: each one's destructor waits for its own threads.
}

void TavixImageWriter::setWorkerFactory(WorkerFactory factory)
{
    _workerFactory = factory ? std::move(factory) : WorkerFactory(createWorker);
}

QString TavixImageWriter::state() const
{
    return QString::fromLatin1(stateNames[_state]);
}

bool TavixImageWriter::busy() const
{
    return _state != Idle && _state != Succeeded && _state != Failed && _state != Cancelled;
}

QString TavixImageWriter::cacheDir() const
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/TavixObrel");
}

QString TavixImageWriter::cacheKeyForHash(const QString &sha256)
{
    // The hash becomes a file name that may be deleted: only a plain digest qualifies.
    static const QRegularExpression digest(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    return digest.match(sha256).hasMatch() ? sha256.toLower() : QString();
}

void TavixImageWriter::setSrc(const QString &url, qint64 downloadSize, qint64 extractSize, const QString &sha256)
{
    _srcUrl = url;
    _downloadSize = downloadSize;
    _extractSize = extractSize;
    _expectedSha256 = sha256;
    qDebug() << "Source set:" << redactUrlForLog(url) << "download:" << downloadSize << "extract:" << extractSize;
}

void TavixImageWriter::setDst(const QString &device, qint64 deviceSize)
{
    // The wizard names the disk when the user confirms the erase and again when the
    // write starts: the disk is the one listed at the first of these, not whatever
    // the path leads to by the time the download link has come.
    const bool sameDisk = _dstIdentity && _dstConfirmed && device == _dstDevice && deviceSize == _deviceSize;
    _dstDevice = device;
    _deviceSize = deviceSize;
    if (!sameDisk) {
        _dstDriveId.reset();
        _dstIdentity = listedDisk(device, deviceSize);
    }
    _dstConfirmed = true;
    qDebug() << "Destination set:" << device << "size:" << deviceSize << "listed:" << boolText(_dstIdentity.has_value());
}

bool TavixImageWriter::setDst(const QString &device, qint64 deviceSize, int driveId)
{
    // The row holds the identity taken when its disk appeared; another medium under
    // the same path is another row, so naming the row again takes no other disk.
    _dstDevice = device;
    _deviceSize = deviceSize;
    _dstDriveId = driveId;
    _dstIdentity = listedDisk(device, deviceSize);
    _dstConfirmed = true;
    qDebug() << "Destination set:" << device << "size:" << deviceSize << "drive:" << driveId
             << "listed:" << boolText(_dstIdentity.has_value());
    return _dstIdentity.has_value();
}

std::optional<olvn_obrel::DiskIdentity> TavixImageWriter::listedDisk(const QString &device, qint64 size) const
{
    if (!_driveListModel) {
        // Without a drive list the size given is all that is known of the disk.
        olvn_obrel::DiskIdentity identity;
        identity.size = size > 0 ? static_cast<uint64_t>(size) : 0;
        return identity;
    }
    if (size <= 0)
        return std::nullopt;
    if (_dstDriveId)
        return _driveListModel->diskIdentityOfDrive(*_dstDriveId, device, static_cast<quint64>(size));
    return _driveListModel->diskIdentity(device, static_cast<quint64>(size));
}

QString TavixImageWriter::destinationRefusal() const
{
    if (_dstIdentity && _dstIdentity == listedDisk(_dstDevice, _deviceSize))
        return QString();
    return tr("The storage device '%1' is no longer available: it was removed or replaced by another one.\n\n"
              "Please choose the storage device again.")
        .arg(_dstDevice);
}

void TavixImageWriter::setCustomization(const QVariantMap &settings)
{
    _customizationSettings = settings;
    qDebug() << "Customization settings:" << settings.keys();
}

void TavixImageWriter::formatDevice(const QString &device, const QString &fsType)
{
    qDebug() << "Format device:" << device << "filesystem:" << fsType;
}

void TavixImageWriter::setState(WriteState state)
{
    if (state == _state)
        return;
    _state = state;
    emit stateChanged();
    emit busyChanged();
}

void TavixImageWriter::setStatusText(const QString &text)
{
    if (text == _statusText)
        return;
    _statusText = text;
    emit statusTextChanged();
}

void TavixImageWriter::startWrite()
{
    if (_srcUrl.isEmpty()) {
        emit writeFailed(tr("No image source selected"));
        return;
    }
    if (_dstDevice.isEmpty()) {
        emit writeFailed(tr("No destination device selected"));
        return;
    }
    // A second worker on the same device while the first still writes would
    // interleave two images: wait until the previous worker's thread has ended.
    if (busy() || _worker) {
        qWarning() << "startWrite() refused: a previous write is still running";
        emit writeFailed(tr("A previous write is still finishing. Please try again in a moment."));
        return;
    }
    if (refuseInsecureSource())
        return;
    // The path may lead to another disk than the one confirmed by now.
    if (const QString refusal = destinationRefusal(); !refusal.isEmpty()) {
        qWarning() << "startWrite() refused: the confirmed disk is no longer listed as" << _dstDevice;
        // The user has to choose again; that choice takes the disk listed then.
        _dstIdentity.reset();
        emit writeFailed(refusal);
        return;
    }

    setState(Preparing);
    setStatusText(tr("Preparing to write..."));
    if (_readingFromCache) {
        _readingFromCache = false;
        emit readingFromCacheChanged();
    }
    setDriveScanPaused(true);

    const QString cacheKey = cacheKeyForHash(_expectedSha256);
    // A valid digest is handed over lower-cased; anything else goes unchanged so
    // that the worker's comparison fails loudly instead of the cache being used.
    const QString workerHash = cacheKey.isEmpty() ? _expectedSha256 : cacheKey;
    const QByteArray src = _srcUrl.toLatin1();
    const QByteArray device = _dstDevice.toLatin1();
    const QByteArray sha256 = workerHash.toLatin1();

    qDebug() << "=== Cache check ===";
    qDebug() << "cachingEnabled=" << boolText(_cachingEnabled);
    qDebug() << "downloadSize=" << _downloadSize;
    qDebug() << "expectedHash=" << _expectedSha256;
    qDebug() << "cacheDir=" << cacheDir();

    const bool cacheUsable = _cachingEnabled && _downloadSize >= 1 && !cacheKey.isEmpty();
    QString cachePath;
    DownloadThread *worker = nullptr;
    bool cacheHit = false;

    if (cacheUsable) {
        cachePath = cacheDir() + QLatin1Char('/') + cacheKey + QStringLiteral(".cache");
        const QFileInfo info(cachePath);
        if (info.exists()) {
            qDebug() << "Cache file exists:" << cachePath << "size=" << info.size() << "expected=" << _downloadSize;
            if (info.size() == _downloadSize) {
                qDebug() << "Cache hit:" << cachePath << "size=" << info.size() << "expected=" << _downloadSize;
                worker = _workerFactory(WorkerSource::Cache, QFile::encodeName(cachePath), device, sha256, this);
                cacheHit = true;
                setStatusText(tr("Reading from cache..."));
                if (!_readingFromCache) {
                    _readingFromCache = true;
                    emit readingFromCacheChanged();
                }
            } else {
                qDebug() << "Cache file size mismatch, removing:" << cachePath << "actual=" << info.size()
                         << "expected=" << _downloadSize;
                QFile::remove(cachePath);
            }
        } else {
            qDebug() << "Cache file NOT found:" << cachePath;
        }
    } else {
        qDebug() << "Cache check SKIPPED - conditions not met:"
                 << "cachingEnabled=" << boolText(_cachingEnabled) << "downloadSize=" << _downloadSize
                 << "expectedHash.isEmpty=" << boolText(_expectedSha256.isEmpty())
                 << "expectedHash.isDigest=" << boolText(!cacheKey.isEmpty());
    }

    if (!worker) {
        worker = _workerFactory(WorkerSource::Network, src, device, sha256, this);
        // The server must send exactly what the catalogue announced.
        if (_downloadSize >= 1)
            worker->setDownloadSize(_downloadSize);
        if (cacheUsable) {
            QDir().mkpath(cacheDir());
            worker->setCacheFile(cachePath, _downloadSize);
        }
    }

    worker->_verifyEnabled = _verifyEnabled;
    worker->setExpectedDisk(*_dstIdentity);
    if (_extractSize >= 1)
        worker->_extractTotal.store(_extractSize, std::memory_order_release);

    _worker = worker;
    _workerDone = false;
    connectWorker(worker);
    worker->start(QThread::InheritPriority);

    _pollTimer.start();
    _lastDownloadedSample = 0;
    _lastWrittenSample = 0;
    _lastSampleTime = QDateTime::currentMSecsSinceEpoch();
    _downloadSpeed = 0;
    _writeSpeed = 0;

    setState(Downloading);
    if (cacheHit) {
        setStatusText(tr("Writing from cache..."));
        qDebug() << "startWrite() from cache:" << cachePath << " dst=" << _dstDevice;
    } else {
        setStatusText(tr("Downloading and writing image..."));
        qDebug() << "startWrite() from network: src=" << redactUrlForLog(_srcUrl) << " dst=" << _dstDevice;
    }
}

bool TavixImageWriter::refuseInsecureSource()
{
    // The source comes from the catalogue server: only a download over HTTPS (plain
    // HTTP only from this machine itself) may fill the device or the cache, never a
    // local file or another scheme that libcurl would also follow.
    if (tavix::catalog::isSecureOrLoopback(QUrl(_srcUrl)))
        return false;
    qWarning() << "startWrite() refused: insecure image source" << redactUrlForLog(_srcUrl);
    emit writeFailed(DownloadThread::refusedSourceText(redactUrlForLog(_srcUrl)));
    return true;
}

bool TavixImageWriter::isCurrentWrite(const DownloadThread *worker) const
{
    return worker && worker == _worker.data() && !_workerDone;
}

void TavixImageWriter::connectWorker(DownloadThread *worker)
{
    // Signals of a worker whose write was cancelled, or that is no longer the
    // current one, must not move the state of the write that followed it.
    connect(worker, &DownloadThread::success, this, [this, worker] {
        if (isCurrentWrite(worker))
            onWriteFinished();
    });
    connect(worker, &DownloadThread::error, this, [this, worker](const QString &msg) {
        if (isCurrentWrite(worker))
            onWriteError(msg);
    });
    connect(worker, &DownloadThread::preparationStatusUpdate, this, [this, worker](const QString &msg) {
        if (isCurrentWrite(worker))
            setStatusText(msg);
    });
    connect(worker, &DownloadThread::finalizing, this, [this, worker] {
        if (!isCurrentWrite(worker) || _state >= Finalizing)
            return;
        setState(Finalizing);
        setStatusText(tr("Finalizing..."));
    });
    // The finished signal is queued behind the worker's end signal, so a write
    // still busy here ended without reporting; it must not look as if it ran on.
    // The worker itself goes only now; _worker follows it when it is destroyed,
    // after its destructor has joined its threads and closed the device.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (isCurrentWrite(worker) && busy())
            onWriteError(tr("The write stopped unexpectedly."));
        worker->deleteLater();
    });
}

void TavixImageWriter::endWrite()
{
    _pollTimer.stop();
    _workerDone = true;
    // The next write is confirmed anew, whatever disk sits under the same path then.
    _dstConfirmed = false;
    setDriveScanPaused(false);
}

void TavixImageWriter::onWriteFinished()
{
    endWrite();
    setState(Succeeded);
    setStatusText(tr("Write successful"));
    emit writeSucceeded();
}

void TavixImageWriter::onWriteError(const QString &msg)
{
    endWrite();
    setState(Failed);
    setStatusText(msg);
    emit writeFailed(msg);
}

void TavixImageWriter::cancelWrite()
{
    if (!busy())
        return;
    qDebug() << "Write cancelled by user";
    if (_worker) {
        _workerDone = true;
        _worker->cancelDownload();
    }
    _pollTimer.stop();
    setState(Cancelled);
    setStatusText(tr("Operation cancelled"));
    setDriveScanPaused(false);
    _dstConfirmed = false;
    emit writeCancelled();
}

void TavixImageWriter::setDriveScanPaused(bool paused)
{
    if (!_driveListModel)
        return;
    _driveListModel->pollThread()->setScanMode(paused ? DriveListModelPollThread::Paused
                                                      : DriveListModelPollThread::Normal);
}

void TavixImageWriter::pollProgress()
{
    // A poll that was due when the write ended reads counters that no longer move the state.
    if (!_worker || _workerDone)
        return;

    const auto downloaded = static_cast<quint64>(_worker->_dlNow.load(std::memory_order_acquire));
    const auto downloadTotal = static_cast<quint64>(_worker->_dlTotal.load(std::memory_order_acquire));
    const auto written = static_cast<quint64>(_worker->_bytesWritten.load(std::memory_order_acquire));
    const auto imageSize = static_cast<quint64>(_worker->_extractTotal.load(std::memory_order_acquire));
    const auto verified = static_cast<quint64>(_worker->_verifyNow.load(std::memory_order_acquire));
    const auto verifyTotal = static_cast<quint64>(_worker->_verifyTotal.load(std::memory_order_acquire));

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 elapsed = now - _lastSampleTime;
    if (elapsed >= 500) {
        const double seconds = elapsed / 1000.0;
        const auto speedOf = [seconds](quint64 current, quint64 previous) {
            return current > previous ? double(current - previous) / 1024.0 / seconds : 0.0;
        };
        const double downloadSpeed = speedOf(downloaded, static_cast<quint64>(_lastDownloadedSample));
        if (std::abs(downloadSpeed - _downloadSpeed) > 1.0) {
            _downloadSpeed = downloadSpeed;
            emit downloadSpeedChanged();
        }
        const double writeSpeed = speedOf(written, static_cast<quint64>(_lastWrittenSample));
        if (std::abs(writeSpeed - _writeSpeed) > 1.0) {
            _writeSpeed = writeSpeed;
            emit writeSpeedChanged();
        }
        _lastDownloadedSample = static_cast<qint64>(downloaded);
        _lastWrittenSample = static_cast<qint64>(written);
        _lastSampleTime = now;
    }

    if (downloadTotal != 0) {
        const double fraction = double(downloaded) / double(downloadTotal);
        if (std::abs(fraction - _downloadProgress) > 0.001) {
            _downloadProgress = fraction;
            emit downloadProgressChanged();
            // Data arriving ends the worker's preparation: its last step
            // ("Starting download...") must not stand for the whole download
            // until the first block is written.
            if (_state == Downloading && downloaded != 0 && written == 0)
                setStatusText(_readingFromCache ? tr("Writing from cache...") : tr("Downloading and writing image..."));
        }
    }

    if (imageSize != 0) {
        const double fraction = double(written) / double(imageSize);
        if (std::abs(fraction - _writeProgress) > 0.001) {
            _writeProgress = fraction;
            emit writeProgressChanged();
            if (_state == Downloading && written != 0) {
                setState(Writing);
                setStatusText(tr("Writing image to device..."));
            }
        }
    }

    if (verifyTotal != 0) {
        const double fraction = double(verified) / double(verifyTotal);
        if (std::abs(fraction - _verifyProgress) > 0.001) {
            _verifyProgress = fraction;
            emit verifyProgressChanged();
            // The state only moves forward: a late poll must not undo Finalizing.
            if (_state < Verifying) {
                setState(Verifying);
                setStatusText(tr("Verifying written data..."));
            }
        }
    }
}
