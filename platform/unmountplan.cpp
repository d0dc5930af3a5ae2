/*
 * Works out which mounts have to go, and in what order, to free a disk; it unmounts nothing
 * itself. PlanUnmount() collects the mounts backed by a member of the device tree, sorts them,
 * then goes through the table again for foreign mounts attached to them.
 */
#include "unmountplan.h"

#include <QSet>

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace olvn_obrel {

namespace {

// "/" has depth 0 and "/mnt/a" depth 2; the empty parts around slashes do not count.
int depthOf(const QByteArray &mountPoint)
{
    int depth = 0;
    for (const QByteArray &component : mountPoint.split('/')) {
        if (!component.isEmpty())
            ++depth;
    }
    return depth;
}

} // namespace

std::optional<DeviceNumber> ResolveMountSourceNode(const QByteArray &source)
{
    // Sources such as "tmpfs" are no paths, and stat() would look them up in the working
    // directory.
    if (!source.startsWith('/'))
        return std::nullopt;
    struct stat st {};
    if (::stat(source.constData(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    return DeviceNumber{::major(st.st_rdev), ::minor(st.st_rdev)};
}

UnmountPlan PlanUnmount(const BlockDeviceTree &tree, const QList<MountEntry> &mounts, const MountSourceResolver &resolveSource)
{
    struct Candidate {
        qsizetype index;
        int depth;
        PlannedUnmount unmount;
    };
    QList<Candidate> ours;
    QSet<int> ourMountIds;
    for (qsizetype i = 0; i < mounts.size(); ++i) {
        const MountEntry &mount = mounts.at(i);
        const BlockDevice *device = tree.member(mount.device);
        if (!device && resolveSource) {
            if (const std::optional<DeviceNumber> sourceNumber = resolveSource(mount.source))
                device = tree.member(*sourceNumber);
        }
        if (!device)
            continue;
        ours.append({i, depthOf(mount.mountPoint), {mount, *device}});
        ourMountIds.insert(mount.mountId);
    }

    // Children are deeper than their parents; a mount stacked on the same
    // mount point comes later in the table than the one it covers.
    std::sort(ours.begin(), ours.end(), [](const Candidate &a, const Candidate &b) {
        // "/mnt/a/b" (3) goes before "/mnt/a" (2); at equal depth, index 7 goes before index 5.
        if (a.depth != b.depth)
            return a.depth > b.depth;
        return a.index > b.index;
    });

    UnmountPlan plan;
    for (const Candidate &candidate : std::as_const(ours))
        plan.unmounts.append(candidate.unmount);
    for (const MountEntry &mount : mounts) {
        // Finds direct children only: with ours as 40, a foreign 41 on it is listed, but not a
        // foreign 42 on 41.
        if (!ourMountIds.contains(mount.mountId) && ourMountIds.contains(mount.parentId))
            plan.blockers.append(mount);
    }
    return plan;
}

} // namespace olvn_obrel
