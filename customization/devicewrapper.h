#pragma once

#include <QMap>
#include <QObject>

#include <cstdint>
#include <list>

namespace olvn_obrel {
class FileOperations;
}

class DeviceWrapperBlockCacheEntry;
class DeviceWrapperFatPartition;

// A write-back cache of 4096-byte blocks over an open device. The file-system
// code makes many small reads and writes; the device only sees whole blocks,
// and nothing at all until sync(), which writes block 0 (the partition table)
// last so that a half-finished sync never leaves a table over stale contents.
class DeviceWrapper : public QObject
{
    Q_OBJECT

public:
    static constexpr quint64 blockSize = 4096;
    // Clean blocks kept for reading again (16 MiB); dirty ones stay until sync().
    static constexpr size_t maxCleanBlocks = 4096;

    explicit DeviceWrapper(olvn_obrel::FileOperations *fileOps, QObject *parent = nullptr);
    ~DeviceWrapper() override;

    void pread(char *buf, quint64 size, quint64 offset);
    void pwrite(const char *buf, quint64 size, quint64 offset);
    void sync();

    // The FAT file system of basic partition nr (1 to 4), found through the
    // GPT when there is one and through the MBR otherwise. Owned by the wrapper.
    DeviceWrapperFatPartition *fatPartition(int nr);

    // The device's size in bytes; false when the device cannot tell.
    bool deviceSize(quint64 *size) const;

    // A group of changes that stands or falls as one: after rollBackChanges()
    // the cache holds what it held at beginChanges(), so a change that failed
    // halfway never reaches the device. No sync() inside a group.
    void beginChanges();
    void commitChanges();
    void rollBackChanges();

private:
    void _seekToBlock(quint64 blockNr);
    // The cached block, read from the device first when it is not cached.
    DeviceWrapperBlockCacheEntry *_cachedBlock(quint64 blockNr);
    void _markClean(quint64 blockNr, DeviceWrapperBlockCacheEntry *entry);
    void _markDirty(DeviceWrapperBlockCacheEntry *entry);
    void _evictCleanBlocks();
    void _writeBlock(quint64 blockNr, DeviceWrapperBlockCacheEntry *entry, const char *writeError);
    void _checkInsideDevice(quint64 start, quint64 length);

    // What a block held before the open group of changes first touched it.
    struct BlockBefore {
        bool dirty = false; // when clean, the device holds it
        QByteArray contents; // the dirty contents
    };
    void _recordBeforeChange(quint64 blockNr, const DeviceWrapperBlockCacheEntry *entry);

    bool _dirty = false;
    bool _recordingChanges = false;
    bool _dirtyBeforeChanges = false;
    QMap<quint64, BlockBefore> _blocksBeforeChanges;
    QMap<quint64, DeviceWrapperBlockCacheEntry *> _blockCache;
    // The clean blocks, most recently used first.
    std::list<quint64> _cleanBlocks;
    olvn_obrel::FileOperations *_fileOps;
};
