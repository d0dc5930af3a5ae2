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

CommandResult runCommand(const QString &program, const QStringList &arguments, int timeoutMs = 60000);
