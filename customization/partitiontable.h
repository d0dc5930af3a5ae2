#pragma once

#include <QtGlobal>

class DeviceWrapper;

// Where a partition lies on the device, in bytes.
struct PartitionBounds {
    quint64 offset = 0;
    quint64 length = 0;
};

// Looks basic partition nr (1 to 4) up in the GPT at LBA 1 when there is one,
// else in the MBR. The on-disk tables are untrusted: every value is checked
// before it is used, and the bounds returned never wrap past 2^64.
PartitionBounds findBasicPartition(DeviceWrapper &device, int nr);
