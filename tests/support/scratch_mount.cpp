#include "scratch_mount.h"

#include "run_command.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

ScratchMount::ScratchMount(const QString &source, const QString &type, const QString &options)
    : m_point(QDir::tempPath() + QStringLiteral("/tavix-mount-XXXXXX"))
{
    if (!m_point.isValid()) {
        m_error = QStringLiteral("cannot create a mount point");
        return;
    }
    QStringList arguments{QStringLiteral("-t"), type};
    if (!options.isEmpty())
        arguments << QStringLiteral("-o") << options;
    arguments << source << m_point.path();
    const CommandResult mounted = runCommand(QStringLiteral("mount"), arguments);
    if (!mounted.succeeded()) {
        m_error = QStringLiteral("mount failed: ") + mounted.describe();
        return;
    }
    m_mounted = true;
}

ScratchMount::~ScratchMount()
{
    if (!m_mounted)
        return;
    // A file closed a moment ago may still be busy for a while on a loaded machine.
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (runCommand(QStringLiteral("umount"), {m_point.path()}).succeeded())
            return;
        QThread::msleep(100);
    }
    // Still busy: detach it from the tree, so the mount point can go; the kernel
    // releases the file system once its last user closes it.
    runCommand(QStringLiteral("umount"), {QStringLiteral("-l"), m_point.path()});
}
