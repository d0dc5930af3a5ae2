/*
 * Attaches a backing file to a free loop device and undoes it later, with losetup doing the work.
 * The constructor records the device only once deviceOfBackingFile() confirms it, and detach()
 * asks the same question again before letting go, so a node that meanwhile serves another file is
 * left alone. A failed constructor leaves an error text and an empty device path.
 */
#include "scratch_loop_device.h"

#include "run_command.h"

#include <QFile>
#include <QStandardPaths>

#include <unistd.h>

QString ScratchLoopDevice::deviceOfBackingFile(const QString &backingFile)
{
    const CommandResult listed = runCommand(QStringLiteral("losetup"), {QStringLiteral("-j"), backingFile});
    // Keeps the text before the first colon of the first line: "/dev/loop7: []: (/tmp/a.img)"
    // gives "/dev/loop7". No output gives an empty string.
    const QString line = QString::fromLocal8Bit(listed.output).section(QLatin1Char('\n'), 0, 0);
    return line.section(QLatin1Char(':'), 0, 0).trimmed();
}

QString ScratchLoopDevice::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to attach loop devices");
    if (!QFile::exists(QStringLiteral("/dev/loop-control")))
        return QStringLiteral("the kernel offers no loop devices (/dev/loop-control missing)");
    if (QStandardPaths::findExecutable(QStringLiteral("losetup")).isEmpty())
        return QStringLiteral("losetup is not installed");
    return {};
}

ScratchLoopDevice::ScratchLoopDevice(const QString &backingFile, qint64 size, const QStringList &losetupOptions)
    : m_backingFile(backingFile)
{
    QFile file(backingFile);
    // An existing file keeps its size, so `size` is ignored then, and detach() does not delete it.
    if (!file.exists()) {
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
            m_error = QStringLiteral("cannot create %1: %2").arg(backingFile, file.errorString());
            return;
        }
        file.close();
        m_createdFile = true;
    }
    const CommandResult attached = runCommand(QStringLiteral("losetup"),
                                              QStringList{QStringLiteral("-f"), QStringLiteral("--show")}
                                                  + losetupOptions + QStringList{backingFile});
    const QString shown = QString::fromLocal8Bit(attached.output).trimmed();
    if (!attached.succeeded() || shown.isEmpty() || deviceOfBackingFile(backingFile) != shown) {
        m_error = QStringLiteral("losetup failed: ") + attached.describe();
        return;
    }
    m_device = shown;
    // A device asked for as read-only must stay so.
    if (!losetupOptions.contains(QStringLiteral("-r")) && !losetupOptions.contains(QStringLiteral("--read-only")))
        clearLeftoverReadOnlyMark(m_device);
}

void ScratchLoopDevice::clearLeftoverReadOnlyMark(const QString &device)
{
    runCommand(QStringLiteral("blockdev"), {QStringLiteral("--setrw"), device});
}

ScratchLoopDevice::~ScratchLoopDevice()
{
    detach();
}

void ScratchLoopDevice::detach()
{
    // Only the device still attached to our own file is ours to detach.
    if (!m_device.isEmpty() && deviceOfBackingFile(m_backingFile) == m_device)
        runCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), m_device});
    // Cleared so that the destructor's call after an explicit detach() finds nothing left to do.
    m_device.clear();
    if (m_createdFile) {
        QFile::remove(m_backingFile);
        m_createdFile = false;
    }
}
