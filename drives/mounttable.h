#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Drivelist {

// One line of a mountinfo table, with the escapes of its text fields undone.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    std::string source;
};

// Parses the text of /proc/<pid>/mountinfo; lines that do not have its form are ignored.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Reads and parses a mountinfo file; nothing when it cannot be read or holds no entry.
std::optional<std::vector<MountEntry>> readMountTable(const std::string &path);

} // namespace Drivelist
