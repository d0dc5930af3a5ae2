#include "fatdirentry.h"

#include <QtEndian>

#include <cstring>

namespace FatDirEntry {

namespace {

// Offsets of the 13 UTF-16 characters inside a long-name piece.
constexpr int pieceCharOffsets[charsPerLongNamePiece] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Besides letters and digits, what a short name may hold.
bool isShortNameCharacter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || (c.unicode() < 0x80 && std::strchr("$%'-_@~`!(){}^#&", char(c.unicode())) && c.unicode() != 0);
}

// Upper case, and "_" (a lossy change) for what no short name may hold.
QByteArray shortNamePart(const QString &part, int maxLength, bool *lossy, bool *cut)
{
    QByteArray out;
    for (QChar c : part) {
        if (out.size() == maxLength) {
            *cut = true;
            break;
        }
        if (isShortNameCharacter(c)) {
            out.append(char(c.unicode()));
        } else {
            out.append('_');
            *lossy = true;
        }
    }
    return out;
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

ShortNameBasis makeShortName(const QString &longName)
{
    // The published basis-name rules: upper case; spaces and leading periods
    // dropped; the base up to the first period, the extension after the last.
    QString name = longName.toUpper();
    bool lossy = name.contains(QLatin1Char(' '));
    name.remove(QLatin1Char(' '));
    qsizetype leading = 0;
    while (leading < name.size() && name.at(leading) == QLatin1Char('.'))
        ++leading;
    lossy = lossy || leading > 0;
    name.remove(0, leading);

    const qsizetype firstDot = name.indexOf(QLatin1Char('.'));
    const qsizetype lastDot = name.lastIndexOf(QLatin1Char('.'));
    bool cut = firstDot != lastDot;
    QByteArray base = shortNamePart(firstDot < 0 ? name : name.left(firstDot), 8, &lossy, &cut);
    const QByteArray extension = lastDot < 0 ? QByteArray() : shortNamePart(name.mid(lastDot + 1), 3, &lossy, &cut);
    if (base.isEmpty()) {
        base = "_";
        lossy = true;
    }
    return {base, extension, lossy || cut};
}

QByteArray ShortNameBasis::withTail(int number) const
{
    const QByteArray tail = '~' + QByteArray::number(number);
    return (base.left(8 - tail.size()) + tail).leftJustified(8, ' ') + extension.leftJustified(3, ' ');
}

QByteArray ShortNameBasis::withoutTail() const
{
    return base.leftJustified(8, ' ') + extension.leftJustified(3, ' ');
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
