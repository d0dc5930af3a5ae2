#pragma once

#include "devicenumber.h"

#include <cstdint>
#include <optional>
#include <string>

namespace olvn_obrel {

// What tells one disk from another behind the same device path: the kernel's
// device number, the size, the sequence number the kernel gives each medium
// it sees (a new card in the same reader, a loop device attached again), and
// what the disk says of itself. A field left empty is unknown and is not
// compared.
struct DiskIdentity {
    std::optional<DeviceNumber> number;
    uint64_t size = 0; // bytes; 0 when unknown
    std::optional<uint64_t> diskSeq;
    std::string backingFile; // loop devices
    std::string model;       // vendor and model, or the card's name
    std::string serial;
    std::string wwid;

    friend bool operator==(const DiskIdentity &, const DiskIdentity &) = default;
};

// The identity of the disk whose sysfs directory is `sysfsDir`
// ("/sys/devices/.../block/sdb"), from its attributes alone; opens no device.
DiskIdentity ReadDiskIdentity(const std::string &sysfsDir);

// The identity of the disk a device node leads to now, from the node's stat and
// the disk's sysfs entry; opens nothing. A regular file has only its size.
// Nothing when the path does not exist or is neither.
std::optional<DiskIdentity> ReadDiskIdentityAtPath(const std::string &path, const std::string &sysDevBlock = "/sys/dev/block");

// The identity of the disk an open descriptor refers to: the device number and
// size of the descriptor itself, the medium's sequence number asked of the
// descriptor where the kernel answers, the rest from that disk's sysfs entry
// below `sysDevBlock`. A regular file has only its size. Nothing when the
// descriptor cannot be examined.
std::optional<DiskIdentity> ReadOpenedDiskIdentity(int fd, const std::string &sysDevBlock = "/sys/dev/block");

// Empty when `actual` is the disk `expected` describes, else the fields that
// differ, for the log. Only the fields known in `expected` count; a field that
// is known there but cannot be read on `actual` is a difference.
std::string DiskIdentityMismatch(const DiskIdentity &expected, const DiskIdentity &actual);

} // namespace olvn_obrel
