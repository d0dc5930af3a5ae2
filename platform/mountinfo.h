#pragma once

#include "devicenumber.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace olvn_obrel {

// One line of a mountinfo table (proc(5)). Paths stay raw bytes with the
// kernel's octal escapes resolved, so they can go back to system calls as they are.
struct MountEntry {
    int mountId = -1;
    int parentId = -1;
    DeviceNumber device;
    QByteArray root;
    QByteArray mountPoint;
    QByteArray fsType;
    QByteArray source;
};

inline constexpr const char *kProcessMountInfoPath = "/proc/self/mountinfo";

// Parses a whole table; malformed lines are skipped.
QList<MountEntry> ParseMountInfo(const QByteArray &text);

// Reads and parses the table at path. An unreadable table gives no value,
// which is not the same as a table with no mounts.
std::optional<QList<MountEntry>> ReadMountInfo(const QString &path);

} // namespace olvn_obrel
