/*
 * Chooses the road once, when the object is created, by the capability the process reports then;
 * the caller owns the object, and it keeps its road for life.
 */
#include "diskcontrol.h"

#include "directdiskcontrol.h"
#include "platformlog.h"
#include "processprivilege.h"
#include "udisks2diskcontrol.h"

#include <QDBusConnection>

namespace olvn_obrel {

DiskControl::~DiskControl() = default;

std::unique_ptr<DiskControl> CreateDiskControl()
{
    if (HasAdminCapability())
        return std::make_unique<DirectDiskControl>();
    qCDebug(lcPlatform, "runDiskOperation: not privileged, going through UDisks2");
    return std::make_unique<UDisks2DiskControl>(QDBusConnection::systemBus());
}

} // namespace olvn_obrel
