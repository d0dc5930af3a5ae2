/*
 * Stacks a backing file, a loop device, an ext4 file system and a mount, and can freeze the
 * result. Each layer needs the one before it, so the constructor stops at the first failure with
 * that layer's message. As m_mount is then unset or invalid, isValid() is false. Teardown runs in
 * the opposite order.
 */
#include "stallable_disk.h"

#include "run_command.h"

#include <QStandardPaths>

QString StallableDisk::unavailableReason()
{
    // Reports the first obstacle only: the needs of the loop device come first, then the two tools
    // this class adds.
    if (QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        return reason;
    for (const char *tool : {"mkfs.ext4", "fsfreeze"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
    }
    return {};
}

StallableDisk::StallableDisk(qint64 size)
{
    if (!m_backingDir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary directory");
        return;
    }
    m_loop = std::make_unique<ScratchLoopDevice>(m_backingDir.filePath(QStringLiteral("stallable-disk.img")), size);
    if (!m_loop->isValid()) {
        m_error = m_loop->error();
        return;
    }
    const CommandResult made = runCommand(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), m_loop->devicePath()});
    if (!made.succeeded()) {
        m_error = QStringLiteral("mkfs.ext4 failed: ") + made.describe();
        return;
    }
    m_mount = std::make_unique<ScratchMount>(m_loop->devicePath(), QStringLiteral("ext4"));
    if (!m_mount->isValid())
        m_error = m_mount->error();
}

StallableDisk::~StallableDisk()
{
    // Unmounting has to write data back, which a frozen file system holds up, so thawing comes
    // first. The loop device goes last because the mount sits on it.
    thaw();
    m_mount.reset();
    m_loop.reset();
}

bool StallableDisk::freeze()
{
    // Needs a disk that is mounted, since mountPoint() goes through m_mount. If freezing fails,
    // the reason is copied to m_error before the object holding it is dropped.
    m_frozen = std::make_unique<FrozenFileSystem>(mountPoint());
    if (!m_frozen->isFrozen()) {
        m_error = m_frozen->error();
        m_frozen.reset();
        return false;
    }
    return true;
}

void StallableDisk::thaw()
{
    // The freeze lasts as long as this object; without one the call does nothing.
    m_frozen.reset();
}
