/*
 * Holds the facts about one disk as the constructor received them and lets only the two mount
 * lists change afterwards, through setMounts.
 */
#include "drivelistitem.h"

#include <utility>

DriveListItem::DriveListItem(QString device, QString description, quint64 size, bool isUsb, bool isScsi,
                             bool isReadOnly, bool isSystem, QStringList mountpoints, QStringList childDevices,
                             bool isOlvnboot, bool isFastbootStorage, QString fastbootBlockDevice,
                             QString fastbootStorageType, olvn_obrel::DiskIdentity identity, int driveId,
                             QObject *parent)
    : QObject(parent)
    , _device(std::move(device))
    , _description(std::move(description))
    , _size(size)
    , _isUsb(isUsb)
    , _isScsi(isScsi)
    , _isReadOnly(isReadOnly)
    , _isSystem(isSystem)
    , _mountpoints(std::move(mountpoints))
    , _childDevices(std::move(childDevices))
    , _isOlvnboot(isOlvnboot)
    , _isFastbootStorage(isFastbootStorage)
    , _fastbootBlockDevice(std::move(fastbootBlockDevice))
    , _fastbootStorageType(std::move(fastbootStorageType))
    , _identity(std::move(identity))
    , _driveId(driveId)
{
}

bool DriveListItem::setMounts(const QStringList &mountpoints, const QStringList &childDevices)
{
    // Order counts: the same mount points listed in another order are a difference and are
    // announced.
    if (mountpoints == _mountpoints && childDevices == _childDevices)
        return false;
    _mountpoints = mountpoints;
    _childDevices = childDevices;
    // Sent once, after both lists are stored, so a handler that reads them back gets the new pair.
    Q_EMIT mountsChanged();
    return true;
}

int DriveListItem::sizeInGb()
{
    // The integer division drops the remainder before the cast: 31999999999 bytes give 31.
    return static_cast<int>(_size / 1000000000ULL);
}
