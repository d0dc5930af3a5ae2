#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

enum FatType { FAT12 = 0, FAT16 = 1, FAT32 = 2, EXFAT = 3 };

// One 32-byte FAT directory entry exactly as on disk. Every field lies at its
// natural alignment, so the structure has no padding; the values are
// little-endian like the host (checked below).
struct dir_entry {
    unsigned char name[11]; // 8 base + 3 extension, space-padded
    uint8_t attributes;
    uint8_t reserved; // bit 0x08: base in lower case, bit 0x10: extension in lower case
    uint8_t creationTimeTenths;
    uint16_t creationTime;
    uint16_t creationDate;
    uint16_t lastAccessDate;
    uint16_t firstClusterHigh;
    uint16_t writeTime;
    uint16_t writeDate;
    uint16_t firstClusterLow;
    uint32_t fileSize;
};
static_assert(sizeof(dir_entry) == 32);
static_assert(offsetof(dir_entry, creationTime) == 14 && offsetof(dir_entry, fileSize) == 28);
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "dir_entry is read and written as raw bytes");

namespace FatDirEntry {

constexpr uint8_t attributeVolumeLabel = 0x08;
constexpr uint8_t attributeDirectory = 0x10;
constexpr uint8_t attributeArchive = 0x20;
constexpr uint8_t attributeLongName = 0x0F;
constexpr unsigned char endMarker = 0x00;
constexpr unsigned char deletedMarker = 0xE5;
constexpr int charsPerLongNamePiece = 13;
// 255 characters and their terminator fit in 20 pieces.
constexpr int maxLongNameLength = 255;
constexpr int maxLongNamePieces = 20;

enum class Kind { End, LongNamePiece, VolumeLabel, Deleted, Ordinary };

Kind kindOf(const dir_entry &entry);
bool isDirectory(const dir_entry &entry);

// The standard checksum of an 8.3 name, stored in each of its long-name pieces.
uint8_t shortNameChecksum(const unsigned char name[11]);

// The short name a new long name starts from: upper case, with "_" for what
// no short name may hold.
struct ShortNameBasis {
    QByteArray base; // 1 to 8 characters
    QByteArray extension; // 0 to 3 characters
    // The long name is not this short name in another case: it needs a
    // numeric tail ("~1", "~2", ...) even when nothing else has the basis.
    bool needsTail = false;

    // The 11 bytes of the 8.3 entry.
    QByteArray withoutTail() const;
    QByteArray withTail(int number) const;
};
ShortNameBasis makeShortName(const QString &longName);

// The long name as pieces, last piece first (the order on disk).
QList<dir_entry> makeLongNamePieces(const QString &longName, uint8_t checksum);

// Collects long-name pieces while a directory is scanned.
class LongNameCollector
{
public:
    void add(const dir_entry &piece, quint64 offset);
    void clear();
    bool isEmpty() const { return _pieceOffsets.isEmpty(); }
    // The collected name, cut at its terminator; empty when more pieces came
    // than any long name has.
    QString name() const;
    // The checksum the last piece carries.
    uint8_t checksum() const { return _checksum; }
    // Pieces came, they hold a name, and their checksum is this entry's.
    bool belongsTo(const dir_entry &entry) const;
    const QList<quint64> &pieceOffsets() const { return _pieceOffsets; }

private:
    QString _name;
    QList<quint64> _pieceOffsets;
    uint8_t _checksum = 0;
    bool _overflow = false;
};

} // namespace FatDirEntry

// The 8.3 name in the case the entry records ("base.ext", or "base" when the
// extension is blank).
QString _dirEntryToShortName(const dir_entry *entry);
