#pragma once

#include "blockdevicetree.h"
#include "deadlinecall.h"
#include "diskoperationresult.h"
#include "mountinfo.h"

#include <memory>
#include <optional>

namespace olvn_obrel {

// One road to the system for unmounting and ejecting: system calls when the
// process may, the desktop's disk service otherwise. No value means no answer
// came before the deadline.
class DiskControl
{
public:
    virtual ~DiskControl();

    // Takes one mount off. A mount that is already gone is a success.
    virtual std::optional<DiskOperationResult> Unmount(const MountEntry &mount, const BlockDevice &device, DiskDeadline deadline) = 0;

    // Flushes the disk and ejects it; its mounts are already gone.
    virtual std::optional<DiskOperationResult> Eject(const BlockDeviceTree &tree, DiskDeadline deadline) = 0;
};

// System calls for a process with CAP_SYS_ADMIN, the disk service over the
// system bus otherwise.
std::unique_ptr<DiskControl> CreateDiskControl();

} // namespace olvn_obrel
