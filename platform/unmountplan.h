#pragma once

#include "blockdevicetree.h"
#include "mountinfo.h"

#include <functional>
#include <optional>

namespace olvn_obrel {

struct PlannedUnmount {
    MountEntry mount;
    BlockDevice device; // the member of the disk that backs the mount
};

struct UnmountPlan {
    // Every mount of the disk's members, deepest mount point first, and of
    // mounts stacked on one mount point the upper one first.
    QList<PlannedUnmount> unmounts;
    // Mounts of other file systems on top of or below one of the disk's
    // mounts. Unmounting the mount point would take the foreign one off (when
    // it covers ours) or fail; neither is ours to do.
    QList<MountEntry> blockers;
};

// Tells which device a mount source path ("/dev/sdb1") names. Needed where the
// mount's own device number is an anonymous one (btrfs), not the disk's.
using MountSourceResolver = std::function<std::optional<DeviceNumber>(const QByteArray &source)>;

// Stats the source when it is a block device node.
std::optional<DeviceNumber> ResolveMountSourceNode(const QByteArray &source);

UnmountPlan PlanUnmount(const BlockDeviceTree &tree, const QList<MountEntry> &mounts,
                        const MountSourceResolver &resolveSource = ResolveMountSourceNode);

} // namespace olvn_obrel
