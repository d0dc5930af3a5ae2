#pragma once

#include "devicedescriptor.h"

#include <string>
#include <vector>

namespace Drivelist {

// Where the enumeration reads the system's view of its disks. Tests point
// these at a fake tree; the defaults are the live system.
struct SystemRoots {
    std::string sysBlock = "/sys/block";
    std::string sysDevBlock = "/sys/dev/block";
    std::string mountInfo = "/proc/self/mountinfo";
    std::string dev = "/dev";
    std::string diskByLabel = "/dev/disk/by-label";
};

// One snapshot of the machine's whole disks, sorted by kernel name without
// regard to case, with the volumes mounted from each. Reads sysfs, the mount
// table and the label links only; no device node is opened. Never throws: a
// failure is the single entry whose device is "__error__".
std::vector<DeviceDescriptor> ListStorageDevices(const SystemRoots &roots = SystemRoots());

// The entry that stands alone for a failed enumeration; its error is
// "Failed to enumerate drives: " and the reason.
DeviceDescriptor enumerationErrorEntry(const std::string &reason);

} // namespace Drivelist
