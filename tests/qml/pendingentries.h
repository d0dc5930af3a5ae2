#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Catalogue entries whose code is still to come, grouped by the step of the
// application that will bring them (pending-catalogue-entries.txt).
struct PendingStep {
    QString name;
    QStringList keys; // TsFile::key() of each entry
};

struct PendingEntries {
    QList<PendingStep> steps;
    QString error; // the first line that could not be read, with its number

    // Lines are "# comment", "[step]" or 'Context: "source"' with "\n" for a
    // line break, the form in which the catalogue test prints an entry.
    static PendingEntries read(const QString &path);
};
