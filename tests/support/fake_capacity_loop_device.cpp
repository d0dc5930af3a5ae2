/*
 * Builds a loop device whose reported size is larger than the storage behind it, in one of two
 * ways chosen at construction. For failing writes, a memory file is attached at the claimed size,
 * then shrunk and sealed; for forgotten writes, a scratch loop device is laid over a file served
 * through FUSE. Both paths set m_device only as the last proof of success, so an empty path means
 * failure and m_error tells why. Teardown runs from the loop device down to its backing.
 */
#include "fake_capacity_loop_device.h"

#include "forgetful_fuse_file.h"
#include "run_command.h"
#include "scratch_loop_device.h"

#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Both variants need a loop device, so that reason comes first; only forgotten writes need FUSE as
// well.
QString FakeCapacityLoopDevice::unavailableReason(PastCapacity past)
{
    if (QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        return reason;
    return past == PastCapacity::WritesForgotten ? ForgetfulFuseFile::unavailableReason() : QString();
}

FakeCapacityLoopDevice::FakeCapacityLoopDevice(qint64 claimedSize, qint64 realSize, PastCapacity past)
{
    if (past == PastCapacity::WritesFail)
        attachFailingMemory(claimedSize, realSize);
    else
        attachForgetfulFile(claimedSize, realSize);
}

// The check asks losetup again because the device may have been detached meanwhile and its number
// reused for another file. It has to precede the close, since memoryPath() names the file by the
// open descriptor.
FakeCapacityLoopDevice::~FakeCapacityLoopDevice()
{
    // Only the device still attached to our own memory file is ours to detach.
    if (m_memory >= 0 && !m_device.isEmpty() && memoryDevice() == m_device)
        runCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), m_device});
    if (m_memory >= 0)
        ::close(m_memory);
    // The loop device goes before the file system that serves its file.
    m_forgetfulLoop.reset();
    m_forgetful.reset();
}

void FakeCapacityLoopDevice::attachFailingMemory(qint64 claimedSize, qint64 realSize)
{
    const QByteArray name = QStringLiteral("tavix-fake-capacity-%1").arg(QCoreApplication::applicationPid()).toUtf8();
    // Without MFD_ALLOW_SEALING the later F_ADD_SEALS would be refused.
    m_memory = ::memfd_create(name.constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m_memory < 0 || ::ftruncate(m_memory, claimedSize) != 0) {
        m_error = QStringLiteral("cannot make the backing memory file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    const CommandResult attached = runCommand(QStringLiteral("losetup"),
                                              {QStringLiteral("-f"), QStringLiteral("--show"), memoryPath()});
    const QString shown = QString::fromLocal8Bit(attached.output).trimmed();
    // The printed device is accepted only if a lookup by backing file finds the same one.
    if (!attached.succeeded() || shown.isEmpty() || memoryDevice() != shown) {
        m_error = QStringLiteral("losetup failed: ") + attached.describe();
        return;
    }
    // The loop device keeps the size it read at the attach; the file behind it shrinks
    // to the real capacity and may never grow again.
    if (::ftruncate(m_memory, realSize) != 0 || ::fcntl(m_memory, F_ADD_SEALS, F_SEAL_GROW) != 0) {
        // The message is built before losetup runs again, as that call could overwrite errno.
        m_error = QStringLiteral("cannot seal the backing memory file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        // m_device is still empty here, so the destructor would not detach this device.
        runCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), shown});
        return;
    }
    m_device = shown;
    ScratchLoopDevice::clearLeftoverReadOnlyMark(m_device);
}

void FakeCapacityLoopDevice::attachForgetfulFile(qint64 claimedSize, qint64 realSize)
{
    m_forgetful = std::make_unique<ForgetfulFuseFile>(claimedSize, realSize);
    if (!m_forgetful->isValid()) {
        m_error = m_forgetful->error();
        return;
    }
    m_forgetfulLoop = std::make_unique<ScratchLoopDevice>(m_forgetful->filePath(), claimedSize);
    if (!m_forgetfulLoop->isValid()) {
        m_error = m_forgetfulLoop->error();
        return;
    }
    m_device = m_forgetfulLoop->devicePath();
}

QByteArray FakeCapacityLoopDevice::contents(qint64 offset, qint64 length) const
{
    if (m_forgetful)
        return m_forgetful->contents(offset, length);
    QByteArray data(length, Qt::Uninitialized);
    const ssize_t read = ::pread(m_memory, data.data(), static_cast<size_t>(length), offset);
    // A read that crosses the real end comes back short, and a failed one gives an empty array;
    // the uninitialized tail must not reach the caller.
    data.truncate(read < 0 ? 0 : read);
    return data;
}

QString FakeCapacityLoopDevice::memoryPath() const
{
    // losetup runs in a process of its own: name the file through ours.
    return QStringLiteral("/proc/%1/fd/%2").arg(QCoreApplication::applicationPid()).arg(m_memory);
}

QString FakeCapacityLoopDevice::memoryDevice() const
{
    // A line such as "/dev/loop7: ..." is cut at the first colon to "/dev/loop7". No attached
    // device gives an empty string.
    const CommandResult listed = runCommand(QStringLiteral("losetup"), {QStringLiteral("-j"), memoryPath()});
    return QString::fromLocal8Bit(listed.output).section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(':'), 0, 0).trimmed();
}
