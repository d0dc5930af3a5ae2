/*
 * Runs a program synchronously through QProcess and folds every outcome into a CommandResult,
 * where an exitCode of -1 means that it did not start, timed out or crashed.
 */
#include "run_command.h"

#include <QProcess>

QString CommandResult::describe() const
{
    // The last two values go in with one arg() call, so a "%3" inside the program's output is not
    // taken for a placeholder.
    return QStringLiteral("exit %1: %2 %3").arg(exitCode).arg(QString::fromLocal8Bit(output), QString::fromLocal8Bit(errors));
}

CommandResult runCommand(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    CommandResult result;
    // timeoutMs applies to the start and to the run separately, so a call can take up to twice
    // that long.
    if (!process.waitForStarted(timeoutMs)) {
        result.errors = process.errorString().toLocal8Bit();
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait collects the killed process before `process` is destroyed. Output
        // gathered so far is dropped and exitCode stays -1.
        process.kill();
        process.waitForFinished();
        result.errors = "timed out";
        return result;
    }
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}
