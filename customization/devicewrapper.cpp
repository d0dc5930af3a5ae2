/*
 * Gives byte-addressed reads and writes on a block device through a cache of whole blocks. Writes
 * change only the cache, and sync() later sends the dirty blocks to the device. Clean blocks sit
 * in a least-recently-used list from which they can be evicted; dirty ones are kept out of it.
 * Between beginChanges() and commitChanges() or rollBackChanges(), the state of each block before
 * its first change is recorded, so a failed series of writes can be undone in memory.
 */
#include "devicewrapper.h"

#include "devicewrapperblockcacheentry.h"
#include "devicewrapperfatpartition.h"
#include "partitiontable.h"

#include <file_operations.h>

#include <QDebug>

#include <cstring>
#include <limits>
#include <stdexcept>

using olvn_obrel::FileError;

namespace {

// The last block touched by [offset, offset + size); size is not 0.
quint64 lastBlockOf(quint64 offset, quint64 size, const char *error)
{
    // Compared by subtraction because offset + size could wrap; offset 10 with size 5 ends at byte
    // 14.
    if (size - 1 > std::numeric_limits<quint64>::max() - offset)
        throw std::runtime_error(error);
    return (offset + size - 1) / DeviceWrapper::blockSize;
}

} // namespace

DeviceWrapper::DeviceWrapper(olvn_obrel::FileOperations *fileOps, QObject *parent)
    : QObject(parent)
    , _fileOps(fileOps)
{
}

DeviceWrapper::~DeviceWrapper()
{
    // An exception leaving a destructor would end the program, so a failure is only logged; a
    // caller that must know of it calls sync() first.
    try {
        sync();
    } catch (const std::exception &e) {
        qWarning().noquote() << "DeviceWrapper: sync on destruction failed:" << e.what();
    }
}

void DeviceWrapper::_seekToBlock(quint64 blockNr)
{
    if (_fileOps->Seek(blockNr * blockSize) != FileError::Success)
        throw std::runtime_error("Error seeking device");
}

DeviceWrapperBlockCacheEntry *DeviceWrapper::_cachedBlock(quint64 blockNr)
{
    if (DeviceWrapperBlockCacheEntry *entry = _blockCache.value(blockNr)) {
        // Only a clean block has a place in the list; splice moves its node and keeps the stored
        // iterator valid.
        if (!entry->dirty)
            _cleanBlocks.splice(_cleanBlocks.begin(), _cleanBlocks, entry->cleanPosition);
        return entry;
    }

    _seekToBlock(blockNr);
    auto *entry = new DeviceWrapperBlockCacheEntry(this, blockSize);
    size_t bytesRead = 0;
    if (_fileOps->ReadSequential(reinterpret_cast<uint8_t *>(entry->block), blockSize, bytesRead) != FileError::Success
        || bytesRead != blockSize) {
        // The entry joins the cache only after a full read, so a failed or short one leaves no
        // half-filled block behind.
        delete entry;
        throw std::runtime_error("Error reading from device");
    }
    _blockCache.insert(blockNr, entry);
    _markClean(blockNr, entry);
    _evictCleanBlocks();
    return entry;
}

void DeviceWrapper::_markClean(quint64 blockNr, DeviceWrapperBlockCacheEntry *entry)
{
    // The entry must not be in the list already: it has either just been read or was dirty until
    // now.
    entry->dirty = false;
    _cleanBlocks.push_front(blockNr);
    entry->cleanPosition = _cleanBlocks.begin();
}

void DeviceWrapper::_markDirty(DeviceWrapperBlockCacheEntry *entry)
{
    // A dirty block's cleanPosition no longer names a node, so erasing it a second time would be
    // undefined behaviour.
    if (!entry->dirty)
        _cleanBlocks.erase(entry->cleanPosition);
    entry->dirty = true;
}

void DeviceWrapper::_evictCleanBlocks()
{
    // Clean blocks are what the device holds: the least recently used go
    // first. Dirty blocks stay until sync(), which alone writes them.
    while (_cleanBlocks.size() > maxCleanBlocks) {
        delete _blockCache.take(_cleanBlocks.back());
        _cleanBlocks.pop_back();
    }
}

void DeviceWrapper::pread(char *buf, quint64 size, quint64 offset)
{
    if (!size)
        return;

    const quint64 last = lastBlockOf(offset, size, "Error reading from device");
    quint64 inBlock = offset % blockSize;
    for (quint64 blockNr = offset / blockSize; blockNr <= last; ++blockNr) {
        // A read of 100 bytes that starts 40 bytes before a block's end takes 40 here, then 60
        // from the start of the next block.
        const quint64 chunk = qMin(blockSize - inBlock, size);
        std::memcpy(buf, _cachedBlock(blockNr)->block + inBlock, chunk);
        buf += chunk;
        size -= chunk;
        inBlock = 0;
    }
}

void DeviceWrapper::pwrite(const char *buf, quint64 size, quint64 offset)
{
    if (!size)
        return;

    const quint64 first = offset / blockSize;
    const quint64 last = lastBlockOf(offset, size, "Error writing to device");
    // Blocks that are only partly overwritten keep the device's other bytes;
    // both are loaded before anything changes, so a failed read changes nothing.
    if (offset % blockSize)
        _cachedBlock(first);
    if ((offset + size) % blockSize)
        _cachedBlock(last);

    quint64 inBlock = offset % blockSize;
    for (quint64 blockNr = first; blockNr <= last; ++blockNr) {
        DeviceWrapperBlockCacheEntry *entry = _blockCache.value(blockNr);
        // Must come before the entry is marked dirty or overwritten, since it records the old flag
        // and bytes.
        _recordBeforeChange(blockNr, entry);
        if (entry) {
            _markDirty(entry);
        } else {
            // A block that is overwritten whole need not be read first; the copy below fills it.
            entry = new DeviceWrapperBlockCacheEntry(this, blockSize);
            entry->dirty = true;
            _blockCache.insert(blockNr, entry);
        }
        const quint64 chunk = qMin(blockSize - inBlock, size);
        std::memcpy(entry->block + inBlock, buf, chunk);
        buf += chunk;
        size -= chunk;
        inBlock = 0;
    }
    _dirty = true;
}

void DeviceWrapper::_recordBeforeChange(quint64 blockNr, const DeviceWrapperBlockCacheEntry *entry)
{
    // Only the state before the first change counts; recording again would save this series' own
    // data as the old contents.
    if (!_recordingChanges || _blocksBeforeChanges.contains(blockNr))
        return;
    BlockBefore before;
    // A block that was clean or not cached is recorded without contents, because the device still
    // has them.
    if (entry && entry->dirty) {
        before.dirty = true;
        before.contents = QByteArray(entry->block, blockSize);
    }
    _blocksBeforeChanges.insert(blockNr, before);
}

void DeviceWrapper::beginChanges()
{
    Q_ASSERT(!_recordingChanges);
    _recordingChanges = true;
    _dirtyBeforeChanges = _dirty;
    _blocksBeforeChanges.clear();
}

void DeviceWrapper::commitChanges()
{
    _recordingChanges = false;
    _blocksBeforeChanges.clear();
}

void DeviceWrapper::rollBackChanges()
{
    for (auto it = _blocksBeforeChanges.cbegin(); it != _blocksBeforeChanges.cend(); ++it) {
        DeviceWrapperBlockCacheEntry *entry = _blockCache.value(it.key());
        if (!entry)
            continue;
        if (it->dirty) {
            // The block held unsynced data before the series began, so its bytes go back and it
            // stays dirty.
            std::memcpy(entry->block, it->contents.constData(), blockSize);
        } else {
            // The device still holds what the block held; it is read again when needed.
            if (!entry->dirty)
                _cleanBlocks.erase(entry->cleanPosition);
            _blockCache.remove(it.key());
            delete entry;
        }
    }
    _dirty = _dirtyBeforeChanges;
    commitChanges();
}

void DeviceWrapper::_writeBlock(quint64 blockNr, DeviceWrapperBlockCacheEntry *entry, const char *writeError)
{
    _seekToBlock(blockNr);
    if (_fileOps->WriteSequential(reinterpret_cast<const uint8_t *>(entry->block), blockSize)
        != FileError::Success)
        throw std::runtime_error(writeError);
    _markClean(blockNr, entry);
}

void DeviceWrapper::sync()
{
    // Rolling back relies on the device still holding the old contents, which a write during a
    // recording would destroy.
    Q_ASSERT(!_recordingChanges);
    if (!_dirty)
        return;

    // Writing a block alters its entry and the clean list but not the hash, so the iteration stays
    // valid; eviction removes hash entries and therefore waits until the end.
    for (auto it = _blockCache.cbegin(); it != _blockCache.cend(); ++it) {
        if (it.key() != 0 && it.value()->dirty)
            _writeBlock(it.key(), it.value(), "Error writing to device");
    }

    // Block 0 goes last: if an earlier write throws, the device keeps the MBR it had. Blocks not
    // yet written stay dirty for the next sync().
    DeviceWrapperBlockCacheEntry *mbr = _blockCache.value(0);
    if (mbr && mbr->dirty)
        _writeBlock(0, mbr, "Error writing MBR to device");

    _dirty = false;
    _evictCleanBlocks();
}

DeviceWrapperFatPartition *DeviceWrapper::fatPartition(int nr)
{
    const PartitionBounds bounds = findBasicPartition(*this, nr);
    _checkInsideDevice(bounds.offset, bounds.length);
    return new DeviceWrapperFatPartition(this, bounds.offset, bounds.length, this);
}

bool DeviceWrapper::deviceSize(quint64 *size) const
{
    uint64_t bytes = 0;
    if (_fileOps->GetSize(bytes) != FileError::Success)
        return false;
    *size = bytes;
    return true;
}

void DeviceWrapper::_checkInsideDevice(quint64 start, quint64 length)
{
    quint64 deviceSize = 0;
    if (!this->deviceSize(&deviceSize)) {
        // Reads past the end still fail block by block.
        qWarning() << "DeviceWrapper: device size unknown, partition end not checked";
        return;
    }
    // The length is held against what remains after start, as their sum could wrap: with a size of
    // 1000 and start 900, at most 100 fits.
    if (start > deviceSize || length > deviceSize - start)
        throw std::runtime_error("Partition extends beyond the end of the device");
}
