#pragma once

#include <QHash>
#include <QList>
#include <QString>

// The messages of a Qt translation source (.ts) file, as far as the catalogue
// tests need them.
struct TsMessage {
    QString context;
    QString source;
    QString translation;
    QString translationType; // "unfinished", "obsolete", "vanished" or empty
    QString translatorComment;
    QStringList locations; // absolute paths of the files lupdate found it in
};

struct TsFile {
    QString language;
    QList<TsMessage> messages;
    QString error;

    static TsFile read(const QString &path);

    // context + '\x1f' + source: a message's key in a catalogue.
    static QString key(const QString &context, const QString &source);
    QHash<QString, TsMessage> byKey() const;
};
