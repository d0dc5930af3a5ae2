#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace olvn_obrel {

// A block device's major:minor, the key that ties a mount, a sysfs entry
// and a device node together.
struct DeviceNumber {
    quint32 major = 0;
    quint32 minor = 0;

    friend bool operator==(const DeviceNumber &, const DeviceNumber &) = default;
};

// Parses "major:minor" as written in sysfs "dev" files and in mountinfo.
std::optional<DeviceNumber> ParseDeviceNumber(QByteArrayView text);

} // namespace olvn_obrel
