#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs a program to its end and returns what it printed.
struct CommandResult {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
    bool succeeded() const { return exitCode == 0; }
    QString describe() const;
};

// The limit is generous: on a loaded machine a compressor or mkfs may take minutes, and a
// command that truly hangs is still ended by the test's own time-out.
CommandResult runCommand(const QString &program, const QStringList &arguments, int timeoutMs = 600000);
