#include "fake_capacity_loop_device.h"

#include "run_command.h"

#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

FakeCapacityLoopDevice::FakeCapacityLoopDevice(qint64 claimedSize, qint64 realSize)
{
    const QByteArray name = QStringLiteral("tavix-fake-capacity-%1").arg(QCoreApplication::applicationPid()).toUtf8();
    m_memory = ::memfd_create(name.constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m_memory < 0 || ::ftruncate(m_memory, claimedSize) != 0) {
        m_error = QStringLiteral("cannot make the backing memory file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    const CommandResult attached = runCommand(QStringLiteral("losetup"),
                                              {QStringLiteral("-f"), QStringLiteral("--show"), backingPath()});
    const QString shown = QString::fromLocal8Bit(attached.output).trimmed();
    if (!attached.succeeded() || shown.isEmpty() || attachedDevice() != shown) {
        m_error = QStringLiteral("losetup failed: ") + attached.describe();
        return;
    }
    m_device = shown;
    // The loop device keeps the size it read at the attach; the file behind it shrinks
    // to the real capacity and may never grow again.
    if (::ftruncate(m_memory, realSize) != 0 || ::fcntl(m_memory, F_ADD_SEALS, F_SEAL_GROW) != 0)
        m_error = QStringLiteral("cannot seal the backing memory file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (!m_error.isEmpty()) {
        runCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), m_device});
        m_device.clear();
    }
}

FakeCapacityLoopDevice::~FakeCapacityLoopDevice()
{
    // Only the device still attached to our own memory file is ours to detach.
    if (!m_device.isEmpty() && attachedDevice() == m_device)
        runCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), m_device});
    if (m_memory >= 0)
        ::close(m_memory);
}

QByteArray FakeCapacityLoopDevice::contents(qint64 offset, qint64 length) const
{
    QByteArray data(length, Qt::Uninitialized);
    const ssize_t read = ::pread(m_memory, data.data(), static_cast<size_t>(length), offset);
    data.truncate(read < 0 ? 0 : read);
    return data;
}

QString FakeCapacityLoopDevice::backingPath() const
{
    // losetup runs in a process of its own: name the file through ours.
    return QStringLiteral("/proc/%1/fd/%2").arg(QCoreApplication::applicationPid()).arg(m_memory);
}

QString FakeCapacityLoopDevice::attachedDevice() const
{
    const CommandResult listed = runCommand(QStringLiteral("losetup"), {QStringLiteral("-j"), backingPath()});
    return QString::fromLocal8Bit(listed.output).section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(':'), 0, 0).trimmed();
}
