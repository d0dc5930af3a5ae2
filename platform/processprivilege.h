#pragma once

#include <QString>

namespace olvn_obrel {

// Whether the process may mount, unmount and detach disks itself
// (CAP_SYS_ADMIN in its effective set), read from the status file.
bool HasAdminCapability(const QString &statusPath = QStringLiteral("/proc/self/status"));

} // namespace olvn_obrel
