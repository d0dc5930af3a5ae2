/*
 * Reads the list line by line into steps, where a "[name]" line opens a step and the entries after
 * it add their keys to the latest one, until the file ends or a line does not fit.
 */
#include "pendingentries.h"

#include "tsfile.h"

#include <QFile>
#include <QRegularExpression>

PendingEntries PendingEntries::read(const QString &path)
{
    PendingEntries pending;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        pending.error = path + QStringLiteral(": ") + file.errorString();
        return pending;
    }
    static const QRegularExpression entry(QStringLiteral("^(\\w+): \"(.*)\"$"));
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // An empty "[]" is no heading and falls through to the error below.
        if (line.size() > 2 && line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            pending.steps.append({line.mid(1, line.size() - 2), {}});
            continue;
        }
        const QRegularExpressionMatch match = entry.match(line);
        if (!match.hasMatch() || pending.steps.isEmpty()) {
            // Steps read so far stay in the result, so a caller has to look at error first.
            pending.error = QStringLiteral("%1:%2: not an entry of a step: %3").arg(path).arg(number).arg(line);
            return pending;
        }
        QString source = match.captured(2);
        source.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        pending.steps.last().keys << TsFile::key(match.captured(1), source);
    }
    return pending;
}
