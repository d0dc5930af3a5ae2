/*
 * Turns unmount and eject requests into blocking D-Bus calls to UDisks2 and the replies into
 * results. Unmount() and Eject() map a kernel name to an object path; their action calls go
 * through callForResult(), which sends with call() and translates an error name with
 * resultFromError(). One absolute deadline is handed down through an operation, so the several
 * calls of an eject share the time left instead of each getting a full timeout. An empty result
 * means that no answer came and the outcome is unknown, which is not the same as Error.
 */
#include "udisks2diskcontrol.h"

#include "platformlog.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

#include <algorithm>
#include <limits>

namespace olvn_obrel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kBlockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kFilesystemInterface = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString kLoopInterface = QStringLiteral("org.freedesktop.UDisks2.Loop");
const QString kDriveInterface = QStringLiteral("org.freedesktop.UDisks2.Drive");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

UDisks2DiskControl::UDisks2DiskControl(const QDBusConnection &bus)
    : m_bus(bus)
{
}

QString UDisks2DiskControl::blockObjectPath(const QString &kernelName)
{
    QString path = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
    // Works on UTF-8 bytes: "dm-0" ends in "dm_2d0", as '-' is 0x2d. The uchar cast below keeps
    // bytes from 0x80 up at two digits where char is signed, so 0xc3 gives "_c3" and not
    // "_ffffffc3".
    for (const char c : kernelName.toUtf8()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            path += QLatin1Char(c);
        else
            path += QStringLiteral("_%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    }
    return path;
}

std::optional<DiskOperationResult> UDisks2DiskControl::resultFromError(const QString &errorName)
{
    static const QStringList busy = {
        QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy"),
    };
    static const QStringList denied = {
        QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorized"),
        QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"),
        QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"),
        QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
        QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
    };
    // The object, or the interface on it, does not exist, for instance because the device has gone
    // or holds no file system.
    static const QStringList invalid = {
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
    };
    // Without an answer the service may still be carrying out the request, so neither success nor
    // failure can be claimed.
    static const QStringList noAnswer = {
        QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
        QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
        QStringLiteral("org.freedesktop.DBus.Error.TimedOut"),
    };
    // Someone else unmounted it since the mount table was read.
    if (errorName == QLatin1String("org.freedesktop.UDisks2.Error.NotMounted"))
        return DiskOperationResult::Success;
    if (busy.contains(errorName))
        return DiskOperationResult::Busy;
    if (denied.contains(errorName))
        return DiskOperationResult::AccessDenied;
    if (invalid.contains(errorName))
        return DiskOperationResult::InvalidDrive;
    if (noAnswer.contains(errorName))
        return std::nullopt;
    return DiskOperationResult::Error;
}

QDBusMessage UDisks2DiskControl::call(const QString &path, const QString &interface, const QString &method,
                                      const QVariantList &arguments, DiskDeadline deadline)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    // Sets the message flag that tells the receiver the caller is prepared to wait for an
    // authorisation prompt.
    message.setInteractiveAuthorizationAllowed(true);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left counts as none. An expired deadline must not reach
    // the bus, where a timeout of -1 stands for the default one; the local Timeout error becomes
    // an empty result, just as a real timeout does.
    if (left.count() <= 0)
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Timeout"), QString());
    // Clamped because a larger count would not fit the int that QtDBus takes.
    const int timeout = int(std::min<qint64>(left.count(), std::numeric_limits<int>::max()));
    return m_bus.call(message, QDBus::Block, timeout);
}

// Fits only methods whose single argument is the options map, sent empty here, as with Unmount,
// Eject, PowerOff and Delete.
std::optional<DiskOperationResult> UDisks2DiskControl::callForResult(const QString &path, const QString &interface,
                                                                     const QString &method, DiskDeadline deadline)
{
    const QDBusMessage reply = call(path, interface, method, {QVariantMap()}, deadline);
    if (reply.type() != QDBusMessage::ErrorMessage)
        return DiskOperationResult::Success;
    const std::optional<DiskOperationResult> result = resultFromError(reply.errorName());
    // An error reply can still mean success: NotMounted says that the wanted state is already
    // there, so it is logged only for debugging.
    if (result == DiskOperationResult::Success) {
        qCDebug(lcPlatform, "UDisks2 %s.%s on %s: %s", qPrintable(interface), qPrintable(method), qPrintable(path), qPrintable(reply.errorName()));
        return result;
    }
    qCWarning(lcPlatform, "UDisks2 %s.%s on %s failed: %s (%s)", qPrintable(interface), qPrintable(method), qPrintable(path),
              qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
    return result;
}

// The request names the device alone; the mount point is used just for the log.
std::optional<DiskOperationResult> UDisks2DiskControl::Unmount(const MountEntry &mount, const BlockDevice &device, DiskDeadline deadline)
{
    qCDebug(lcPlatform, "runDiskOperation: asking UDisks2 to unmount %s from %s", qPrintable(device.name), mount.mountPoint.constData());
    return callForResult(blockObjectPath(device.name), kFilesystemInterface, QStringLiteral("Unmount"), deadline);
}

std::optional<DiskOperationResult> UDisks2DiskControl::ejectDrive(const QString &blockPath, DiskDeadline deadline)
{
    const QDBusMessage driveReply = call(blockPath, kPropertiesInterface, QStringLiteral("Get"),
                                         {kBlockInterface, QStringLiteral("Drive")}, deadline);
    if (driveReply.type() == QDBusMessage::ErrorMessage) {
        qCWarning(lcPlatform, "ejectDisk: no UDisks2 drive for %s: %s", qPrintable(blockPath), qPrintable(driveReply.errorName()));
        return resultFromError(driveReply.errorName());
    }
    // Get wraps the value in a variant. A missing argument or a wrong type gives an empty value
    // here, not a failure, so a malformed reply ends in the empty path check below.
    const QVariant driveValue = driveReply.arguments().value(0).value<QDBusVariant>().variant();
    const QString drivePath = driveValue.value<QDBusObjectPath>().path();
    // UDisks2 gives "/" as the drive of a block device that has none.
    if (drivePath.isEmpty() || drivePath == QLatin1String("/")) {
        qCWarning(lcPlatform, "ejectDisk: %s has no drive to eject", qPrintable(blockPath));
        return DiskOperationResult::Error;
    }

    const QDBusMessage propertiesReply = call(drivePath, kPropertiesInterface, QStringLiteral("GetAll"), {kDriveInterface}, deadline);
    if (propertiesReply.type() == QDBusMessage::ErrorMessage)
        return resultFromError(propertiesReply.errorName());
    // A property absent from the reply reads as false below, so that step is skipped.
    const QVariantMap properties = qdbus_cast<QVariantMap>(propertiesReply.arguments().value(0));

    const bool ejectable = properties.value(QStringLiteral("Ejectable")).toBool();
    const bool canPowerOff = properties.value(QStringLiteral("CanPowerOff")).toBool();
    // Ejecting comes before powering off, as a drive that is powered off can no longer take the
    // call. If Eject fails or gets no answer, PowerOff is not tried. A drive with only CanPowerOff
    // set goes straight to PowerOff.
    if (ejectable) {
        const std::optional<DiskOperationResult> result = callForResult(drivePath, kDriveInterface, QStringLiteral("Eject"), deadline);
        if (result != DiskOperationResult::Success)
            return result;
    }
    if (canPowerOff)
        return callForResult(drivePath, kDriveInterface, QStringLiteral("PowerOff"), deadline);
    if (!ejectable)
        qCInfo(lcPlatform, "ejectDisk: %s has no eject mechanism; unmounted", qPrintable(drivePath));
    // Also reached when neither property is set and no action was requested. Nothing in this
    // method unmounts, so the file systems have to be unmounted beforehand.
    return DiskOperationResult::Success;
}

std::optional<DiskOperationResult> UDisks2DiskControl::Eject(const BlockDeviceTree &tree, DiskDeadline deadline)
{
    const QString blockPath = blockObjectPath(tree.disk.name);
    // A loop device has no drive; detaching it is deleting it.
    if (tree.isLoop)
        return callForResult(blockPath, kLoopInterface, QStringLiteral("Delete"), deadline);
    return ejectDrive(blockPath, deadline);
}

} // namespace olvn_obrel
