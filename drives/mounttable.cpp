/*
 * Reads a mountinfo table and turns its lines into mount entries. readMountTable() collects the
 * whole file before parseMountInfo() cuts it into lines and fields, checks the device number, and
 * only then undoes the escapes. A malformed line costs just that line, while a failed read or a
 * table without entries gives no result at all.
 */
#include "mounttable.h"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace Drivelist {
namespace {

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

// The kernel writes blanks, tabs, newlines and backslashes of mount paths as
// three-digit octal escapes ("\040").
std::string unescapeOctal(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2])
            && isOctal(field[i + 3])) {
            // For "\134" this is 1 * 64 + 3 * 8 + 4 = 92, the backslash itself.
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3)
                                            | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The fields are views into the caller's text and must not outlive it. A run of blanks counts as
// one separator.
std::vector<std::string_view> splitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t start = line.find_first_not_of(' ', pos);
        if (start == std::string_view::npos)
            break;
        const size_t end = line.find(' ', start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        pos = end == std::string_view::npos ? line.size() : end;
    }
    return fields;
}

// Both numbers must fill their side of the colon: "8:1" gives 8 and 1, while "8:" and "8:1x" fail.
// The outputs may be partly written on failure, so the caller discards the entry.
bool parseDeviceNumber(std::string_view text, unsigned &major, unsigned &minor)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const char *end = text.data() + text.size();
    auto [majorEnd, majorError] = std::from_chars(text.data(), text.data() + colon, major);
    auto [minorEnd, minorError] = std::from_chars(text.data() + colon + 1, end, minor);
    return majorError == std::errc() && minorError == std::errc() && majorEnd == text.data() + colon && minorEnd == end;
}

} // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::vector<MountEntry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::vector<std::string_view> fields = splitFields(text.substr(pos, end - pos));
        pos = end + 1;

        MountEntry entry;
        if (fields.size() < 7 || !parseDeviceNumber(fields[2], entry.major, entry.minor))
            continue;
        // The number of optional fields varies, so the "-" is searched for from index 6 on. In "25
        // 1 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" it is at 7, and the source at 9.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        // Catches both a line without "-" and one that ends before the source.
        if (separator + 2 >= fields.size())
            continue;
        // Unescaping must come after the split, or a blank inside a path would break it into two
        // fields.
        entry.mountPoint = unescapeOctal(fields[4]);
        entry.source = unescapeOctal(fields[separator + 2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::vector<MountEntry>> readMountTable(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data; it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            // The text read so far is dropped, so a caller does not mistake part of the table for
            // the whole.
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Every mount namespace has at least its root; a table without a single
    // entry was not read, whatever the read calls said.
    std::vector<MountEntry> entries = parseMountInfo(text);
    if (entries.empty())
        return std::nullopt;
    return entries;
}

} // namespace Drivelist
