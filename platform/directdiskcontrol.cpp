/*
 * Takes mounts off and ejects disks by system calls, each run under the caller's deadline. Both
 * methods copy what they need into a lambda, hand it to CallBeforeDeadline and pass an empty
 * answer on as a timeout. Inside the lambdas errno values are turned into plain ints, and
 * resultFromErrno maps them to the results callers see. An eject opens the node, checks that it is
 * still the expected disk, flushes it and then goes one of three ways: loop device, SCSI device or
 * nothing to eject.
 */
#include "directdiskcontrol.h"

#include "platformlog.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace olvn_obrel {

namespace {

DiskOperationResult resultFromErrno(int error)
{
    switch (error) {
    case 0:
        return DiskOperationResult::Success;
    case EBUSY:
        return DiskOperationResult::Busy;
    case EPERM:
    case EACCES:
        return DiskOperationResult::AccessDenied;
    case ENODEV:
    case ENXIO:
    case ENOENT:
        return DiskOperationResult::InvalidDrive;
    // Includes the EIO that sendScsiCommand reports, so a command the drive refused ends as Error,
    // not as Busy.
    default:
        return DiskOperationResult::Error;
    }
}

// A command without data transfer; 0 or an errno value.
int sendScsiCommand(int fd, const unsigned char *command, unsigned char length)
{
    unsigned char sense[32] = {};
    sg_io_hdr_t io {};
    io.interface_id = 'S';
    io.cmd_len = length;
    io.cmdp = const_cast<unsigned char *>(command);
    io.dxfer_direction = SG_DXFER_NONE;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    // In milliseconds, so each command may take up to 20 seconds.
    io.timeout = 20000;
    if (::ioctl(fd, SG_IO, &io) < 0)
        return errno;
    // A successful ioctl only says that the command was passed on; whether the device carried it
    // out is told by the info field.
    if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
        // Byte 2 counts only if more than two sense bytes were written, else the log shows -1. A
        // byte of 0x25 gives key 5.
        const int senseKey = io.sb_len_wr > 2 ? (sense[2] & 0x0f) : -1;
        qCWarning(lcPlatform, "ejectDisk: SCSI command 0x%02x failed: status=0x%x host=0x%x driver=0x%x sense key=%d",
                  command[0], io.status, io.host_status, io.driver_status, senseKey);
        return EIO;
    }
    return 0;
}

bool isScsiDevice(int fd)
{
    // Used as a probe: the version itself is dropped, and only a node that answers is sent SCSI
    // commands.
    int version = 0;
    return ::ioctl(fd, SG_GET_VERSION_NUM, &version) == 0;
}

DiskOperationResult ejectOpenDisk(int fd, const QByteArray &node, bool isLoop)
{
    // Whatever sits in the page cache or the drive's cache goes to the medium first.
    if (::fsync(fd) != 0) {
        const int error = errno;
        qCWarning(lcPlatform, "ejectDisk: flushing %s failed: %s", node.constData(), std::strerror(error));
        return DiskOperationResult::Error;
    }
    // A failure here is only logged and the eject goes on, unlike a failed fsync, which ends it
    // with the disk still attached.
    if (::ioctl(fd, BLKFLSBUF, 0) != 0)
        qCDebug(lcPlatform, "ejectDisk: BLKFLSBUF on %s: %s", node.constData(), std::strerror(errno));

    // Both outcomes return from this branch, so a loop device never reaches the SCSI probe.
    if (isLoop) {
        // Still open elsewhere, the kernel detaches it on the last close.
        if (::ioctl(fd, LOOP_CLR_FD, 0) != 0) {
            const int error = errno;
            qCWarning(lcPlatform, "ejectDisk: detaching %s failed: %s", node.constData(), std::strerror(error));
            return resultFromErrno(error);
        }
        return DiskOperationResult::Success;
    }
    if (isScsiDevice(fd)) {
        static const unsigned char allowMediumRemoval[6] = {0x1e, 0, 0, 0, 0, 0};
        static const unsigned char stopAndEject[6] = {0x1b, 0, 0, 0, 0x02, 0};
        // Drives without a lock refuse this one; the eject below decides.
        sendScsiCommand(fd, allowMediumRemoval, sizeof allowMediumRemoval);
        // Sent after the unlock, because a drive whose medium is locked can refuse to eject it.
        const int error = sendScsiCommand(fd, stopAndEject, sizeof stopAndEject);
        if (error != 0) {
            qCWarning(lcPlatform, "ejectDisk: eject of %s failed: %s", node.constData(), std::strerror(error));
            return resultFromErrno(error);
        }
        return DiskOperationResult::Success;
    }
    // A card in a built-in reader, NVMe, virtio: nothing to eject. It is
    // unmounted and flushed, which is what makes it safe to remove.
    qCInfo(lcPlatform, "ejectDisk: %s has no eject mechanism; unmounted and flushed", node.constData());
    return DiskOperationResult::Success;
}

} // namespace

DirectDiskControl::DirectDiskControl(BlockDeviceRoots roots)
    : m_roots(std::move(roots))
{
}

std::optional<DiskOperationResult> DirectDiskControl::Unmount(const MountEntry &mount, const BlockDevice &device, DiskDeadline deadline)
{
    const QByteArray mountPoint = mount.mountPoint;
    // errno belongs to the thread that made the call, so it is read inside the lambda and returned
    // as its value.
    const std::optional<int> error = CallBeforeDeadline([mountPoint] {
        return ::umount2(mountPoint.constData(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
    }, deadline);
    if (!error)
        return std::nullopt;
    // Not a mount point any more: someone else took it off in the meantime.
    if (*error == EINVAL || *error == ENOENT)
        return DiskOperationResult::Success;
    if (*error != 0) {
        qCWarning(lcPlatform, "runDiskOperation: umount2 %s (%s) failed: errno=%d (%s)", mountPoint.constData(),
                  qPrintable(device.name), *error, std::strerror(*error));
    }
    // Zero maps to Success, so this return also serves the unmount that worked; EBUSY becomes Busy
    // and EPERM AccessDenied.
    return resultFromErrno(*error);
}

std::optional<DiskOperationResult> DirectDiskControl::Eject(const BlockDeviceTree &tree, DiskDeadline deadline)
{
    const QByteArray node = QFile::encodeName(m_roots.devRoot + QLatin1Char('/') + tree.disk.name);
    const DeviceNumber number = tree.disk.number;
    const bool isLoop = tree.isLoop;
    const std::optional<int> result = CallBeforeDeadline([node, number, isLoop] {
        // O_NONBLOCK keeps a drive without a medium from failing or delaying the open, and
        // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor and holding
        // the disk open.
        const int fd = ::open(node.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            qCWarning(lcPlatform, "ejectDisk: cannot open %s: %s", node.constData(), std::strerror(error));
            return int(resultFromErrno(error));
        }
        // The node must still be the disk the tree was built for.
        struct stat st {};
        // Stays the answer unless the opened descriptor is a block device with the expected
        // numbers, so a node that now leads to another disk is neither flushed nor ejected.
        DiskOperationResult outcome = DiskOperationResult::InvalidDrive;
        if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::major(st.st_rdev) == number.major && ::minor(st.st_rdev) == number.minor)
            outcome = ejectOpenDisk(fd, node, isLoop);
        else
            qCWarning(lcPlatform, "ejectDisk: %s is not the disk %u:%u", node.constData(), number.major, number.minor);
        ::close(fd);
        // Both returns of the lambda must have one type, so the result travels as an int and is
        // turned back after the wait.
        return int(outcome);
    }, deadline);
    if (!result)
        return std::nullopt;
    return DiskOperationResult(*result);
}

} // namespace olvn_obrel
