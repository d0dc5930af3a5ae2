/*
 * Runs fsfreeze on the mount point, then leaves a detached shell behind that thaws it after a
 * delay; thaw(), which the destructor also calls, thaws first and then stops that shell.
 */
#include "frozen_file_system.h"

#include "run_command.h"

#include <QProcess>

#include <csignal>
#include <sys/types.h>

FrozenFileSystem::FrozenFileSystem(const QString &mountPoint, int safetySeconds)
    : m_mountPoint(mountPoint)
{
    const CommandResult frozen = runCommand(QStringLiteral("fsfreeze"), {QStringLiteral("-f"), mountPoint});
    if (!frozen.succeeded()) {
        m_error = QStringLiteral("fsfreeze failed: ") + frozen.describe();
        return;
    }
    m_frozen = true;
    QProcess safety;
    safety.setProgram(QStringLiteral("sh"));
    // The path arrives as $0, so it needs no quoting. Sleep runs in the background because a shell
    // delays a trap until a foreground command ends, while wait is interrupted at once; the trap
    // then exits before fsfreeze.
    safety.setArguments({QStringLiteral("-c"), QStringLiteral("sleep %1 & s=$!; trap 'kill $s; exit' TERM; wait $s; fsfreeze -u \"$0\"")
                                                          .arg(safetySeconds), mountPoint});
    // Holding on to our output would keep whoever reads it waiting for the helper.
    safety.setStandardInputFile(QProcess::nullDevice());
    safety.setStandardOutputFile(QProcess::nullDevice());
    safety.setStandardErrorFile(QProcess::nullDevice());
    safety.startDetached(&m_safetyPid);
}

FrozenFileSystem::~FrozenFileSystem()
{
    thaw();
}

void FrozenFileSystem::thaw()
{
    if (!m_frozen)
        return;
    runCommand(QStringLiteral("fsfreeze"), {QStringLiteral("-u"), m_mountPoint});
    m_frozen = false;
    if (m_safetyPid > 0)
        ::kill(static_cast<pid_t>(m_safetyPid), SIGTERM);
    m_safetyPid = 0;
}
