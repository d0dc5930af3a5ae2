#pragma once

#include <QtGlobal>

class DeviceWrapper;

// Where a partition lies on the device, in bytes.
struct PartitionBounds {
    quint64 offset = 0;
    quint64 length = 0;
};

// Looks basic partition nr (1 to 4) up in the GPT when there is one (a header
// at LBA 1, or a protective MBR), else in the MBR. The on-disk tables are
// untrusted: a GPT is used only when its header and entry checksums hold (the
// backup at the disk's last LBA when the primary fails them), every value is
// checked before it is used, and the bounds returned never wrap past 2^64.
PartitionBounds findBasicPartition(DeviceWrapper &device, int nr);
