/*
 * Looks up a translation in the Qt resources; the logging after the load leaves the result
 * unchanged.
 */
#include "translationchoice.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QTranslator>

namespace tavix {

bool loadTranslation(QTranslator &translator, const QString &target, const QString &systemLocale)
{
    const QString resource = QStringLiteral(":/i18n/tavixobrel_") + target;
    // load() tries the name with ".qm" appended, then shorter names: "pt_BR" can fall back to
    // "pt", so true doesn't prove an exact match.
    const bool loaded = translator.load(resource);

    qDebug() << "[i18n] system locale:" << systemLocale << "target:" << target
             << "resource:" << resource << "loaded:" << loaded;
    qDebug() << "[i18n] file exists?" << QFile::exists(resource + QStringLiteral(".qm"));

    // Walks the entire resource tree on each call, hence the name filter.
    QDirIterator it(QStringLiteral(":"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(QStringLiteral("tavixobrel"), Qt::CaseInsensitive))
            qDebug() << "[i18n] found resource:" << path;
    }
    return loaded;
}

} // namespace tavix
