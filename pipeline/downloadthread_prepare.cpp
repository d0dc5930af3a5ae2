// Making the target device the worker's own before the first byte of the image:
// unmount, open, I/O mode, size, and the zeroing of its first and last MiB.
#include "downloadthread.h"

#include "aligned_transfer.h"
#include "detached_device_write.h"
#include "platformquirks.h"
#include "run_with_timeout.h"

#include <QDebug>

#include <cerrno>

#include <unistd.h>

namespace {

constexpr size_t kMiB = 1024 * 1024;

// sysconf() returns -1 on failure. The fallback keeps the result above 0, because the buffer size
// below is divided by it.
size_t pageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

uint elapsedMs(const QElapsedTimer &timer)
{
    return static_cast<uint>(timer.elapsed());
}

// A size as the storage page shows it: units of 1024 with one decimal.
QString humanSize(uint64_t bytes)
{
    const struct {
        uint64_t unit;
        const char *name;
    } units[] = {{1ULL << 30, "GB"}, {1ULL << 20, "MB"}, {1ULL << 10, "KB"}};
    for (const auto &u : units) {
        if (bytes >= u.unit)
            return QStringLiteral("%1 %2").arg(double(bytes) / double(u.unit), 0, 'f', 1).arg(QLatin1String(u.name));
    }
    return QStringLiteral("%1 B").arg(bytes);
}

} // namespace

bool DownloadThread::_openAndPrepareDevice()
{
    using olvn_obrel::FileError;

    if (_preparationCancelled())
        return false;
    // Another disk under the chosen path keeps its file systems mounted.
    if (!_confirmDiskIdentity(IdentityCheck::BeforeUnmount))
        return false;
    // The chosen disk's size is known already: an image that cannot fit leaves it mounted, too.
    if (_expectedDisk && _refuseTooSmallDevice(_expectedDisk->size))
        return false;
    if (_filename.startsWith("/dev/")) {
        emit preparationStatusUpdate(tr("Unmounting drive..."));
        QElapsedTimer unmountTimer;
        unmountTimer.start();
        const QString path = PlatformQuirks::getEjectDevicePath(QString::fromUtf8(_filename));
        qDebug() << "Unmounting:" << path;
        // Each unmount may wait for an authorisation prompt: the path is checked again before each.
        const int result = PlatformQuirks::unmountDisk(
            path, [this] { return _diskIdentityMismatch(IdentityCheck::BeforeUnmount).empty(); });
        emit eventDriveUnmount(elapsedMs(unmountTimer), result == 0);
        if (result != 0) {
            qDebug() << "Unmount failed with result:" << result;
            // Another disk under the path is named as such, not as a disk in use.
            if (!_confirmDiskIdentity(IdentityCheck::BeforeUnmount))
                return false;
            emit error(_unmountFailureMessage(result, path));
            return false;
        }
    }
    // Each step that can wait for the user or the device ends the preparation
    // once the write was cancelled meanwhile: not a byte goes to the disk then.
    if (_preparationCancelled())
        return false;

    emit preparationStatusUpdate(tr("Opening drive..."));
    QElapsedTimer openTimer;
    openTimer.start();
    QElapsedTimer authTimer;
    authTimer.start();
    FileError e = _fileOps->OpenDevice(_filename.toStdString());
    qDebug() << "Device authorization and open took" << authTimer.elapsed() << "ms";
    if (e != FileError::Success) {
        // There is no settings pane to open here: the hint says what grants access on this system.
        QString message = tr("Error opening disk device '%1'").arg(QString::fromUtf8(_filename)) + QStringLiteral("<br>")
                          + tr("Please verify that 'Tavix Obrel' is allowed to access the device: accept the "
                               "system's authorisation prompt, or check the permissions of the device node.");
        // A read-only medium may refuse the read-write open itself, and a device in use
        // (mounted again meanwhile) refuses the exclusive open: say so rather than blame access rights.
        if (_fileOps->ClassifyLastWriteError() == olvn_obrel::WriteErrorClass::WriteProtected)
            message = _writeErrorClassMessage(olvn_obrel::WriteErrorClass::WriteProtected);
        else if (_fileOps->GetLastErrorCode() == EBUSY)
            message = tr("Error opening disk device '%1': the device is in use. A file system on it may have been "
                         "mounted again, or another application holds it open.\n\nPlease close any applications "
                         "using the disk and try again.")
                          .arg(QString::fromUtf8(_filename));
        emit error(message);
        emit eventDriveAuthorization(elapsedMs(authTimer), false);
        return false;
    }
    emit eventDriveAuthorization(elapsedMs(authTimer), true);
    // The authorisation prompt may have been answered long after the user cancelled.
    if (_preparationCancelled())
        return false;
    if (!_confirmDiskIdentity(IdentityCheck::AfterOpen))
        return false;

    if (!debugDirectIO && _fileOps->IsDirectIOEnabled()) {
        qDebug() << "Debug: Disabling direct I/O as per debug options";
        _fileOps->SetDirectIOEnabled(false);
    } else if (debugDirectIO && !_fileOps->IsDirectIOEnabled()) {
        qDebug() << "Debug: Enabling direct I/O as per debug options";
        _fileOps->SetDirectIOEnabled(true);
    }

    if (debugAsyncIO) {
        if (_fileOps->IsAsyncIOSupported()) {
            const bool ok = _fileOps->SetAsyncQueueDepth(debugAsyncQueueDepth);
            qDebug() << "Async I/O:" << (ok ? "configured" : "failed to configure") << "with queue depth"
                     << debugAsyncQueueDepth;
        } else {
            qDebug() << "Async I/O requested but not supported on this platform";
        }
    }

    QElapsedTimer prepTimer;
    prepTimer.start();
    uint64_t size = 0;
    e = _fileOps->GetSize(size);
    if (e != FileError::Success) {
        emit error(_fileErrorToString(e, tr("getting device size")));
        return false;
    }
    if (_refuseTooSmallDevice(size))
        return false;

    const size_t bufferSize = (kMiB + pageSize() - 1) / pageSize() * pageSize();
    olvn_obrel::AlignedBuffer zeroBuffer(bufferSize, pageSize());
    if (zeroBuffer.isNull()) {
        emit error(tr("Failed to allocate buffer for MBR zeroing.\n\nThe system may be low on memory."));
        return false;
    }
    memset(zeroBuffer.data(), 0, bufferSize);

    emit preparationStatusUpdate(tr("Zero'ing out first and last MB of drive..."));
    qDebug() << "Zeroing out first and last MB of drive";
    _transferTimer.start();
    if (_preparationCancelled())
        return false;
    e = _fileOps->WriteSequential(zeroBuffer.data(), kMiB);
    if (e == FileError::Success)
        e = _fileOps->Flush();
    if (e != FileError::Success) {
        // The first write is where a read-only or full medium shows itself.
        const olvn_obrel::WriteErrorClass errorClass = _fileOps->ClassifyLastWriteError();
        const bool specific = e == FileError::WriteError && (errorClass == olvn_obrel::WriteErrorClass::WriteProtected
                                                             || errorClass == olvn_obrel::WriteErrorClass::DiskFull);
        emit error(specific ? _writeErrorClassMessage(errorClass) : _fileErrorToString(e, tr("preparing storage device")));
        return false;
    }
    const qint64 firstMbMs = _transferTimer.elapsed();
    qDebug() << "  First MB + flush took" << firstMbMs << "ms";
    zeroBuffer = olvn_obrel::AlignedBuffer();
    if (_preparationCancelled())
        return false;

    if (debugSkipEndOfDevice) {
        qDebug() << "Skipping last MB zeroing (debug: skip end-of-device operations for counterfeit card support)";
    } else if (size > kMiB) {
        _transferTimer.start();
        emit preparationStatusUpdate(tr("Zero'ing out end of drive..."));
        // The write at the device's end is read back before the zeros go in, so a card
        // that keeps nothing there fails here, every time, and not somewhere in the image.
        // It runs on its own duplicate descriptor: after a time-out or cancel the worker
        // closes and destroys the device object while that thread may still be blocked
        // in the kernel.
        auto zeroEnd = olvn_obrel::makeDetachedZeroWrite(_fileOps->GetHandle(), size - kMiB, kMiB);
        int result = 0;
        olvn_obrel::TimeoutConfig config;
        config.timeoutSeconds = 120;
        config.cancelFlag = &_cancelled;
        config.pollIntervalMs = 100;
        const olvn_obrel::TimeoutResult outcome = olvn_obrel::runWithTimeout(std::move(zeroEnd), result, config);
        if (outcome == olvn_obrel::TimeoutResult::TimedOut) {
            emit error(tr("Timeout writing to end of storage device.\n\nThis may indicate a counterfeit SD card with "
                          "fake capacity.\n\nPlease try a different storage device."));
            return false;
        }
        if (outcome == olvn_obrel::TimeoutResult::Cancelled) {
            qDebug() << "Last MB write cancelled";
            _preparationCancelled();
            return false;
        }
        if (result != 0) {
            emit error(tr("Write error while trying to zero out last part of card.\n\nThis could indicate the card "
                          "is advertising wrong capacity (possible counterfeit).\n\nPlease try a different storage "
                          "device."));
            return false;
        }
        qDebug() << "  Last MB + flush + sync took" << _transferTimer.elapsed() << "ms";
        if (_preparationCancelled())
            return false;
    }

    _fileOps->Seek(0);
    qDebug() << "Done zero'ing out start and end of drive. Total MBR prep:" << prepTimer.elapsed() << "ms";
    emit eventDriveMbrZeroing(elapsedMs(prepTimer), true,
                              QStringLiteral("first_mb_ms: %1; last_mb_ms: %2; device_size_mb: %3")
                                  .arg(firstMbMs)
                                  .arg(_transferTimer.elapsed())
                                  .arg(size / kMiB));
    emit eventDriveOpen(elapsedMs(openTimer), true,
                        QStringLiteral("direct_io: %1; platform: %2")
                            .arg(_fileOps->IsDirectIOEnabled() ? QStringLiteral("yes") : QStringLiteral("no"),
                                 QStringLiteral("Linux")));
    const olvn_obrel::DirectIOInfo info = _fileOps->GetDirectIOInfo();
    emit eventDirectIOAttempt(info.attempted, info.succeeded, info.currentlyEnabled, info.errorCode,
                              QString::fromStdString(info.errorMessage));
    return true;
}

QString DownloadThread::_unmountFailureMessage(int result, const QString &path) const
{
    // A refusal of the system's authorisation is no disk in use.
    if (result == int(DiskOperationResult::AccessDenied))
        return tr("Failed to unmount disk '%1': the system did not grant access to it. Please accept the system's "
                  "authorisation prompt, or check that your user may unmount this disk, and try again.")
            .arg(path);
    return tr("Failed to unmount disk '%1'. Please close any applications using the disk and try again.").arg(path);
}

bool DownloadThread::_preparationCancelled()
{
    if (!_cancelled.load(std::memory_order_acquire))
        return false;
    qDebug() << "Device preparation stopped: the write was cancelled";
    // The device was claimed for a write that will not come: let it go now, not
    // when the worker object goes.
    if (_fileOps->IsOpen())
        _fileOps->Close();
    return true;
}

bool DownloadThread::_refuseTooSmallDevice(uint64_t deviceSize)
{
    const qint64 imageSize = _extractTotal.load(std::memory_order_acquire);
    if (imageSize <= 0 || deviceSize == 0 || static_cast<uint64_t>(imageSize) <= deviceSize)
        return false;
    qWarning() << "Image of" << imageSize << "bytes does not fit on" << _filename << "of" << deviceSize << "bytes";
    // Exact byte counts beside the rounded sizes: two cards of nearly one size must not look alike.
    _emitErrorOnce(tr("The image does not fit on the storage device '%1': the image needs %2 bytes (%3), the device "
                      "holds %4 bytes (%5).\n\nNothing has been written to it. Please use a larger storage device.")
                       .arg(QString::fromUtf8(_filename), QString::number(imageSize),
                            humanSize(static_cast<uint64_t>(imageSize)), QString::number(deviceSize),
                            humanSize(deviceSize)));
    return true;
}

// Turns an error code into a message for the user. operation fills the gap in the write, read,
// seek, time-out and unknown texts; the others name their step already and ignore it. An empty
// operation is replaced, so that the sentence stays whole.
QString DownloadThread::_fileErrorToString(olvn_obrel::FileError error, const QString &operation) const
{
    using olvn_obrel::FileError;
    const QString op = operation.isEmpty() ? tr("storage operation") : operation;
    switch (error) {
    case FileError::OpenError:
        return tr("Failed to open storage device.\n\nThe device may be in use by another application, or you may not "
                  "have permission to access it.");
    case FileError::WriteError:
        return tr("Error writing to storage device during %1.\n\nThis could be caused by:\n• Device disconnected or "
                  "became unresponsive\n• Device is full or write-protected\n• Hardware failure or bad "
                  "sectors\n\nPlease check the device and try again.")
            .arg(op);
    case FileError::ReadError:
        return tr("Error reading from storage device during %1.\n\nThe device may have been disconnected or is "
                  "malfunctioning.")
            .arg(op);
    case FileError::SeekError:
        return tr("Error seeking on storage device during %1.\n\nThe device may be malfunctioning or disconnected.")
            .arg(op);
    case FileError::SizeError:
        return tr("Error getting storage device size.\n\nThe device may not be properly recognized.");
    case FileError::CloseError:
        return tr("Error closing storage device.\n\nThe device may have been disconnected.");
    case FileError::LockError:
        return tr("Failed to lock storage device.\n\nThe device may be in use by another application. Please close "
                  "any applications using this device and try again.");
    case FileError::SyncError:
        return tr("Error syncing data to storage device.\n\nThe device may have been disconnected or is not "
                  "responding. Data may not have been fully written.");
    case FileError::FlushError:
        return tr("Error flushing data to storage device.\n\nThe device may have been disconnected or is not "
                  "responding.");
    // A cancel has nothing to tell the user, so a caller must expect an empty text.
    case FileError::Cancelled:
        return QString();
    case FileError::Timeout:
        return tr("Storage device timed out during %1.\n\nThe device is not responding. This may indicate:\n• Device "
                  "was disconnected\n• Device has failed\n• Driver or system issue\n\nPlease disconnect and "
                  "reconnect the device, then try again.")
            .arg(op);
    // The switch has no default label, so a compiler can warn when a new FileError value has no
    // case. Success and values outside the enum end at the general text below.
    case FileError::Success:
        break;
    }
    return tr("Unknown storage error during %1.\n\nPlease try again or use a different storage device.").arg(op);
}

// Finer than the one text for FileError::WriteError, as each class names its own likely cause. It
// serves an open refused by a read-only medium, the first write of the preparation, and write
// errors during the download.
QString DownloadThread::_writeErrorClassMessage(olvn_obrel::WriteErrorClass errorClass) const
{
    using olvn_obrel::WriteErrorClass;
    switch (errorClass) {
    case WriteErrorClass::AccessDenied:
        return tr("Access denied error while writing file to disk.") + QStringLiteral("<br>")
               + tr("The disk may be write-protected or in use by another application. Please ensure the disk is "
                    "not mounted and try again.");
    case WriteErrorClass::ControlledFolderAccess:
        return tr("Access denied error while writing file to disk.") + QStringLiteral("<br>")
               + tr("Controlled Folder Access seems to be enabled. Please add olvn-obrel.exe to the list of allowed "
                    "apps and try again.");
    case WriteErrorClass::DiskFull:
        return tr("Disk is full. Please use a larger storage device.");
    case WriteErrorClass::WriteProtected:
        return tr("The disk is write-protected. Please check if the disk has a physical write-protect switch or is "
                  "read-only.");
    case WriteErrorClass::MediaError:
        return tr("Media error detected. The storage device may be damaged or counterfeit. Please try a different "
                  "device.");
    case WriteErrorClass::InvalidParameter:
        return tr("Invalid disk parameter. The storage device may not be properly recognized. Please try "
                  "reconnecting the device.");
    case WriteErrorClass::DeviceIOError:
        return tr("I/O device error. The storage device may have been disconnected or is malfunctioning.");
    // No cause was recognised, so the text after the switch names several possible ones.
    case WriteErrorClass::Unclassified:
        break;
    }
    return tr("Error writing to storage device. Please check if the device is writable, has sufficient space, and "
              "is not write-protected.");
}

// Called by run() when a callback returned a short count and the guard refused nothing. It must
// come before any further write and while _fileOps still exists, because the class is taken from
// the last write error.
void DownloadThread::_onWriteError()
{
    // The cancel may arrive after run() has looked at the flag. Looking again keeps a write that
    // the user has just stopped from being reported as a device error.
    if (_cancelled.load(std::memory_order_acquire))
        return;
    _onDownloadError(_writeErrorClassMessage(_fileOps->ClassifyLastWriteError()));
}
