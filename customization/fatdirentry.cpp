/*
 * Converts between raw 32-byte directory entries and file names. When a name is written, its short
 * form is made first, because the checksum of those 11 bytes goes into every long-name piece. When
 * a directory is read, kindOf sorts the entries, the collector gathers pieces, and belongsTo ties
 * them to a short entry by that checksum. The collector keeps its state between entries, so it
 * must be cleared before the pieces of another name arrive, or the two names run together.
 */
#include "fatdirentry.h"

#include <QtEndian>

#include <cstring>

namespace FatDirEntry {

namespace {

// Offsets of the 13 UTF-16 characters inside a long-name piece.
constexpr int pieceCharOffsets[charsPerLongNamePiece] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

bool isForbiddenInShortName(unsigned char c)
{
    return c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c);
}

} // namespace

Kind kindOf(const dir_entry &entry)
{
    if (entry.name[0] == endMarker)
        return Kind::End;
    // Must come before the volume label test, because the long-name value 0x0F contains the label
    // bit 0x08.
    if ((entry.attributes & 0x3F) == attributeLongName)
        return Kind::LongNamePiece;
    if (entry.attributes & attributeVolumeLabel)
        return Kind::VolumeLabel;
    if (entry.name[0] == deletedMarker)
        return Kind::Deleted;
    return Kind::Ordinary;
}

bool isDirectory(const dir_entry &entry)
{
    return entry.attributes & attributeDirectory;
}

uint8_t shortNameChecksum(const unsigned char name[11])
{
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256. For "AB" the sum is
    // 0x41, then 0x80 + 0x20 + 0x42 = 0xE2.
    for (int i = 0; i < 11; ++i)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

QByteArray makeShortName(const QString &longName)
{
    QByteArray name;
    // With exactly one dot the two sides fill the 8 and 3 byte fields, padded or cut: "config.txt"
    // gives "CONFIG  TXT". Otherwise the first 11 characters fill both fields and the loop below
    // replaces their dots.
    if (longName.count(QLatin1Char('.')) == 1) {
        const QByteArray latin1 = longName.toLatin1().toUpper();
        const qsizetype dot = latin1.indexOf('.');
        name = latin1.left(dot).leftJustified(8, ' ', true) + latin1.mid(dot + 1).leftJustified(3, ' ', true);
    } else {
        name = longName.toLatin1().leftJustified(11, ' ', true);
    }

    // A dot or a control character makes checkers rename the entry, a leading
    // blank is no name, and a leading 0xE5 would read as a deleted entry.
    for (char &c : name) {
        if (isForbiddenInShortName(static_cast<unsigned char>(c)))
            c = '_';
    }
    if (name[0] == ' ')
        name[0] = '_';
    if (static_cast<unsigned char>(name[0]) == deletedMarker)
        name[0] = 0x05;
    return name;
}

QList<dir_entry> makeLongNamePieces(const QString &longName, uint8_t checksum)
{
    QList<char16_t> units(longName.utf16(), longName.utf16() + longName.size());
    units.append(0x0000);
    // Rounds up with the terminator counted: 12 characters fit in one piece, 13 need a second.
    const int pieceCount = int((units.size() + charsPerLongNamePiece - 1) / charsPerLongNamePiece);
    while (units.size() < pieceCount * charsPerLongNamePiece)
        units.append(0xFFFF);

    QList<dir_entry> pieces;
    for (int order = pieceCount; order >= 1; --order) {
        unsigned char raw[sizeof(dir_entry)] = {};
        // The highest-numbered piece is stored first and flagged with 0x40, so a name in two
        // pieces yields the order bytes 0x42 and 0x01.
        raw[0] = uint8_t(order == pieceCount ? (order | 0x40) : order);
        raw[11] = attributeLongName;
        raw[13] = checksum;
        for (int i = 0; i < charsPerLongNamePiece; ++i)
            qToLittleEndian<quint16>(units.at((order - 1) * charsPerLongNamePiece + i), raw + pieceCharOffsets[i]);
        dir_entry piece;
        std::memcpy(&piece, raw, sizeof(piece));
        pieces.append(piece);
    }
    return pieces;
}

void LongNameCollector::add(const dir_entry &piece, quint64 offset)
{
    // Beyond the limit nothing more is stored; name() then returns an empty string, which also
    // makes belongsTo() false until clear() is called.
    if (_pieceOffsets.size() >= maxLongNamePieces) {
        _overflow = true;
        return;
    }
    unsigned char raw[sizeof(dir_entry)];
    std::memcpy(raw, &piece, sizeof(raw));
    QString chars;
    for (int at : pieceCharOffsets)
        chars.append(QChar(qFromLittleEndian<quint16>(raw + at)));
    // Pieces arrive last first, so each one goes in front of the text collected so far.
    _name.prepend(chars);
    _checksum = raw[13];
    _pieceOffsets.append(offset);
}

void LongNameCollector::clear()
{
    _name.clear();
    _pieceOffsets.clear();
    _overflow = false;
}

QString LongNameCollector::name() const
{
    if (_overflow)
        return {};
    // A name that fills its pieces completely may have no terminator and is then taken whole.
    const qsizetype end = _name.indexOf(QChar(0));
    return end < 0 ? _name : _name.left(end);
}

bool LongNameCollector::belongsTo(const dir_entry &entry) const
{
    return !_pieceOffsets.isEmpty() && !name().isEmpty() && _checksum == shortNameChecksum(entry.name);
}

} // namespace FatDirEntry

QString _dirEntryToShortName(const dir_entry *entry)
{
    QByteArray base(reinterpret_cast<const char *>(entry->name), 8);
    // Turns back the 0x05 that makeShortName stores for a leading 0xE5.
    if (static_cast<unsigned char>(base[0]) == 0x05)
        base[0] = char(FatDirEntry::deletedMarker);
    QString shortName = QString::fromLatin1(base.trimmed());
    if (entry->reserved & 0x08)
        shortName = shortName.toLower();

    QString extension = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(entry->name) + 8, 3).trimmed());
    if (entry->reserved & 0x10)
        extension = extension.toLower();
    if (!extension.isEmpty())
        shortName += QLatin1Char('.') + extension;
    return shortName;
}
