#pragma once

#include "devicewrapperpartition.h"
#include "fatdirentry.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>
#include <limits>
#include <stdexcept>

// FAT16 and FAT32 file access on a partition of a written image: read,
// create, overwrite, delete and list files, with long names. Everything on
// the disk is untrusted: the boot sector is checked before it is used, and
// every cluster number is checked before it is followed, so a damaged file
// system ends in a std::runtime_error, never in a read or write outside the
// FAT, the data area or the partition.
// A file larger than its reader allows; thrown before any of it is read.
class FatFileTooLargeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class DeviceWrapperFatPartition : public DeviceWrapperPartition
{
    Q_OBJECT

public:
    DeviceWrapperFatPartition(DeviceWrapper *device, quint64 offset, quint64 length, QObject *parent = nullptr);

    // Names are matched without regard to case; "/" separates directories.
    QByteArray readFile(const QString &filename);
    // As readFile, but a file of more than maxSize bytes throws FatFileTooLargeError.
    QByteArray readFile(const QString &filename, quint64 maxSize);
    void writeFile(const QString &filename, const QByteArray &contents);
    bool deleteFile(const QString &filename);
    bool fileExists(const QString &filename);
    QList<QString> listAllFilesRecursive();

    FatType fatType() const { return _fatType; }

    // The most entries a directory may have (the FAT format's own limit).
    static constexpr int maxDirectoryEntries = 65536;

private:
    // Where an entry found by a scan lies, with the long-name pieces that
    // belong to it (offsets relative to the partition's start).
    struct DirEntryLocation {
        dir_entry entry{};
        quint64 offset = 0;
        QList<quint64> longNameOffsets;
    };

    // An entry met by _scanDirectory; name is its long name when its pieces
    // belong to it, else its short name.
    struct ScannedEntry {
        FatDirEntry::Kind kind;
        DirEntryLocation location;
        QString name;
    };
    using EntryVisitor = std::function<bool(const ScannedEntry &)>;

    enum class PathResult { Found, InvalidPath, DirectoryNotFound, NotADirectory };
    class DirectoryStateGuard;
    class ChangeGuard;

    // Boot sector
    void _readBootSector();

    // Byte access relative to the partition's start
    void _readAt(quint64 offset, void *buf, qint64 size);
    void _writeAt(quint64 offset, const void *buf, qint64 size);
    quint64 _relativePosition() const { return _position - _partStart; }

    // Clusters and the FAT
    bool _isValidCluster(quint32 cluster) const;
    void _checkCluster(quint32 cluster) const;
    bool _isEndOfChain(quint32 value) const;
    quint32 _endOfChainValue() const;
    quint64 _clusterOffset(quint32 cluster) const;
    quint64 _fatEntryOffset(quint64 fatCopyOffset, quint32 cluster) const;
    void _zeroCluster(quint32 cluster);
    quint32 _firstCluster(const dir_entry &entry) const;
    void _setFirstCluster(dir_entry &entry, quint32 cluster) const;
    quint32 getFAT(quint32 cluster);
    void setFAT16(quint16 cluster, quint16 value);
    void setFAT32(quint32 cluster, quint32 value);
    void _setFatEntry(quint32 cluster, quint32 value);
    void _freeClusters(const QList<quint32> &clusters);
    QList<quint32> getClusterChain(quint32 first);
    quint32 _findFreeCluster(quint32 from);
    bool _hasFreeClusters(quint32 count);
    // Throws, before anything is written, when the FAT and the directory tree
    // disagree; checks once, on the first call.
    void _checkSoundBeforeWriting();
    quint32 allocateCluster();
    quint32 allocateCluster(quint32 previous);
    QByteArray _readFsInfoSector();
    void updateFSinfo(int deltaFree, quint32 nextFreeHint);

    // Directories. The working directory (0: the root) is what openDir()
    // opens; the position, currentDirCluster and the visited clusters are
    // the scan's place in it.
    void openDir();
    void _openDirCluster(quint32 cluster);
    bool _inChainedDirectory() const;
    bool _atDirectoryUnitEnd() const;
    bool _moveToNextDirCluster(bool growIfNeeded);
    bool readDir(dir_entry *entry);
    quint64 writeDirEntryAtCurrentPos(const dir_entry *entry);
    bool _scanDirectory(const EntryVisitor &visit, int *entriesSeen = nullptr);
    // The number of entries before the end.
    int _seekToDirectoryEnd();
    void _reserveDirectorySlots(int count);
    // The 8.3 names of the working directory's entries, deleted ones included.
    QSet<QByteArray> _shortNamesInUse();
    bool _findEntry(const QString &name, DirEntryLocation *found, int *entriesSeen = nullptr);
    QByteArray _availableShortName(const QString &longFilename);
    bool getDirEntry(const QString &longFilename, DirEntryLocation *found, bool createIfNotExist);
    void updateDirEntry(const DirEntryLocation &location);
    PathResult _enterDirectory(const QStringList &directories, QString *failedPart);
    void listFilesInDirectory(const QString &path, quint32 cluster, QList<QString> &out,
                              QList<QPair<QString, quint32>> &subdirectories);

    // Files
    QByteArray _readContents(const QString &name, const dir_entry &entry, quint64 maxSize);
    void _writeContents(DirEntryLocation &location, const QByteArray &contents);
    bool _deleteEntry(const DirEntryLocation &location);
    QList<quint32> _clustersOfTree(quint32 directoryCluster);

    static quint16 QDateToFATdate(const QDate &date);
    static quint16 QTimeToFATtime(const QTime &time);

    FatType _fatType = FAT16;
    quint64 _firstFatOffset = 0;
    quint32 _sectorsPerFat = 0;
    quint32 _bytesPerCluster = 0;
    quint64 _dataAreaOffset = 0;
    quint32 _rootDirSectors = 0;
    quint32 _firstRootDirSector = 0;
    quint64 _rootDirEnd = 0;
    quint32 _rootDirCluster = 0;
    quint32 _clusterCount = 0;
    quint32 _currentDirCluster = 0;
    quint16 _bytesPerSector = 0;
    quint16 _fsInfoSector = 0;
    QList<quint64> _fatCopyOffsets;
    QSet<quint32> _visitedDirClusters;
    quint32 _workingDirCluster = 0;
    // The directories a path walked through, outermost first.
    QList<quint32> _pathDirClusters;
    // The tree and the FAT were found to agree; from then on only this code changes them.
    bool _checkedSound = false;
    // No cluster below this one is free (first fit without rescanning).
    quint32 _freeSearchStart = 2;
    // Logged when a subdirectory's chain leads back into itself.
    QString _scanLoopMessage = QStringLiteral("Circular cluster reference in subdirectory");
};
