/*
 * Unmounts a whole disk and, for an eject, then hands it on to be flushed and ejected. Both public
 * calls reduce the device path to a name and meet in one routine, which resolves that name to a
 * device tree, works through the mount table and turns the outcome into a single result. An empty
 * optional travels up from the DiskControl as "no answer before the deadline" and becomes Busy
 * only at the top. The tree is resolved once per operation, while the mount table is read before
 * and after the unmounts.
 */
#include "diskoperation.h"

#include "platformlog.h"
#include "platformquirks.h"
#include "unmountplan.h"

#include <QDebug>

namespace olvn_obrel {

namespace {

// The front both operations share: "/dev/sdb" names the disk "sdb".
QString diskName(const QString &devicePath)
{
    QString path = PlatformQuirks::getEjectDevicePath(devicePath);
    // Only the leading five characters go, so "/dev/disk/by-id/x" becomes "disk/by-id/x"; a bare
    // "sdb" passes unchanged.
    if (path.startsWith(QLatin1String("/dev/")))
        path.remove(0, 5);
    return path;
}

} // namespace

// The control is held by reference and must outlive this object.
DiskOperation::DiskOperation(DiskControl &control, DiskOperationEnvironment environment)
    : m_control(control)
    , m_environment(std::move(environment))
{
}

DiskOperationResult DiskOperation::Unmount(const QString &devicePath)
{
    const QString name = diskName(devicePath);
    qDebug("unmountDisk: unmounting %s", qPrintable(name));
    return run(name, Kind::Unmount);
}

DiskOperationResult DiskOperation::Eject(const QString &devicePath)
{
    const QString name = diskName(devicePath);
    qDebug("ejectDisk: ejecting %s", qPrintable(name));
    return run(name, Kind::Eject);
}

std::optional<DiskOperationResult> DiskOperation::unmountAll(const QString &name, const BlockDeviceTree &tree, DiskDeadline deadline)
{
    const std::optional<QList<MountEntry>> mounts = ReadMountInfo(m_environment.mountInfoPath);
    if (!mounts) {
        qCWarning(lcPlatform, "runDiskOperation: cannot read %s", qPrintable(m_environment.mountInfoPath));
        return DiskOperationResult::Error;
    }
    const UnmountPlan plan = PlanUnmount(tree, *mounts);
    // Blockers are checked before the first unmount, so a disk refused here keeps all its mounts.
    if (!plan.blockers.isEmpty()) {
        for (const MountEntry &blocker : plan.blockers)
            qCWarning(lcPlatform, "runDiskOperation: %s is in use by the mount on %s", qPrintable(name), blocker.mountPoint.constData());
        return DiskOperationResult::Busy;
    }
    for (const PlannedUnmount &unmount : plan.unmounts) {
        // An empty stillTheDisk skips the check. Mounts taken off in earlier rounds are not
        // restored when it fails.
        if (m_environment.stillTheDisk && !m_environment.stillTheDisk()) {
            qCWarning(lcPlatform, "runDiskOperation: %s is no longer the disk meant; %s stays mounted", qPrintable(name),
                      unmount.mount.mountPoint.constData());
            return DiskOperationResult::InvalidDrive;
        }
        const std::optional<DiskOperationResult> result = m_control.Unmount(unmount.mount, unmount.device, deadline);
        // An empty optional also compares unequal to Success, so a timeout stops the loop just as
        // a refusal does.
        if (result != DiskOperationResult::Success)
            return result;
    }

    // Whatever is still mounted now (mounted again meanwhile, or a stacked
    // mount the table did not show) keeps the disk in use.
    const std::optional<QList<MountEntry>> after = ReadMountInfo(m_environment.mountInfoPath);
    // An unreadable table gives an empty plan: nothing is logged below, and the result is Error
    // instead of Busy.
    const UnmountPlan left = after ? PlanUnmount(tree, *after) : UnmountPlan{};
    if (!after || !left.unmounts.isEmpty()) {
        for (const PlannedUnmount &unmount : left.unmounts)
            qCWarning(lcPlatform, "runDiskOperation: %s is still mounted on %s", qPrintable(unmount.device.name), unmount.mount.mountPoint.constData());
        return after ? DiskOperationResult::Busy : DiskOperationResult::Error;
    }
    return DiskOperationResult::Success;
}

DiskOperationResult DiskOperation::run(const QString &name, Kind kind)
{
    qCInfo(lcPlatform, "runDiskOperation: starting operation on %s", qPrintable(name));
    const auto started = std::chrono::steady_clock::now();
    // One fixed point in time, not a limit per step: with 60 s allowed, unmounts that take 45 s
    // leave 15 s for the eject.
    const DiskDeadline deadline = started + m_environment.timeLimit;

    const std::optional<BlockDeviceTree> tree = ResolveBlockDeviceTree(name, m_environment.roots);
    if (!tree) {
        qCWarning(lcPlatform, "runDiskOperation: failed to create disk object for %s", qPrintable(name));
        return DiskOperationResult::InvalidDrive;
    }

    std::optional<DiskOperationResult> result = unmountAll(name, *tree, deadline);
    // Neither a failed nor an unanswered unmount equals Success, so both skip the eject.
    if (kind == Kind::Eject && result == DiskOperationResult::Success)
        result = m_control.Eject(*tree, deadline);

    if (!result) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        qCWarning(lcPlatform, "runDiskOperation: timeout after %lld ms on %s", static_cast<long long>(waited.count()), qPrintable(name));
        return DiskOperationResult::Busy;
    }
    qCInfo(lcPlatform, "runDiskOperation: completed on %s with result %d", qPrintable(name), int(*result));
    return *result;
}

} // namespace olvn_obrel
