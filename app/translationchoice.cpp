/*
 * Chooses the interface language from the command line or the system locale, then loads the
 * matching catalogue from the resources. The caller passes the chosen target on and installs the
 * translator only if the load succeeded.
 */
#include "translationchoice.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QTranslator>

namespace tavix {

QString chooseTranslationTarget(const QStringList &arguments, const QString &systemLocale)
{
    static const QString langPrefix = QStringLiteral("--lang=");
    static const QString langFlag = QStringLiteral("--lang");

    QString target = systemLocale;
    // Scanning goes on after a match, so "--lang=de --lang fr" gives "fr".
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument.startsWith(langPrefix)) {
            target = argument.mid(langPrefix.size());
        } else if (argument == langFlag && i + 1 < arguments.size()) {
            // The increment consumes the value, even one that looks like an option: "--lang
            // --lang=de" gives "--lang=de". A trailing "--lang" changes nothing.
            target = arguments.at(++i);
        }
    }
    return target;
}

bool loadTranslation(QTranslator &translator, const QString &target, const QString &systemLocale)
{
    const QString resource = QStringLiteral(":/i18n/tavixobrel_") + target;
    const bool loaded = translator.load(resource);

    qDebug() << "[i18n] system locale:" << systemLocale << "target:" << target
             << "resource:" << resource << "loaded:" << loaded;
    qDebug() << "[i18n] file exists?" << QFile::exists(resource + QStringLiteral(".qm"));

    // Walks the whole resource tree for the log only; the result is already fixed.
    QDirIterator it(QStringLiteral(":"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(QStringLiteral("tavixobrel"), Qt::CaseInsensitive))
            qDebug() << "[i18n] found resource:" << path;
    }
    return loaded;
}

} // namespace tavix
