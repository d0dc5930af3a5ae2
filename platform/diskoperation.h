#pragma once

#include "diskcontrol.h"

#include <QString>

#include <chrono>
#include <functional>

namespace olvn_obrel {

struct DiskOperationEnvironment {
    QString mountInfoPath = QString::fromLatin1(kProcessMountInfoPath);
    BlockDeviceRoots roots;
    // One limit for the whole operation, unmounts and eject together.
    std::chrono::milliseconds timeLimit{60000};
    // Asked right before each unmount: whether the path still leads to the disk
    // meant. An unmount may wait for an authorisation prompt, during which
    // another medium can take the path; its file systems are not ours to take off.
    std::function<bool()> stillTheDisk;
};

// Unmount and eject of a whole disk: every mount of the disk, its partitions
// and the devices stacked on it, deepest first, through one DiskControl.
class DiskOperation
{
public:
    explicit DiskOperation(DiskControl &control, DiskOperationEnvironment environment = {});

    // devicePath: "/dev/sdb", "/dev/loop3p1" (its whole disk is meant), ...
    DiskOperationResult Unmount(const QString &devicePath);
    // Unmounts, then flushes and ejects; a refused unmount is returned as it is
    // and nothing is ejected.
    DiskOperationResult Eject(const QString &devicePath);

private:
    enum class Kind { Unmount, Eject };

    DiskOperationResult run(const QString &name, Kind kind);
    std::optional<DiskOperationResult> unmountAll(const QString &name, const BlockDeviceTree &tree, DiskDeadline deadline);

    DiskControl &m_control;
    DiskOperationEnvironment m_environment;
};

} // namespace olvn_obrel
