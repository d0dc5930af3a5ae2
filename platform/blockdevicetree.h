#pragma once

#include "devicenumber.h"

#include <QList>
#include <QString>

#include <optional>

namespace olvn_obrel {

struct BlockDevice {
    QString name; // kernel name, e.g. "sdb1", "loop3p2", "dm-0"
    DeviceNumber number;
};

// A whole disk with everything whose mounts keep it in use: its partitions and
// the devices stacked on it (device-mapper and md holders), recursively.
struct BlockDeviceTree {
    BlockDevice disk;
    QList<BlockDevice> members; // the disk first, then partitions and holders
    bool isLoop = false;

    const BlockDevice *member(DeviceNumber number) const;
};

struct BlockDeviceRoots {
    QString sysRoot = QStringLiteral("/sys");
    QString devRoot = QStringLiteral("/dev");
};

// Finds the whole disk behind name (a kernel name or a path below the device
// root, e.g. "sdb", "loop3p1", "disk/by-id/usb-..."; a partition leads to its
// disk) and collects its members from sysfs. No value when there is no such
// block device.
std::optional<BlockDeviceTree> ResolveBlockDeviceTree(const QString &name, const BlockDeviceRoots &roots = {});

} // namespace olvn_obrel
