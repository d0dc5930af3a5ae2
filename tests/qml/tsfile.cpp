/*
 * Reads a translation source file in one pass into a flat list of messages, each carrying the name
 * of its context. Failures to open or parse are reported in the error field of the result, so
 * callers check that before using the messages.
 */
#include "tsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

TsFile TsFile::read(const QString &path)
{
    TsFile ts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ts.error = file.errorString();
        return ts;
    }
    // Relative locations count from the .ts file's folder: "../main.qml" in /w/i18n/a.ts becomes
    // /w/main.qml.
    const QDir base = QFileInfo(path).absoluteDir();
    QXmlStreamReader xml(&file);
    QString context;
    TsMessage message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            // A message is complete only at its end tag. The readElementText() calls below consume
            // the end tags of their own elements.
            if (xml.isEndElement() && xml.name() == QLatin1String("message"))
                ts.messages << message;
            continue;
        }
        const auto name = xml.name();
        if (name == QLatin1String("TS")) {
            ts.language = xml.attributes().value(QLatin1String("language")).toString();
        } else if (name == QLatin1String("name")) {
            // Stays in force for the messages that follow, until the next context names itself.
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            message = TsMessage();
            message.context = context;
        } else if (name == QLatin1String("source")) {
            message.source = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            message.translationType = xml.attributes().value(QLatin1String("type")).toString();
            // readElementText() raises an error on a child element, so a translation with plural
            // forms ends the loop and sets the error.
            message.translation = xml.readElementText();
        } else if (name == QLatin1String("translatorcomment")) {
            message.translatorComment = xml.readElementText();
        } else if (name == QLatin1String("location")) {
            const QString file = xml.attributes().value(QLatin1String("filename")).toString();
            if (!file.isEmpty())
                message.locations << QDir::cleanPath(base.absoluteFilePath(file));
        }
    }
    // Messages completed before the error remain in the list.
    if (xml.hasError())
        ts.error = xml.errorString();
    return ts;
}

QString TsFile::key(const QString &context, const QString &source)
{
    // The separator keeps "ab" + "c" apart from "a" + "bc".
    return context + QChar(0x1f) + source;
}

QHash<QString, TsMessage> TsFile::byKey() const
{
    QHash<QString, TsMessage> keyed;
    for (const TsMessage &message : messages)
        keyed.insert(key(message.context, message.source), message);
    return keyed;
}
