/*
 * Turns a partition number into a byte range by reading the device's partition tables. The number
 * is checked first, because both parsers index with nr - 1 and the MBR has four slots. The sector
 * at byte 512 then decides which parser runs. Failed checks throw std::runtime_error, so a range
 * that is returned is never empty.
 */
#include "partitiontable.h"

#include "devicewrapper.h"

#include <QDebug>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr quint64 sectorSize = 512;
// The largest LBA whose byte offset fits in 64 bits: (2^55 - 1) * 512 = 2^64 - 512.
constexpr quint64 maxLba = (quint64(1) << 55) - 1;
constexpr quint32 gptEntryBaseSize = 128;

template<typename T>
T field(const unsigned char *data, int at)
{
    return qFromLittleEndian<T>(data + at);
}

PartitionBounds fromGpt(DeviceWrapper &device, const unsigned char *header, int nr)
{
    qDebug() << "Using GPT partition table";

    const quint32 entryCount = field<quint32>(header, 80);
    const quint64 entriesLba = field<quint64>(header, 72);
    const quint32 entrySize = field<quint32>(header, 84);

    if (entryCount < quint32(nr))
        throw std::runtime_error("Partition does not exist");
    if (entriesLba > maxLba)
        throw std::runtime_error("GPT partition entry LBA overflow");
    // Entries are 128 bytes or a larger multiple of that; anything else is
    // not a table we can index.
    if (entrySize < gptEntryBaseSize || entrySize % gptEntryBaseSize)
        throw std::runtime_error("GPT partition entry size is invalid");

    const quint64 entriesOffset = entriesLba * sectorSize;
    // With nr at most 4 and a 32-bit entry size this product cannot wrap; only the sum with the
    // table offset needs the check below. Entry 2 of a table at LBA 2 with 128-byte entries lies
    // at 1024 + 128 = 1152.
    const quint64 entryDelta = quint64(nr - 1) * entrySize;
    if (entryDelta > std::numeric_limits<quint64>::max() - entriesOffset)
        throw std::runtime_error("GPT partition entry offset overflow");

    unsigned char entry[gptEntryBaseSize];
    // Larger entries keep the fields used here in their first 128 bytes, so the rest is not read.
    device.pread(reinterpret_cast<char *>(entry), sizeof(entry), entriesOffset + entryDelta);

    // An all-zero type GUID marks an unused slot.
    static const unsigned char unusedType[16] = {};
    if (std::memcmp(entry, unusedType, sizeof(unusedType)) == 0)
        throw std::runtime_error("Partition does not exist");

    const quint64 firstLba = field<quint64>(entry, 32);
    const quint64 lastLba = field<quint64>(entry, 40);
    if (lastLba < firstLba)
        throw std::runtime_error("GPT partition ending LBA before starting LBA");
    // The count is last - first + 1; compared without the + 1 so it cannot wrap.
    if (firstLba > maxLba || lastLba - firstLba >= maxLba)
        throw std::runtime_error("GPT partition offset/size overflow");

    // The last LBA is inclusive: sectors 2048 to 4095 give offset 1048576 and length 2048 * 512 =
    // 1048576.
    const PartitionBounds bounds{firstLba * sectorSize, (lastLba - firstLba + 1) * sectorSize};
    if (bounds.length > std::numeric_limits<quint64>::max() - bounds.offset)
        throw std::runtime_error("GPT partition offset/size overflow");
    return bounds;
}

PartitionBounds fromMbr(DeviceWrapper &device, int nr)
{
    unsigned char mbr[sectorSize];
    device.pread(reinterpret_cast<char *>(mbr), sizeof(mbr), 0);
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        throw std::runtime_error("MBR does not have valid signature");

    // Four 16-byte slots start at byte 446; the fourth covers 494 to 509 and ends just before the
    // signature.
    const unsigned char *entry = mbr + 446 + (nr - 1) * 16;
    const quint32 firstLba = field<quint32>(entry, 8);
    const quint32 sectorCount = field<quint32>(entry, 12);
    if (!firstLba || !sectorCount)
        throw std::runtime_error("Partition does not exist");
    // sectorSize is 64 bits wide, so the 32-bit values are widened before multiplying, and both
    // products stay below 2^41.
    return {firstLba * sectorSize, sectorCount * sectorSize};
}

} // namespace

PartitionBounds findBasicPartition(DeviceWrapper &device, int nr)
{
    if (nr < 1 || nr > 4)
        throw std::runtime_error("Only basic partitions 1-4 supported");

    unsigned char header[sectorSize];
    device.pread(reinterpret_cast<char *>(header), sizeof(header), sectorSize);
    // The header must also give its own LBA as 1, the sector it was read from; otherwise the MBR
    // is used.
    if (std::memcmp(header, "EFI PART", 8) == 0 && field<quint64>(header, 24) == 1)
        return fromGpt(device, header, nr);
    return fromMbr(device, nr);
}
