#include "partitiontable.h"

#include "crc32.h"
#include "devicewrapper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace {

constexpr quint64 sectorSize = 512;
constexpr quint64 maxLba = (quint64(1) << 55) - 1;
constexpr quint32 gptEntryBaseSize = 128;
constexpr quint32 gptMinHeaderSize = 92;
constexpr int gptHeaderCrcAt = 16;
// Partitioning tools make arrays of 16 KiB; one far larger is not read into memory.
constexpr quint64 maxGptEntryArraySize = 1024 * 1024;
constexpr unsigned char protectiveMbrType = 0xEE;

template<typename T>
T field(const unsigned char *data, qsizetype at)
{
    return qFromLittleEndian<T>(data + at);
}

QString corruptGptText()
{
    return QCoreApplication::translate(
        "DeviceWrapper", "The GPT partition table is corrupt: neither the primary nor the backup table passes its checks");
}

// A GPT header and its entry array, both as their checksums vouch for them.
struct GptTable {
    quint64 headerLba = 0;
    quint32 entryCount = 0;
    quint32 entrySize = 0;
    QByteArray entries;
};

// The table whose header lies at lba, or the reason it is not sound. A header
// that passes its checksum can still hold values that no table has; those
// are named by their own texts.
std::optional<GptTable> readGpt(DeviceWrapper &device, quint64 lba, QString *problem)
{
    *problem = corruptGptText();
    unsigned char header[sectorSize];
    device.pread(reinterpret_cast<char *>(header), sizeof(header), lba * sectorSize);
    if (std::memcmp(header, "EFI PART", 8) != 0 || field<quint64>(header, 24) != lba)
        return std::nullopt;

    const quint32 headerSize = field<quint32>(header, 12);
    if (headerSize < gptMinHeaderSize || headerSize > sectorSize)
        return std::nullopt;
    unsigned char sealed[sectorSize];
    std::memcpy(sealed, header, sizeof(sealed));
    std::memset(sealed + gptHeaderCrcAt, 0, 4);
    if (crc32(sealed, headerSize) != field<quint32>(header, gptHeaderCrcAt))
        return std::nullopt;

    GptTable table;
    table.headerLba = lba;
    table.entryCount = field<quint32>(header, 80);
    table.entrySize = field<quint32>(header, 84);
    const quint64 entriesLba = field<quint64>(header, 72);
    if (entriesLba > maxLba) {
        *problem = QStringLiteral("GPT partition entry LBA overflow");
        return std::nullopt;
    }
    // Entries are 128 bytes or a larger multiple of that; anything else is
    // not a table we can index.
    if (table.entrySize < gptEntryBaseSize || table.entrySize % gptEntryBaseSize) {
        *problem = QStringLiteral("GPT partition entry size is invalid");
        return std::nullopt;
    }
    const quint64 entriesOffset = entriesLba * sectorSize;
    const quint64 arraySize = quint64(table.entryCount) * table.entrySize;
    if (arraySize > std::numeric_limits<quint64>::max() - entriesOffset) {
        *problem = QStringLiteral("GPT partition entry offset overflow");
        return std::nullopt;
    }
    quint64 deviceSize = 0;
    if (arraySize > maxGptEntryArraySize
        || (device.deviceSize(&deviceSize) && entriesOffset + arraySize > deviceSize))
        return std::nullopt;

    table.entries.resize(qsizetype(arraySize));
    device.pread(table.entries.data(), arraySize, entriesOffset);
    if (crc32(table.entries.constData(), size_t(arraySize)) != field<quint32>(header, 88))
        return std::nullopt;
    problem->clear();
    return table;
}

// The primary table when it is sound, else the backup at the disk's last
// LBA when that one is; a damaged primary is never used.
GptTable soundGpt(DeviceWrapper &device)
{
    QString primaryProblem;
    if (std::optional<GptTable> primary = readGpt(device, 1, &primaryProblem))
        return *primary;

    quint64 deviceSize = 0;
    if (device.deviceSize(&deviceSize) && deviceSize / sectorSize > 2) {
        const quint64 lastLba = deviceSize / sectorSize - 1;
        QString backupProblem;
        if (std::optional<GptTable> backup = readGpt(device, lastLba, &backupProblem)) {
            qWarning().noquote() << "The primary GPT is damaged (" + primaryProblem + "); using the backup at LBA"
                                 << lastLba;
            return *backup;
        }
    }
    throw std::runtime_error(primaryProblem.toStdString());
}

PartitionBounds fromGpt(DeviceWrapper &device, int nr)
{
    qDebug() << "Using GPT partition table";
    const GptTable table = soundGpt(device);
    if (table.entryCount < quint32(nr))
        throw std::runtime_error("Partition does not exist");

    const auto *entry = reinterpret_cast<const unsigned char *>(table.entries.constData())
        + qsizetype(nr - 1) * table.entrySize;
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

    const PartitionBounds bounds{firstLba * sectorSize, (lastLba - firstLba + 1) * sectorSize};
    if (bounds.length > std::numeric_limits<quint64>::max() - bounds.offset)
        throw std::runtime_error("GPT partition offset/size overflow");
    return bounds;
}

PartitionBounds fromMbr(const unsigned char *mbr, int nr)
{
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        throw std::runtime_error("MBR does not have valid signature");

    const unsigned char *entry = mbr + 446 + (nr - 1) * 16;
    const quint32 firstLba = field<quint32>(entry, 8);
    const quint32 sectorCount = field<quint32>(entry, 12);
    if (!firstLba || !sectorCount)
        throw std::runtime_error("Partition does not exist");
    return {firstLba * sectorSize, sectorCount * sectorSize};
}

// An MBR that only guards a GPT: its partition is the whole disk, never one to open.
bool isProtectiveMbr(const unsigned char *mbr)
{
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (mbr[446 + i * 16 + 4] == protectiveMbrType)
            return true;
    }
    return false;
}

} // namespace

PartitionBounds findBasicPartition(DeviceWrapper &device, int nr)
{
    if (nr < 1 || nr > 4)
        throw std::runtime_error("Only basic partitions 1-4 supported");

    unsigned char header[sectorSize];
    device.pread(reinterpret_cast<char *>(header), sizeof(header), sectorSize);
    unsigned char mbr[sectorSize];
    device.pread(reinterpret_cast<char *>(mbr), sizeof(mbr), 0);
    if ((std::memcmp(header, "EFI PART", 8) == 0 && field<quint64>(header, 24) == 1) || isProtectiveMbr(mbr))
        return fromGpt(device, nr);
    return fromMbr(mbr, nr);
}
