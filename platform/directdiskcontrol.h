#pragma once

#include "diskcontrol.h"

namespace olvn_obrel {

// Unmount with umount2 (never a lazy detach: a detached file system keeps
// writing to the disk that is about to be overwritten), flush with fsync and
// BLKFLSBUF, then detach a loop device or send a SCSI eject.
class DirectDiskControl : public DiskControl
{
public:
    explicit DirectDiskControl(BlockDeviceRoots roots = {});

    std::optional<DiskOperationResult> Unmount(const MountEntry &mount, const BlockDevice &device, DiskDeadline deadline) override;
    std::optional<DiskOperationResult> Eject(const BlockDeviceTree &tree, DiskDeadline deadline) override;

private:
    BlockDeviceRoots m_roots;
};

} // namespace olvn_obrel
