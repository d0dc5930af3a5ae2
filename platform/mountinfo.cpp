/*
 * Turns the text of a mount table into MountEntry values. ReadMountInfo loads the file and passes
 * its bytes to ParseMountInfo, which keeps the lines parseLine accepts, in table order. Lines are
 * split at blanks first and unescaped afterwards, so a blank inside a path cannot shift the
 * fields.
 */
#include "mountinfo.h"

#include <QFile>

namespace olvn_obrel {

namespace {

// The kernel writes blank, tab, newline and backslash in paths as \ooo.
QByteArray unescapeOctal(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        // The last digit sits at i + 3, so that index must exist. A backslash without three octal
        // digits after it is copied as it stands.
        if (c == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char d : digits)
                ok = ok && d >= '0' && d <= '7';
            if (ok) {
                // For "\040" the value is octal 40, or 32, a blank. Skipping 3 here and 1 in the
                // loop header passes the whole escape, so a decoded backslash is never read as the
                // start of another.
                out.append(char(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

std::optional<MountEntry> parseLine(const QByteArray &line)
{
    const QList<QByteArray> fields = line.split(' ');
    // mount ID, parent ID, major:minor, root, mount point, options,
    // optional fields..., "-", file system type, source, super options.
    const qsizetype separator = fields.indexOf(QByteArrayLiteral("-"), 6);
    // With no optional fields "-" is at index 6, the type at 7, the source at 8 and the super
    // options at 9, which makes 10 fields. Each optional field moves these along by one, so type
    // and source are addressed from the separator.
    if (fields.size() < 10 || separator < 6 || separator + 2 >= fields.size())
        return std::nullopt;

    MountEntry entry;
    bool idOk = false;
    bool parentOk = false;
    entry.mountId = fields.at(0).toInt(&idOk);
    entry.parentId = fields.at(1).toInt(&parentOk);
    const std::optional<DeviceNumber> device = ParseDeviceNumber(fields.at(2));
    if (!idOk || !parentOk || !device)
        return std::nullopt;
    entry.device = *device;
    entry.root = unescapeOctal(fields.at(3));
    entry.mountPoint = unescapeOctal(fields.at(4));
    entry.fsType = unescapeOctal(fields.at(separator + 1));
    entry.source = unescapeOctal(fields.at(separator + 2));
    return entry;
}

} // namespace

QList<MountEntry> ParseMountInfo(const QByteArray &text)
{
    QList<MountEntry> entries;
    for (const QByteArray &line : text.split('\n')) {
        // The newline that ends the table leaves an empty last piece after the split.
        if (line.isEmpty())
            continue;
        if (std::optional<MountEntry> entry = parseLine(line))
            entries.append(*entry);
    }
    return entries;
}

std::optional<QList<MountEntry>> ReadMountInfo(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // proc files report no size; readAll reads until the end.
    return ParseMountInfo(file.readAll());
}

} // namespace olvn_obrel
