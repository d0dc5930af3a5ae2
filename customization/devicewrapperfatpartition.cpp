/*
 * Reads, writes, lists and deletes files on a FAT16 or FAT32 partition through the block cache of
 * its device. The constructor checks the boot sector and derives the geometry, and the cluster,
 * FAT and directory code computes its offsets from that. Directory work shares one cursor (working
 * directory, current cluster, visited clusters, byte position), which a scan moves and the entry
 * writers continue from, so a scan has to come before the writes that rely on it. Public
 * operations save and restore this cursor, and those that change the disk also run inside one
 * group of cache changes. Damage and lack of space are thrown as exceptions, while a missing file
 * gives an empty or false result.
 */
#include "devicewrapperfatpartition.h"

#include "devicewrapper.h"

#include <QDateTime>
#include <QDebug>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

using FatDirEntry::Kind;

namespace {

// Values written to end a chain. When reading, _isEndOfChain() accepts a small range of values,
// because other systems may use a different one from that range.
constexpr quint32 fat16EndOfChain = 0xFFFF;
constexpr quint32 fat32EndOfChain = 0x0FFFFFFF;
constexpr quint32 fat32EntryMask = 0x0FFFFFFF;
// Clusters are numbered from 2, so this count gives 0x0FFFFFF6 as the highest number, just below
// the value that marks a bad cluster (0x0FFFFFF7).
constexpr quint32 maxFat32Clusters = 0x0FFFFFF5;
constexpr qint64 dirEntrySize = sizeof(dir_entry);

// Being noreturn lets callers end a branch, or a whole function with a result, in fail() without a
// return statement after it.
[[noreturn]] void fail(const char *message)
{
    throw std::runtime_error(message);
}

[[noreturn]] void fail(const QString &message)
{
    throw std::runtime_error(message.toStdString());
}

// The name is a fixed field padded with blanks, not a terminated string, so the length is passed
// explicitly.
QByteArray nameBytes(const dir_entry &entry)
{
    return QByteArray(reinterpret_cast<const char *>(entry.name), sizeof(entry.name));
}

// Compares a decoded name. The overload below compares the raw 11 bytes of an entry, for callers
// that have no decoded name at hand.
bool isDotEntry(const QString &name)
{
    return name == QLatin1String(".") || name == QLatin1String("..");
}

// The entries of a subdirectory that name the directory itself and its parent.
bool isDotEntry(const dir_entry &entry)
{
    return std::memcmp(entry.name, ".          ", 11) == 0 || std::memcmp(entry.name, "..         ", 11) == 0;
}

} // namespace

// Keeps the directory position of a public operation's caller: every public
// operation leaves the scan state as it found it, also when it throws.
class DeviceWrapperFatPartition::DirectoryStateGuard
{
public:
    explicit DirectoryStateGuard(DeviceWrapperFatPartition *fat)
        : _fat(fat)
        , _workingDirCluster(fat->_workingDirCluster)
        , _currentDirCluster(fat->_currentDirCluster)
        , _visitedDirClusters(fat->_visitedDirClusters)
        , _position(fat->_position)
        , _scanLoopMessage(fat->_scanLoopMessage)
    {
    }
    ~DirectoryStateGuard()
    {
        // The fields are put back directly, without seek() or openDir(), so restoring reads
        // nothing from the device.
        _fat->_workingDirCluster = _workingDirCluster;
        _fat->_currentDirCluster = _currentDirCluster;
        _fat->_visitedDirClusters = _visitedDirClusters;
        _fat->_position = _position;
        _fat->_scanLoopMessage = _scanLoopMessage;
    }
    // A copy would put the same state back a second time, possibly after the scan state had moved
    // on.
    DirectoryStateGuard(const DirectoryStateGuard &) = delete;
    DirectoryStateGuard &operator=(const DirectoryStateGuard &) = delete;

private:
    DeviceWrapperFatPartition *_fat;
    quint32 _workingDirCluster;
    quint32 _currentDirCluster;
    QSet<quint32> _visitedDirClusters;
    quint64 _position;
    QString _scanLoopMessage;
};

// Makes a public operation that changes the file system all or nothing: when
// it fails halfway, every block it changed goes back to what it held before,
// so no half-made entry or chain can reach the device at a later sync.
class DeviceWrapperFatPartition::ChangeGuard
{
public:
    explicit ChangeGuard(DeviceWrapperFatPartition *fat)
        : _fat(fat)
        , _freeSearchStart(fat->_freeSearchStart)
    {
        // The device keeps one record of earlier block contents, so groups must not nest.
        // writeFile() and _deleteEntry() each open one and neither calls the other.
        _fat->_device->beginChanges();
    }
    ~ChangeGuard()
    {
        // Without a commit() the destructor takes the change for failed. This covers early returns
        // as well as exceptions.
        if (_committed)
            return;
        _fat->_device->rollBackChanges();
        // Clusters allocated in the failed group are free again after the rollback. A start left
        // beyond them would make later searches pass them over and report a full disk too early.
        _fat->_freeSearchStart = _freeSearchStart;
    }
    void commit()
    {
        // The flag is set after the device has committed, so an exception from commitChanges()
        // still leads to the rollback.
        _fat->_device->commitChanges();
        _committed = true;
    }
    ChangeGuard(const ChangeGuard &) = delete;
    ChangeGuard &operator=(const ChangeGuard &) = delete;

private:
    DeviceWrapperFatPartition *_fat;
    quint32 _freeSearchStart;
    bool _committed = false;
};

// Throws when the partition holds no FAT16 or FAT32 file system that passes the checks, so a
// constructed object has a consistent geometry.
DeviceWrapperFatPartition::DeviceWrapperFatPartition(DeviceWrapper *device, quint64 offset, quint64 length,
                                                     QObject *parent)
    : DeviceWrapperPartition(device, offset, length, parent)
{
    _readBootSector();
}

// Validates the boot sector and turns its fields into byte offsets and limits. The checks run in
// an order that lets each later calculation rely on the earlier ones, so a new calculation belongs
// after the checks on its inputs.
void DeviceWrapperFatPartition::_readBootSector()
{
    unsigned char bs[512];
    _readAt(0, bs, sizeof(bs));
    if (bs[510] != 0x55 || bs[511] != 0xAA)
        fail("Partition does not have a FAT file system");

    // The fields are little-endian and some start at odd offsets, such as 11 and 17, so they are
    // taken from the bytes and not through a struct.
    const quint16 bytesPerSector = qFromLittleEndian<quint16>(bs + 11);
    const quint8 sectorsPerCluster = bs[13];
    const quint16 reservedSectors = qFromLittleEndian<quint16>(bs + 14);
    const quint8 numberOfFats = bs[16];
    const quint16 rootEntryCount = qFromLittleEndian<quint16>(bs + 17);
    const quint16 totalSectors16 = qFromLittleEndian<quint16>(bs + 19);
    const quint16 fatSize16 = qFromLittleEndian<quint16>(bs + 22);
    const quint32 totalSectors32 = qFromLittleEndian<quint32>(bs + 32);
    const quint32 fatSize32 = qFromLittleEndian<quint32>(bs + 36);
    const quint32 rootCluster = qFromLittleEndian<quint32>(bs + 44);
    const quint16 fsInfoSector = qFromLittleEndian<quint16>(bs + 48);

    // exFAT keeps this area zero, so a zero here with a valid signature is reported as exFAT and
    // not as damage.
    if (bytesPerSector == 0)
        fail("exFAT file system not supported");
    // Every value below divides, multiplies or bounds something else.
    if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)))
        fail("FAT file system: invalid bytes per sector");
    // A power of two has one bit set, so value & (value - 1) is zero: 8 & 7 is 0, while 6 & 5 is 4
    // and is refused.
    if (sectorsPerCluster == 0 || (sectorsPerCluster & (sectorsPerCluster - 1)))
        fail("FAT file system: invalid sectors per cluster");
    if (reservedSectors == 0)
        fail("FAT file system: invalid reserved sector count");
    if (numberOfFats == 0)
        fail("FAT file system: invalid number of FATs");

    _bytesPerSector = bytesPerSector;
    // FAT32 leaves the 16-bit size zero and uses the 32-bit field. The total sector count below
    // follows the same pattern.
    _sectorsPerFat = fatSize16 ? fatSize16 : fatSize32;
    _bytesPerCluster = quint32(bytesPerSector) * sectorsPerCluster;
    // Rounds up to whole sectors: 512 root entries of 32 bytes are 16384 bytes, which gives 32
    // sectors of 512 bytes. With no root entries, as on FAT32, the result is 0.
    _rootDirSectors = (quint32(bytesPerSector) + quint32(rootEntryCount) * 32 - 1) / bytesPerSector;
    // Used for FAT16 alone, where the root directory is a fixed region right after the FAT copies.
    _firstRootDirSector = reservedSectors + quint32(numberOfFats) * fatSize16;
    _firstFatOffset = quint64(reservedSectors) * bytesPerSector;

    const quint64 totalSectors = totalSectors16 ? totalSectors16 : totalSectors32;
    const quint64 metadataSectors = reservedSectors + quint64(numberOfFats) * _sectorsPerFat + _rootDirSectors;
    // Without this check the unsigned subtraction that yields the cluster count below would wrap
    // to a huge number.
    if (metadataSectors > totalSectors)
        fail("FAT file system: invalid total sector count");
    // Keeps the offset of every valid cluster inside the partition, so that file data cannot run
    // into whatever follows it on the device.
    if (totalSectors * bytesPerSector > _partLength)
        fail("FAT file system: larger than its partition");

    const quint64 clusterCount = (totalSectors - metadataSectors) / sectorsPerCluster;
    // The number of clusters alone decides the FAT type: below 4085 it is FAT12, from 4085 to
    // 65524 FAT16, and from 65525 on FAT32. The type text in the boot sector plays no part.
    if (clusterCount < 4085)
        fail("FAT12 file system not supported");
    _fatType = clusterCount < 65525 ? FAT16 : FAT32;
    if (clusterCount > maxFat32Clusters)
        fail("FAT file system: too many clusters");
    _clusterCount = quint32(clusterCount);

    // The FAT16 layout places the root directory after the 16-bit FAT size,
    // so that is the size its FAT must have.
    const quint64 fatBytes = quint64(_fatType == FAT16 ? fatSize16 : _sectorsPerFat) * bytesPerSector;
    // The FAT has two reserved entries before that of cluster 2, hence the + 2. For 65524 clusters
    // on FAT16 that is 65526 entries of 2 bytes, or 131052 bytes, which takes 256 sectors of 512
    // bytes.
    if (fatBytes < (clusterCount + 2) * (_fatType == FAT16 ? 2 : 4))
        fail("FAT file system: FAT too small for its clusters");

    // Reads use the first copy and writes go to all of them, so the list has to stay in disk
    // order.
    for (quint32 i = 0; i < numberOfFats; ++i)
        _fatCopyOffsets.append(_firstFatOffset + quint64(i) * _sectorsPerFat * bytesPerSector);

    if (_fatType == FAT16) {
        // On FAT16 the data area begins where the root directory ends, so one offset serves both
        // as the start of cluster 2 and as the limit for root entries.
        _dataAreaOffset = quint64(bytesPerSector) * (_rootDirSectors + _firstRootDirSector);
        _rootDirEnd = _dataAreaOffset;
        // Zero stands for no FSInfo sector: _readFsInfoSector() then returns nothing and
        // updateFSinfo() does nothing. A FAT32 boot sector that gives 0 is treated the same way.
        _fsInfoSector = 0;
    } else {
        _dataAreaOffset = _firstFatOffset + quint64(numberOfFats) * _sectorsPerFat * bytesPerSector;
        // Not checked here. _clusterOffset() checks it whenever the root directory is opened, and
        // claimChain() does so before the first change.
        _rootDirCluster = rootCluster;
        // FSInfo lives among the reserved sectors; anywhere else it would be
        // written over the FAT or the files.
        if (fsInfoSector >= reservedSectors)
            fail("FAT file system: invalid FSinfo sector");
        _fsInfoSector = fsInfoSector;
    }
}

// Byte access that leaves the directory position alone.

void DeviceWrapperFatPartition::_readAt(quint64 offset, void *buf, qint64 size)
{
    // seek(), read() and write() move the shared position. Putting it back lets a scan look up the
    // FAT between two entries and carry on where it was.
    const quint64 saved = _position;
    seek(qint64(offset));
    read(static_cast<char *>(buf), size);
    _position = saved;
}

void DeviceWrapperFatPartition::_writeAt(quint64 offset, const void *buf, qint64 size)
{
    const quint64 saved = _position;
    seek(qint64(offset));
    write(static_cast<const char *>(buf), size);
    _position = saved;
}

// Clusters and the FAT

bool DeviceWrapperFatPartition::_isValidCluster(quint32 cluster) const
{
    // Numbers 0 and 1 are reserved, so 100 clusters have the numbers 2 to 101.
    return cluster >= 2 && cluster <= _clusterCount + 1;
}

void DeviceWrapperFatPartition::_checkCluster(quint32 cluster) const
{
    if (!_isValidCluster(cluster))
        fail("Corrupt file system. Invalid cluster number in FAT table");
}

bool DeviceWrapperFatPartition::_isEndOfChain(quint32 value) const
{
    // The whole range from ...F8 to ...FF ends a chain. On FAT32 the value must already be
    // stripped of its top four bits, as getFAT() does.
    return _fatType == FAT16 ? value >= 0xFFF8 : value >= 0x0FFFFFF8;
}

quint32 DeviceWrapperFatPartition::_endOfChainValue() const
{
    return _fatType == FAT16 ? fat16EndOfChain : fat32EndOfChain;
}

// Cluster 2 is the first of the data area: with clusters of 4096 bytes, cluster 5 starts 12288
// bytes into it. An invalid number throws, so it can never turn into an offset over the FAT or the
// boot sector.
quint64 DeviceWrapperFatPartition::_clusterOffset(quint32 cluster) const
{
    _checkCluster(cluster);
    return _dataAreaOffset + quint64(cluster - 2) * _bytesPerCluster;
}

quint64 DeviceWrapperFatPartition::_fatEntryOffset(quint64 fatCopyOffset, quint32 cluster) const
{
    // The 64-bit product matters for FAT32, where cluster * 4 can exceed 32 bits.
    return fatCopyOffset + quint64(cluster) * (_fatType == FAT16 ? 2 : 4);
}

void DeviceWrapperFatPartition::_zeroCluster(quint32 cluster)
{
    const QByteArray zeros(_bytesPerCluster, '\0');
    _writeAt(_clusterOffset(cluster), zeros.constData(), zeros.size());
}

quint32 DeviceWrapperFatPartition::_firstCluster(const dir_entry &entry) const
{
    // FAT32 splits the number over two fields. FAT16 uses the low half alone, so whatever the high
    // half holds is ignored there.
    if (_fatType == FAT32)
        return entry.firstClusterLow | (quint32(entry.firstClusterHigh) << 16);
    return entry.firstClusterLow;
}

void DeviceWrapperFatPartition::_setFirstCluster(dir_entry &entry, quint32 cluster) const
{
    entry.firstClusterLow = quint16(cluster & 0xFFFF);
    entry.firstClusterHigh = _fatType == FAT32 ? quint16(cluster >> 16) : 0;
}

// Returns the entry from the first copy of the FAT: 0 for a free cluster, otherwise the next
// cluster or a mark. It checks the cluster asked for but not the value found, so callers test that
// for the end of the chain and then for validity.
quint32 DeviceWrapperFatPartition::getFAT(quint32 cluster)
{
    _checkCluster(cluster);
    const quint64 at = _fatEntryOffset(_fatCopyOffsets.first(), cluster);
    if (_fatType == FAT16) {
        quint16 value;
        _readAt(at, &value, sizeof(value));
        return qFromLittleEndian(value);
    }
    quint32 value;
    _readAt(at, &value, sizeof(value));
    return qFromLittleEndian(value) & fat32EntryMask;
}

// Writes the value to every FAT copy, so that the copies stay equal. The cluster check comes first
// because a wrong number would land outside the FAT.
void DeviceWrapperFatPartition::setFAT16(quint16 cluster, quint16 value)
{
    _checkCluster(cluster);
    const quint16 stored = qToLittleEndian(value);
    for (quint64 copy : std::as_const(_fatCopyOffsets))
        _writeAt(_fatEntryOffset(copy, cluster), &stored, sizeof(stored));
}

void DeviceWrapperFatPartition::setFAT32(quint32 cluster, quint32 value)
{
    _checkCluster(cluster);
    for (quint64 copy : std::as_const(_fatCopyOffsets)) {
        // Each copy is read on its own, so its reserved bits are kept even where the copies differ
        // in them.
        const quint64 at = _fatEntryOffset(copy, cluster);
        quint32 old;
        _readAt(at, &old, sizeof(old));
        // The top four bits are reserved and keep what the disk holds.
        const quint32 stored = qToLittleEndian((qFromLittleEndian(old) & ~fat32EntryMask) | (value & fat32EntryMask));
        _writeAt(at, &stored, sizeof(stored));
    }
}

void DeviceWrapperFatPartition::_setFatEntry(quint32 cluster, quint32 value)
{
    if (_fatType == FAT16)
        setFAT16(quint16(cluster), quint16(value));
    else
        setFAT32(cluster, value);
}

// Marks the clusters free without following links, so the caller must have the complete list
// beforehand. It does not update the free count; callers do that through updateFSinfo().
void DeviceWrapperFatPartition::_freeClusters(const QList<quint32> &clusters)
{
    for (quint32 cluster : clusters) {
        _setFatEntry(cluster, 0);
        // The next search must begin no higher than the lowest free cluster, or the space released
        // here would not be found again.
        _freeSearchStart = std::min(_freeSearchStart, cluster);
    }
}

// Returns the clusters of a chain in file order, first included. Passing 0 throws, so callers test
// for a file without clusters before calling.
QList<quint32> DeviceWrapperFatPartition::getClusterChain(quint32 first)
{
    // A chain longer than there are clusters has met one of them twice; the
    // bound finds a loop without memory beyond the chain itself.
    QList<quint32> chain;
    quint32 cluster = first;
    _checkCluster(cluster);
    while (true) {
        // Tested before appending, so a chain that uses every cluster of the partition is still
        // accepted.
        if (quint64(chain.size()) >= _clusterCount)
            fail("Corrupt file system. Circular references in FAT table");
        chain.append(cluster);
        const quint32 next = getFAT(cluster);
        if (_isEndOfChain(next))
            return chain;
        // Free (0), reserved (1), bad or beyond the last cluster.
        _checkCluster(next);
        cluster = next;
    }
}

// Returns the first free cluster at or after from, or 0 when there is none, which no valid cluster
// can be confused with. It does not wrap around to lower numbers, so the caller's start decides
// what can be found.
quint32 DeviceWrapperFatPartition::_findFreeCluster(quint32 from)
{
    const quint32 entryBytes = _fatType == FAT16 ? 2 : 4;
    const quint32 entriesPerSector = _bytesPerSector / entryBytes;
    const quint64 last = quint64(_clusterCount) + 1;
    QByteArray sector(_bytesPerSector, '\0');
    const auto *bytes = reinterpret_cast<const unsigned char *>(sector.constData());

    // One sector of the first FAT at a time.
    quint64 cluster = std::max<quint32>(from, 2);
    while (cluster <= last) {
        // With 512-byte sectors a FAT16 sector holds 256 entries, so cluster 600 is entry 88 of
        // sector 2.
        const quint64 sectorIndex = cluster / entriesPerSector;
        _readAt(_fatCopyOffsets.first() + sectorIndex * _bytesPerSector, sector.data(), sector.size());
        // The first sector may start in the middle. After it the cluster number is a multiple of
        // the entries per sector, so the later ones start at entry 0. The test against last skips
        // the unused tail of the FAT, whose zeros would look like free clusters.
        for (quint32 i = cluster % entriesPerSector; i < entriesPerSector && cluster <= last; ++i, ++cluster) {
            const quint32 value = _fatType == FAT16 ? qFromLittleEndian<quint16>(bytes + i * 2)
                                                    : qFromLittleEndian<quint32>(bytes + i * 4) & fat32EntryMask;
            if (value == 0)
                return quint32(cluster);
        }
    }
    return 0;
}

// Tells whether count clusters can be allocated, without changing anything. Callers use it so that
// a multi-cluster change does not run out of space halfway. A count of 0 gives true.
bool DeviceWrapperFatPartition::_hasFreeClusters(quint32 count)
{
    quint32 from = _freeSearchStart;
    for (quint32 found = 0; found < count; ++found) {
        const quint32 cluster = _findFreeCluster(from);
        if (!cluster)
            return false;
        // Nothing is marked as taken while counting, so the search has to step past each cluster
        // it has found.
        from = cluster + 1;
    }
    return true;
}

quint32 DeviceWrapperFatPartition::allocateCluster()
{
    const quint32 cluster = _findFreeCluster(_freeSearchStart);
    if (!cluster)
        fail("Out of disk space on FAT partition");
    // FSinfo first: when it is corrupt the FAT stays untouched.
    if (_fatType == FAT32)
        updateFSinfo(-1, cluster);
    // The new cluster ends its own chain before anything points to it. The overload below then
    // links the previous cluster to it.
    _setFatEntry(cluster, _endOfChainValue());
    // The search found nothing free between the old start and this cluster, so the next one can
    // begin after it. This keeps a long run of allocations from reading the same FAT sectors from
    // the start each time.
    _freeSearchStart = cluster + 1;
    return cluster;
}

// Extends the chain that ends in previous; 0 starts a new chain. previous must be the last cluster
// of its chain, since its entry is overwritten and anything after it would be cut off.
quint32 DeviceWrapperFatPartition::allocateCluster(quint32 previous)
{
    const quint32 cluster = allocateCluster();
    if (previous)
        _setFatEntry(previous, cluster);
    return cluster;
}

// Returns the FSInfo sector after checking its three signatures, or an empty array when the file
// system has none. Since it throws on a mismatch, it also serves as a check before a change
// begins.
QByteArray DeviceWrapperFatPartition::_readFsInfoSector()
{
    if (!_fsInfoSector)
        return {};
    QByteArray sector(512, '\0');
    _readAt(quint64(_fsInfoSector) * _bytesPerSector, sector.data(), sector.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(sector.constData());
    if (qFromLittleEndian<quint32>(bytes) != 0x41615252 || qFromLittleEndian<quint32>(bytes + 484) != 0x61417272
        || qFromLittleEndian<quint32>(bytes + 508) != 0xAA550000)
        fail("FAT32 FSinfo structure corrupt. Signature does not match.");
    return sector;
}

// Adjusts the stored count of free clusters and the hint where to look for one. A deltaFree of 0
// or a nextFreeHint of 0 leaves that field alone. This class does not read the hint for its own
// searches; it is kept for other users of the file system.
void DeviceWrapperFatPartition::updateFSinfo(int deltaFree, quint32 nextFreeHint)
{
    QByteArray sector = _readFsInfoSector();
    if (sector.isEmpty())
        return;
    auto *bytes = reinterpret_cast<unsigned char *>(sector.data());
    const quint32 freeCount = qFromLittleEndian<quint32>(bytes + 488);
    // 0xFFFFFFFF means that the count is unknown, and it has to stay so. Otherwise a negative
    // change works through unsigned wrap-around: 100 + quint32(-1) is 99.
    if (deltaFree && freeCount != 0xFFFFFFFF)
        qToLittleEndian<quint32>(freeCount + quint32(deltaFree), bytes + 488);
    if (nextFreeHint)
        qToLittleEndian<quint32>(nextFreeHint, bytes + 492);
    _writeAt(quint64(_fsInfoSector) * _bytesPerSector, sector.constData(), sector.size());
}

// Directories

void DeviceWrapperFatPartition::openDir()
{
    _openDirCluster(_workingDirCluster);
}

// Puts the cursor at the first entry of a directory and forgets the clusters visited by the
// previous scan. Cluster 0 means the root directory on both FAT types.
void DeviceWrapperFatPartition::_openDirCluster(quint32 cluster)
{
    _visitedDirClusters.clear();
    if (cluster == 0 && _fatType == FAT16) {
        // 0 marks the fixed FAT16 root region, which _inChainedDirectory() tests for. On FAT32 the
        // real root cluster is stored below, so the root is scanned there like any other chain.
        _currentDirCluster = 0;
        seek(qint64(quint64(_firstRootDirSector) * _bytesPerSector));
        return;
    }
    if (cluster == 0)
        cluster = _rootDirCluster;
    // Computed before the state changes, since it throws for an invalid cluster.
    const quint64 offset = _clusterOffset(cluster);
    _currentDirCluster = cluster;
    _visitedDirClusters.insert(cluster);
    seek(qint64(offset));
}

bool DeviceWrapperFatPartition::_inChainedDirectory() const
{
    // Only the FAT16 root directory is a fixed region instead of a chain.
    return _currentDirCluster != 0;
}

// True when no further entry fits at the cursor: at the end of the root region on FAT16, or at the
// end of the current cluster. In a chained directory this does not mean the end of the directory,
// as the chain may go on.
bool DeviceWrapperFatPartition::_atDirectoryUnitEnd() const
{
    if (!_inChainedDirectory())
        return _relativePosition() >= _rootDirEnd;
    return _relativePosition() >= _clusterOffset(_currentDirCluster) + _bytesPerCluster;
}

// Moves the cursor to the next cluster of the directory. When reading, false means that the chain
// ends or loops. When growing, it returns true or throws, with a new cluster added if the chain
// has ended.
bool DeviceWrapperFatPartition::_moveToNextDirCluster(bool growIfNeeded)
{
    quint32 next = getFAT(_currentDirCluster);
    if (_isEndOfChain(next)) {
        if (!growIfNeeded)
            return false;
        next = allocateCluster(_currentDirCluster);
        // A new directory cluster must not show its former contents as entries. The zeros also
        // serve as end markers for the slots not yet written.
        _zeroCluster(next);
    } else {
        _checkCluster(next);
        if (_visitedDirClusters.contains(next)) {
            // A loop in the root directory throws even when reading. In a subdirectory a reading
            // scan logs it and ends with the entries found so far, while a write is refused.
            if (_workingDirCluster == 0)
                fail("Circular cluster references in FAT32 directory detected");
            if (growIfNeeded)
                fail("Corrupt file system. Circular references in FAT table");
            qDebug().noquote() << _scanLoopMessage;
            return false;
        }
    }
    _visitedDirClusters.insert(next);
    _currentDirCluster = next;
    seek(qint64(_clusterOffset(next)));
    return true;
}

// Reads the entry at the cursor and steps past it, crossing into the next cluster when needed.
// Returns false at the end of the directory.
bool DeviceWrapperFatPartition::readDir(dir_entry *entry)
{
    // A directory that fills its region or its chain has no end marker; its
    // end is the end of the directory.
    if (_atDirectoryUnitEnd() && (!_inChainedDirectory() || !_moveToNextDirCluster(false)))
        return false;

    read(reinterpret_cast<char *>(entry), dirEntrySize);
    if (entry->name[0] == FatDirEntry::endMarker) {
        // Stepping back leaves the cursor on the end marker, so the next entry written replaces
        // the marker. Without this, new entries would come after it and never be read.
        _position -= dirEntrySize;
        return false;
    }
    return true;
}

// Writes an entry at the cursor and returns its partition offset, by which updateDirEntry() and
// deletion find it later. It may allocate a cluster, so creation calls _reserveDirectorySlots()
// first.
quint64 DeviceWrapperFatPartition::writeDirEntryAtCurrentPos(const dir_entry *entry)
{
    if (_atDirectoryUnitEnd()) {
        if (!_inChainedDirectory())
            fail("FAT16: ran out of root directory entry space");
        _moveToNextDirCluster(true);
    }
    // Taken after the possible move to another cluster, because the old position may be the end of
    // the cluster before.
    const quint64 at = _relativePosition();
    write(reinterpret_cast<const char *>(entry), dirEntrySize);
    return at;
}

// Calls visit for the entries of the working directory until it returns true or the directory
// ends, and returns whether visit stopped it. Long name pieces are not passed on; they are
// collected and joined to the entry that follows. A full scan leaves the cursor at the directory's
// end. As the cursor is shared, visit must not start another scan.
bool DeviceWrapperFatPartition::_scanDirectory(const EntryVisitor &visit, int *entriesSeen)
{
    openDir();
    FatDirEntry::LongNameCollector pieces;
    dir_entry entry;
    int seen = 0;
    bool stopped = false;
    while (!stopped && readDir(&entry)) {
        // The format's limit; a longer directory would make every scan as long as it.
        if (++seen > maxDirectoryEntries)
            fail(tr("Corrupt file system. A directory holds more than %1 entries").arg(maxDirectoryEntries));
        // readDir() has already stepped past the entry, so its own offset is one entry back.
        const quint64 offset = _relativePosition() - dirEntrySize;
        const Kind kind = FatDirEntry::kindOf(entry);
        if (kind == Kind::LongNamePiece) {
            pieces.add(entry, offset);
            continue;
        }

        ScannedEntry scanned{kind, {entry, offset, {}}, {}};
        if (kind == Kind::Ordinary) {
            // The checksum ties long name pieces to their short entry. If the short name was
            // changed by a system that knows no long names, the pieces are stale and the short
            // name is used.
            if (pieces.belongsTo(entry)) {
                scanned.name = pieces.name();
                scanned.location.longNameOffsets = pieces.pieceOffsets();
            } else {
                scanned.name = _dirEntryToShortName(&entry);
                if (!pieces.isEmpty() && !pieces.name().isEmpty()) {
                    qDebug().noquote() << "LFN checksum mismatch for" << scanned.name << "(expected:"
                                       << FatDirEntry::shortNameChecksum(entry.name)
                                       << "actual:" << pieces.checksum() << "), using short name";
                }
            }
        }
        // Cleared after every entry that is not a piece, so pieces count only when they directly
        // precede their entry. Pieces left before a deleted entry cannot attach to a later file.
        pieces.clear();
        stopped = visit(scanned);
    }
    // The count includes long name pieces and deleted entries, because they take up slots against
    // the limit too.
    if (entriesSeen)
        *entriesSeen = seen;
    return stopped;
}

// The visitor never stops the scan, so the cursor ends where the next entry belongs. Returns the
// number of slots in use.
int DeviceWrapperFatPartition::_seekToDirectoryEnd()
{
    int entries = 0;
    _scanDirectory([](const ScannedEntry &) { return false; }, &entries);
    return entries;
}

// Checks that count entries can be written from the cursor on, and throws if they cannot. It
// writes nothing and reserves nothing on disk. The cursor must be at the directory's end, as
// _seekToDirectoryEnd() leaves it.
void DeviceWrapperFatPartition::_reserveDirectorySlots(int count)
{
    if (!_inChainedDirectory()) {
        if ((_rootDirEnd - _relativePosition()) / dirEntrySize < quint64(count))
            fail("FAT16: ran out of root directory entry space");
        return;
    }

    // Slots after the end marker are free, also in clusters that follow in
    // the chain; beyond those the directory grows by new clusters.
    const quint64 slotsPerCluster = _bytesPerCluster / dirEntrySize;
    quint64 available = (_clusterOffset(_currentDirCluster) + _bytesPerCluster - _relativePosition()) / dirEntrySize;
    // A copy is used because this walk only looks ahead. Marking the clusters in the real set
    // would make the later writes take them for a loop.
    QSet<quint32> seen = _visitedDirClusters;
    quint32 cluster = _currentDirCluster;
    while (available < quint64(count)) {
        const quint32 next = getFAT(cluster);
        if (_isEndOfChain(next))
            break;
        _checkCluster(next);
        if (seen.contains(next))
            fail("Corrupt file system. Circular references in FAT table");
        seen.insert(next);
        available += slotsPerCluster;
        cluster = next;
    }
    if (available >= quint64(count))
        return;

    // Rounds up to whole clusters. With 128 slots per cluster, 2 slots available and 5 needed, (5
    // - 2 + 127) / 128 gives 1 new cluster.
    const quint64 clustersNeeded = (quint64(count) - available + slotsPerCluster - 1) / slotsPerCluster;
    if (!_hasFreeClusters(quint32(clustersNeeded)))
        fail("Out of disk space on FAT partition");
    // Called for its signature check alone: allocateCluster() would otherwise find a corrupt
    // sector only after some of the entries had been written.
    _readFsInfoSector();
}

QSet<QByteArray> DeviceWrapperFatPartition::_shortNamesInUse()
{
    QSet<QByteArray> names;
    // The visitor returns false throughout, so the set covers the whole directory, and names can
    // be tested without scanning again.
    _scanDirectory([&](const ScannedEntry &scanned) {
        if (scanned.kind == Kind::Ordinary || scanned.kind == Kind::Deleted)
            names.insert(nameBytes(scanned.location.entry));
        return false;
    });
    return names;
}

// Returns an 11-byte short name that is not in use in the working directory. It scans the
// directory, so the cursor has to be placed again before writing.
QByteArray DeviceWrapperFatPartition::_availableShortName(const QString &longFilename)
{
    // One scan, whatever the directory holds; the tails are then tried in memory.
    const FatDirEntry::ShortNameBasis basis = FatDirEntry::makeShortName(longFilename);
    const QSet<QByteArray> inUse = _shortNamesInUse();
    const QByteArray plain = basis.withoutTail();
    qDebug().noquote() << "getDirEntry: short filename:" << QString::fromLatin1(plain);
    // needsTail demands a numbered name even when the plain one is not taken.
    if (!basis.needsTail && !inUse.contains(plain))
        return plain;

    qDebug() << "getDirEntry: short filename already exists, finding alternative";
    // A directory holds at most maxDirectoryEntries names, so one of the
    // first maxDirectoryEntries + 1 tails is free.
    for (int i = 1; i <= maxDirectoryEntries + 1; ++i) {
        const QByteArray candidate = basis.withTail(i);
        if (!inUse.contains(candidate)) {
            qDebug().noquote() << "getDirEntry: using alternative short filename:" << QString::fromLatin1(candidate);
            return candidate;
        }
    }
    fail("Error finding available short filename");
}

// Searches the working directory without regard to case, as FAT names are compared. *found is set
// on a match and otherwise left as it was. A file with a matching long name is found by that name,
// not by its short one.
bool DeviceWrapperFatPartition::_findEntry(const QString &name, DirEntryLocation *found, int *entriesSeen)
{
    const QString wanted = name.toLower();
    return _scanDirectory(
        [&](const ScannedEntry &scanned) {
            if (scanned.kind != Kind::Ordinary || scanned.name.toLower() != wanted)
                return false;
            *found = scanned.location;
            return true;
        },
        entriesSeen);
}

// Finds an entry in the working directory and can create it. The result is true only for an entry
// that existed: a newly created one also gives false, but fills *found. Callers that create must
// therefore rely on *found or an exception, not on the result.
bool DeviceWrapperFatPartition::getDirEntry(const QString &longFilename, DirEntryLocation *found,
                                            bool createIfNotExist)
{
    if (longFilename.isEmpty())
        fail("Filename cannot not be empty");
    if (_findEntry(longFilename, found))
        return true;
    if (!createIfNotExist)
        return false;

    qDebug().noquote() << "getDirEntry: creating new entry for" << longFilename;
    if (longFilename.size() > FatDirEntry::maxLongNameLength)
        fail("Filename too long");

    // The short name comes first because each long name piece carries its checksum.
    const QByteArray shortName = _availableShortName(longFilename);
    dir_entry entry{};
    std::memcpy(entry.name, shortName.constData(), sizeof(entry.name));
    const QList<dir_entry> pieces =
        FatDirEntry::makeLongNamePieces(longFilename, FatDirEntry::shortNameChecksum(entry.name));

    // Everything the new entry needs is counted before anything is written.
    const int entries = _seekToDirectoryEnd();
    // The + 1 is the short entry that follows the long name pieces.
    if (entries + pieces.size() + 1 > maxDirectoryEntries)
        fail(tr("Directory full: a directory holds at most %1 entries").arg(maxDirectoryEntries));
    _reserveDirectorySlots(int(pieces.size()) + 1);

    qDebug() << "getDirEntry: writing" << pieces.size() << "long filename fragments";
    QList<quint64> pieceOffsets;
    // The pieces go directly before the short entry, since _scanDirectory() joins them to the
    // entry after them. Their offsets are kept so that deletion can mark each one.
    for (const dir_entry &piece : pieces)
        pieceOffsets.append(writeDirEntryAtCurrentPos(&piece));

    qDebug() << "getDirEntry: writing short filename entry";
    // Size and first cluster stay zero from the initialisation, so the entry is a valid empty file
    // until _writeContents() fills it in.
    const QDateTime now = QDateTime::currentDateTime();
    entry.attributes = FatDirEntry::attributeArchive;
    entry.creationTime = QTimeToFATtime(now.time());
    entry.creationDate = QDateToFATdate(now.date());
    const quint64 entryOffset = writeDirEntryAtCurrentPos(&entry);

    qDebug() << "getDirEntry: writing end-of-directory marker";
    // Where the region or the chain ends, its end is the marker.
    bool roomForMarker = !_atDirectoryUnitEnd();
    if (!roomForMarker && _inChainedDirectory()) {
        // The current cluster is full but the chain may go on. The cluster after it can hold old
        // entries, which would show up as files without a marker in front. At the end of the chain
        // no cluster is added just for a marker.
        const quint32 next = getFAT(_currentDirCluster);
        roomForMarker = _isValidCluster(next) && !_visitedDirClusters.contains(next);
    }
    if (roomForMarker) {
        const dir_entry endMarker{};
        writeDirEntryAtCurrentPos(&endMarker);
    }

    qDebug().noquote() << "getDirEntry: successfully created entry with name:"
                       << QString::fromLatin1(shortName.toHex(':'));
    qDebug() << "getDirEntry: current root dir cluster:" << _currentDirCluster;
    *found = {entry, entryOffset, pieceOffsets};
    return false;
}

// Replaces an entry in place at its recorded offset. It first checks that the disk still holds an
// ordinary entry of that name there, so an outdated location throws and does not overwrite another
// file's entry.
void DeviceWrapperFatPartition::updateDirEntry(const DirEntryLocation &location)
{
    const dir_entry &entry = location.entry;
    dir_entry onDisk;
    _readAt(location.offset, &onDisk, dirEntrySize);

    bool same = FatDirEntry::kindOf(onDisk) == Kind::Ordinary;
    // For a deletion the new entry already has the marker in place of its first character, so only
    // the other 10 bytes can be compared.
    if (entry.name[0] == FatDirEntry::deletedMarker)
        same = same && std::memcmp(onDisk.name + 1, entry.name + 1, 10) == 0;
    else
        same = same && std::memcmp(onDisk.name, entry.name, 11) == 0;
    if (!same) {
        qDebug().noquote() << "updateDirEntry: ERROR - entry not found, searched for:"
                           << QString::fromLatin1(nameBytes(entry).toHex());
        fail("Error locating existing directory entry");
    }
    _writeAt(location.offset, &entry, dirEntrySize);
}

// Walks down from the working directory, one name at a time. For the directories of "a/b/c.txt" it
// ends with b as the working directory and the clusters of a and b in _pathDirClusters. An empty
// list stays where it is and counts as found. On failure the working directory is left partway,
// and the caller's DirectoryStateGuard restores it.
DeviceWrapperFatPartition::PathResult DeviceWrapperFatPartition::_enterDirectory(const QStringList &directories,
                                                                                QString *failedPart)
{
    _pathDirClusters.clear();
    for (const QString &part : directories) {
        DirEntryLocation location;
        if (!getDirEntry(part, &location, false)) {
            *failedPart = part;
            return PathResult::DirectoryNotFound;
        }
        if (!FatDirEntry::isDirectory(location.entry)) {
            *failedPart = part;
            return PathResult::NotADirectory;
        }
        // Cluster 0 is how ".." names the root.
        const quint32 cluster = _firstCluster(location.entry);
        if (cluster)
            _checkCluster(cluster);
        // The next getDirEntry() searches this directory, so the cluster is checked before it is
        // stored.
        _workingDirCluster = cluster;
        // _clustersOfTree() uses this list to recognise the ancestors of a directory that is to be
        // deleted.
        _pathDirClusters.append(cluster);
    }
    return PathResult::Found;
}

// Appends the files of one directory to out and its subdirectories, with their first clusters, to
// the other list. It does not descend itself, because a scan inside a scan would move the shared
// cursor. It leaves the working directory changed for the caller to restore.
void DeviceWrapperFatPartition::listFilesInDirectory(const QString &path, quint32 cluster, QList<QString> &out,
                                                     QList<QPair<QString, quint32>> &subdirectories)
{
    _workingDirCluster = cluster;
    _scanLoopMessage = QStringLiteral("Circular cluster reference detected in directory ") + path;
    _scanDirectory([&](const ScannedEntry &scanned) {
        if (scanned.kind != Kind::Ordinary || isDotEntry(scanned.name))
            return false;
        const QString entryPath = path.isEmpty() ? scanned.name : path + QLatin1Char('/') + scanned.name;
        if (FatDirEntry::isDirectory(scanned.location.entry))
            subdirectories.append({entryPath, _firstCluster(scanned.location.entry)});
        else
            out.append(entryPath);
        return false;
    });
}

QList<QString> DeviceWrapperFatPartition::listAllFilesRecursive()
{
    DirectoryStateGuard guard(this);
    QList<QString> files;
    QSet<quint32> listed;
    // Depth first, each directory's files before those of its subdirectories.
    QList<QPair<QString, quint32>> pending{{QString(), 0}};
    while (!pending.isEmpty()) {
        const auto [path, cluster] = pending.takeLast();
        // A directory entry that leads back to a directory already listed
        // (the root or an ancestor) would list forever.
        const quint32 key = cluster ? cluster : (_fatType == FAT32 ? _rootDirCluster : 0);
        if (listed.contains(key)) {
            qDebug().noquote() << "Circular cluster reference detected in directory" << path;
            continue;
        }
        listed.insert(key);

        QList<QPair<QString, quint32>> subdirectories;
        listFilesInDirectory(path, cluster, files, subdirectories);
        // The list is taken from its end, so subdirectories go in backwards: for a and b, b is
        // added first and a is listed first.
        for (auto it = subdirectories.crbegin(); it != subdirectories.crend(); ++it)
            pending.append(*it);
    }
    return files;
}

// Files

QByteArray DeviceWrapperFatPartition::_readContents(const QString &name, const dir_entry &entry, quint64 maxSize)
{
    // Empty files usually have no cluster, and getClusterChain() would throw on 0.
    if (entry.fileSize == 0)
        return {};
    // The entry declares the size: it is refused before any memory is taken for it.
    if (entry.fileSize > maxSize) {
        throw FatFileTooLargeError(tr("The file %1 on the boot partition is too large: %2 bytes, at most %3 are read")
                                       .arg(name)
                                       .arg(entry.fileSize)
                                       .arg(maxSize)
                                       .toStdString());
    }
    const quint32 first = _firstCluster(entry);
    if (!first) {
        qDebug().noquote() << "DeviceWrapperFatPartition::readFile: file" << name << "has size" << entry.fileSize
                           << "but no cluster allocation";
        return {};
    }

    // A size the chain cannot hold is damage; the chain decides.
    const QList<quint32> chain = getClusterChain(first);
    // A file that claims 10000 bytes but has two clusters of 4096 is returned as 8192 bytes.
    // Clusters beyond the declared size are not read.
    const quint64 size = std::min<quint64>(entry.fileSize, quint64(chain.size()) * _bytesPerCluster);
    QByteArray contents(qsizetype(size), '\0');
    quint64 done = 0;
    for (quint32 cluster : chain) {
        if (done == size)
            break;
        // The last chunk is the remainder: 5000 bytes in clusters of 4096 are read as 4096 and
        // then 904.
        const quint64 chunk = std::min<quint64>(_bytesPerCluster, size - done);
        _readAt(_clusterOffset(cluster), contents.data() + done, qint64(chunk));
        done += chunk;
    }
    return contents;
}

QByteArray DeviceWrapperFatPartition::readFile(const QString &filename)
{
    return readFile(filename, std::numeric_limits<quint64>::max());
}

// Returns an empty array for a file that is missing, for a path that cannot be followed and for an
// empty file alike; fileExists() tells these apart. Damage met on the way and a file larger than
// maxSize throw.
QByteArray DeviceWrapperFatPartition::readFile(const QString &filename, quint64 maxSize)
{
    DirectoryStateGuard guard(this);
    DirEntryLocation location;
    if (!filename.contains(QLatin1Char('/'))) {
        if (!getDirEntry(filename, &location, false))
            return {};
        return _readContents(filename, location.entry, maxSize);
    }

    // Empty parts are dropped, so "a//b" equals "a/b". A path such as "/name" has a single part
    // left and is refused as invalid.
    const QStringList parts = filename.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        qDebug() << "DeviceWrapperFatPartition::readFile: invalid path";
        return {};
    }
    QString failedPart;
    switch (_enterDirectory(parts.mid(0, parts.size() - 1), &failedPart)) {
    case PathResult::DirectoryNotFound:
        qDebug().noquote() << "DeviceWrapperFatPartition::readFile: directory not found:" << failedPart;
        return {};
    case PathResult::NotADirectory:
        qDebug().noquote() << "DeviceWrapperFatPartition::readFile:" << failedPart << "is not a directory";
        return {};
    default:
        break;
    }

    const QString &name = parts.last();
    // _findEntry() is used here and not getDirEntry() because it also gives the number of entries
    // searched, for the message below.
    int entriesSeen = 0;
    if (!_findEntry(name, &location, &entriesSeen)) {
        qDebug().noquote() << "DeviceWrapperFatPartition::readFile: searched" << entriesSeen << "entries in"
                           << parts.mid(0, parts.size() - 1).join(QLatin1Char('/')) << ", file" << name << "not found";
        return {};
    }
    return _readContents(name, location.entry, maxSize);
}

// True for directories as well as files, since the kind of entry is not looked at. Unlike
// readFile(), it accepts a single name with a leading slash.
bool DeviceWrapperFatPartition::fileExists(const QString &filename)
{
    DirectoryStateGuard guard(this);
    const QStringList parts = filename.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    QString failedPart;
    if (_enterDirectory(parts.mid(0, parts.size() - 1), &failedPart) != PathResult::Found)
        return false;
    DirEntryLocation location;
    return getDirEntry(parts.last(), &location, false);
}

// Creates the file or replaces its contents. Missing directories are not created; they throw, as
// does every other failure, and the change group is then rolled back.
void DeviceWrapperFatPartition::writeFile(const QString &filename, const QByteArray &contents)
{
    // The size field of a directory entry has 32 bits, so 4 GiB minus 1 byte is the most a file
    // can hold.
    if (quint64(contents.size()) > 0xFFFFFFFFu)
        fail("File too large for FAT file system");

    DirectoryStateGuard guard(this);
    ChangeGuard changes(this);
    DirEntryLocation location;
    const bool inSubdirectory = filename.contains(QLatin1Char('/'));
    if (!inSubdirectory) {
        qDebug().noquote() << "writeFile: writing file" << filename << "to root directory";
        _checkSoundBeforeWriting();
        qDebug() << "writeFile: calling getDirEntry with createIfNotExist=true";
        // The result is ignored on purpose: false here means that the entry was created, and
        // location is filled in either way.
        getDirEntry(filename, &location, true);
        qDebug().noquote() << "writeFile: getDirEntry returned, entry name:"
                           << QString::fromLatin1(nameBytes(location.entry).toHex());
        qDebug() << "writeFile: firstCluster =" << _firstCluster(location.entry);
    } else {
        const QStringList parts = filename.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.size() < 2) {
            qDebug() << "DeviceWrapperFatPartition::writeFile: invalid path";
            fail("Invalid file path");
        }
        QString failedPart;
        switch (_enterDirectory(parts.mid(0, parts.size() - 1), &failedPart)) {
        case PathResult::DirectoryNotFound:
            qDebug().noquote() << "DeviceWrapperFatPartition::writeFile: directory not found:" << failedPart;
            fail("Directory not found");
        case PathResult::NotADirectory:
            qDebug().noquote() << "DeviceWrapperFatPartition::writeFile:" << failedPart << "is not a directory";
            fail("Path component is not a directory");
        default:
            break;
        }
        // Checked once the path is known to exist but before the entry is created. The check scans
        // the whole tree, and its own guard brings back the directory entered above, in which the
        // file is then created.
        _checkSoundBeforeWriting();
        getDirEntry(parts.last(), &location, true);
    }

    // File data in a directory's clusters would wreck the directory.
    if (FatDirEntry::isDirectory(location.entry))
        fail("Cannot overwrite a directory with a file");

    _writeContents(location, contents);
    // Reached after the directory entry has been updated, so the entry, the FAT and the data take
    // effect together.
    changes.commit();
    if (inSubdirectory)
        qDebug().noquote() << "DeviceWrapperFatPartition::writeFile: wrote" << filename;
}

void DeviceWrapperFatPartition::_checkSoundBeforeWriting()
{
    // A FAT that disagrees with its directories would hand out clusters that
    // files or directories still use, and the write would destroy them. So
    // before the first change every chain of the tree is followed once: each
    // cluster may belong to one chain only, and every chain must end properly
    // inside the data area.
    if (_checkedSound)
        return;
    DirectoryStateGuard guard(this);
    // Indexed directly by cluster number, whose highest value is the count plus 1; entries 0 and 1
    // stay unused.
    std::vector<bool> used(size_t(_clusterCount) + 2, false);
    // Every pass marks a cluster not marked before or throws, so the walk ends even when the chain
    // loops. Because the marks are shared by all chains, it also detects two files that share a
    // cluster.
    const auto claimChain = [&](quint32 first) {
        quint32 cluster = first;
        while (true) {
            // Free (0), reserved (1), bad or beyond the last cluster.
            _checkCluster(cluster);
            if (used[cluster])
                fail("Corrupt file system. Circular references in FAT table");
            used[cluster] = true;
            const quint32 next = getFAT(cluster);
            if (_isEndOfChain(next))
                return;
            cluster = next;
        }
    };

    // The FAT16 root directory is a fixed region without a chain, so there is nothing to claim for
    // it.
    if (_fatType == FAT32)
        claimChain(_rootDirCluster);
    QList<quint32> pending{0};
    while (!pending.isEmpty()) {
        _workingDirCluster = pending.takeLast();
        _scanDirectory([&](const ScannedEntry &scanned) {
            const dir_entry &entry = scanned.location.entry;
            // "." and ".." point to directories whose chains are already claimed, and following
            // them would report a sound directory as damaged.
            if (scanned.kind != Kind::Ordinary || isDotEntry(entry))
                return false;
            const quint32 first = _firstCluster(entry);
            if (FatDirEntry::isDirectory(entry)) {
                // Cluster 0 is the root, which no directory holds.
                if (!first)
                    fail("Corrupt file system. Invalid cluster number in FAT table");
                claimChain(first);
                // No separate list of visited directories is needed: claimChain() throws when a
                // second entry leads to the same directory.
                pending.append(first);
            } else if (first) {
                claimChain(first);
            }
            return false;
        });
    }
    // Set after the complete walk, so a check that threw is repeated at the next attempt to write.
    _checkedSound = true;
}

// Fits the file's chain to the new size, writes the data and then updates the entry. Existing
// clusters are reused from the start of the chain. It runs inside the caller's change group, which
// undoes it if it throws.
void DeviceWrapperFatPartition::_writeContents(DirEntryLocation &location, const QByteArray &contents)
{
    const quint64 size = quint64(contents.size());
    // Rounds up to whole clusters: 5000 bytes in clusters of 4096 need 2, and an empty file needs
    // 0.
    const qsizetype needed = qsizetype((size + _bytesPerCluster - 1) / _bytesPerCluster);
    const quint32 first = _firstCluster(location.entry);
    QList<quint32> chain = first ? getClusterChain(first) : QList<quint32>();

    if (chain.size() < needed) {
        // Counted first, so that running out leaves the file as it was.
        if (!_hasFreeClusters(quint32(needed - chain.size())))
            fail("Out of disk space on FAT partition");
        // The first cluster of a file without a chain is allocated with 0 as its predecessor. Its
        // link is the directory entry, which is set further down.
        while (chain.size() < needed)
            chain.append(allocateCluster(chain.isEmpty() ? 0 : chain.last()));
    } else if (chain.size() > needed) {
        // For a chain of 5, 6 and 9 cut to one cluster, the surplus is 6 and 9. Both are zeroed
        // and freed, the free count rises by 2, and cluster 5 gets the end mark.
        const QList<quint32> surplus = chain.mid(needed);
        updateFSinfo(int(surplus.size()), surplus.first());
        for (auto it = surplus.crbegin(); it != surplus.crend(); ++it)
            _zeroCluster(*it);
        _freeClusters(surplus);
        chain.resize(needed);
        // Without the end mark the shortened chain would still lead into clusters that are now
        // free. With no clusters left there is nothing to end, and the entry gets first cluster 0.
        if (!chain.isEmpty())
            _setFatEntry(chain.last(), _endOfChainValue());
    }

    quint64 done = 0;
    for (quint32 cluster : std::as_const(chain)) {
        const quint64 chunk = std::min<quint64>(_bytesPerCluster, size - done);
        const quint64 offset = _clusterOffset(cluster);
        _writeAt(offset, contents.constData() + done, qint64(chunk));
        // The rest of the last cluster is cleared, so bytes of an earlier file do not stay behind
        // the new end.
        if (chunk < _bytesPerCluster) {
            const QByteArray zeros(qsizetype(_bytesPerCluster - chunk), '\0');
            _writeAt(offset + chunk, zeros.constData(), zeros.size());
        }
        done += chunk;
    }

    const QDateTime now = QDateTime::currentDateTime();
    dir_entry &entry = location.entry;
    // An empty file must name no cluster, because its former ones have been freed and may soon
    // belong to another file.
    _setFirstCluster(entry, chain.isEmpty() ? 0 : chain.first());
    entry.writeTime = QTimeToFATtime(now.time());
    entry.writeDate = QDateToFATdate(now.date());
    entry.lastAccessDate = entry.writeDate;
    entry.fileSize = quint32(size);

    const QString name = QString::fromLatin1(nameBytes(entry));
    qDebug() << "writeFile: updating directory entry, firstCluster =" << _firstCluster(entry) << "size =" << size;
    qDebug().noquote() << "writeFile: calling updateDirEntry for" << name;
    updateDirEntry(location);
    qDebug().noquote() << "writeFile: updateDirEntry succeeded for" << name;
}

// Returns each cluster of a directory and of everything below it once, without changing the disk.
// It needs _pathDirClusters as set for the current path, and it leaves the working directory
// changed, so the caller has to put it back.
QList<quint32> DeviceWrapperFatPartition::_clustersOfTree(quint32 directoryCluster)
{
    QList<quint32> clusters;
    QSet<quint32> collected;
    // Leaving out duplicates keeps the free count right, since it is raised by the length of this
    // list.
    const auto collect = [&](quint32 first) {
        for (quint32 cluster : getClusterChain(first)) {
            if (!collected.contains(cluster)) {
                collected.insert(cluster);
                clusters.append(cluster);
            }
        }
    };

    // A directory inside the tree that is the root or one of the tree's own
    // ancestors is damage; freeing it would free directories still in use.
    QSet<quint32> ancestors(_pathDirClusters.cbegin(), _pathDirClusters.cend());
    if (_fatType == FAT32)
        ancestors.insert(_rootDirCluster);

    QList<quint32> pending{directoryCluster};
    QSet<quint32> directoriesSeen;
    while (!pending.isEmpty()) {
        const quint32 directory = pending.takeLast();
        // For a/b the list holds a, so an entry below b that leads back to a is refused and a is
        // not freed along with b.
        if (ancestors.contains(directory))
            fail("Corrupt file system. Directory refers to its own ancestor");
        if (directoriesSeen.contains(directory))
            continue;
        directoriesSeen.insert(directory);
        collect(directory);

        // Children are collected first and followed after the scan, as the scan state is shared.
        // Entries without a first cluster have nothing to free.
        QList<QPair<bool, quint32>> children;
        _workingDirCluster = directory;
        _scanDirectory([&](const ScannedEntry &scanned) {
            const quint32 first = _firstCluster(scanned.location.entry);
            if (scanned.kind == Kind::Ordinary && !isDotEntry(scanned.name) && first)
                children.append({FatDirEntry::isDirectory(scanned.location.entry), first});
            return false;
        });
        for (const auto &[isDirectory, first] : std::as_const(children)) {
            if (isDirectory)
                pending.append(first);
            else
                collect(first);
        }
    }
    return clusters;
}

// Marks the entry and its long name pieces as deleted and frees its clusters; for a directory this
// covers the whole tree below it. Returns true or throws. The entries inside a deleted directory
// are not marked, as their clusters are freed with it.
bool DeviceWrapperFatPartition::_deleteEntry(const DirEntryLocation &location)
{
    _checkSoundBeforeWriting();
    ChangeGuard changes(this);
    // Everything to free is found (and its chains checked) before anything
    // changes, so a damaged chain leaves the file as it was.
    const quint32 first = _firstCluster(location.entry);
    QList<quint32> clusters;
    if (FatDirEntry::isDirectory(location.entry)) {
        qDebug() << "DeviceWrapperFatPartition::deleteFile: entry is a directory";
        if (first) {
            const quint32 saved = _workingDirCluster;
            clusters = _clustersOfTree(first);
            _workingDirCluster = saved;
        }
    } else if (first) {
        clusters = getClusterChain(first);
    }
    // Done before the entry changes, so a corrupt FSInfo sector stops the deletion early. An empty
    // file frees nothing, and clusters.last() would not exist.
    if (!clusters.isEmpty())
        updateFSinfo(int(clusters.size()), clusters.last());

    // Each piece is read again and marked only if it still is one, so a slot that now holds
    // something else is left alone.
    for (quint64 offset : location.longNameOffsets) {
        dir_entry piece;
        _readAt(offset, &piece, dirEntrySize);
        if (FatDirEntry::kindOf(piece) == Kind::LongNamePiece) {
            piece.name[0] = FatDirEntry::deletedMarker;
            _writeAt(offset, &piece, dirEntrySize);
        }
    }

    // A copy takes the marker in its first name byte. updateDirEntry() recognises the marker and
    // compares the remaining bytes with the entry on disk.
    DirEntryLocation deleted = location;
    deleted.entry.name[0] = FatDirEntry::deletedMarker;
    qDebug() << "DeviceWrapperFatPartition::deleteFile: marked as deleted, calling updateDirEntry";
    updateDirEntry(deleted);
    _freeClusters(clusters);
    changes.commit();
    qDebug() << "DeviceWrapperFatPartition::deleteFile: deleted";
    return true;
}

// Returns false when the path is invalid or leads to nothing, and throws on damage. The name may
// also be that of a directory, which is then deleted with all its contents.
bool DeviceWrapperFatPartition::deleteFile(const QString &filename)
{
    DirectoryStateGuard guard(this);
    DirEntryLocation location;
    // Without a slash _enterDirectory() is not called, and the path of an earlier operation would
    // be taken for the ancestors of this entry.
    _pathDirClusters.clear();
    if (!filename.contains(QLatin1Char('/'))) {
        qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile: deleting" << filename << "from root";
        if (!getDirEntry(filename, &location, false)) {
            qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile: entry not found:" << filename;
            return false;
        }
        qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile: found entry with name:"
                           << QString::fromLatin1(nameBytes(location.entry).toHex());
        return _deleteEntry(location);
    }

    const QStringList parts = filename.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        qDebug() << "DeviceWrapperFatPartition::deleteFile: invalid path";
        return false;
    }
    QString failedPart;
    switch (_enterDirectory(parts.mid(0, parts.size() - 1), &failedPart)) {
    case PathResult::DirectoryNotFound:
        qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile: directory not found:" << failedPart;
        return false;
    case PathResult::NotADirectory:
        qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile:" << failedPart << "is not a directory";
        return false;
    default:
        break;
    }

    const QString &name = parts.last();
    qDebug() << "DeviceWrapperFatPartition::deleteFile: switching to directory cluster" << _workingDirCluster;
    qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile: searching for file" << name << "in subdirectory";
    // "." and ".." are the directory itself and its parent, not files in it.
    const bool found = !isDotEntry(name) && getDirEntry(name, &location, false);
    qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile: getDirEntry returned" << (found ? "true" : "false");
    if (!found) {
        qDebug().noquote() << "DeviceWrapperFatPartition::deleteFile: file not found in directory:" << name;
        return false;
    }
    return _deleteEntry(location);
}

// Packs the year into the top 7 bits, the month into 4 and the day into 5: 15 March 2024 gives 44
// * 512 + 3 * 32 + 15 = 22639. Years outside the range are moved to the nearest one that fits,
// because others would spill out of their bits.
quint16 DeviceWrapperFatPartition::QDateToFATdate(const QDate &date)
{
    // The format counts years from 1980 in seven bits.
    const int year = std::clamp(date.year(), 1980, 2107);
    return quint16(((year - 1980) << 9) | (date.month() << 5) | date.day());
}

// Packs hours into 5 bits, minutes into 6 and seconds into 5. Seconds are stored in steps of two,
// as 5 bits cannot hold 59: 13:45:30 and 13:45:31 both give 26624 + 1440 + 15 = 28079.
quint16 DeviceWrapperFatPartition::QTimeToFATtime(const QTime &time)
{
    return quint16((time.hour() << 11) | (time.minute() << 5) | (time.second() / 2));
}
