#pragma once

#include <QString>
#include <QStringList>

class QTranslator;

namespace tavix {

// The locale whose catalogue the process loads: the system locale, overridden
// by the last "--lang=<name>" or "--lang <name>" among the arguments after the
// program name (case-sensitive).
QString chooseTranslationTarget(const QStringList &arguments, const QString &systemLocale);

// Loads ":/i18n/tavixobrel_<target>" into the translator, logs the "[i18n]"
// diagnostics and returns whether the load succeeded.
bool loadTranslation(QTranslator &translator, const QString &target, const QString &systemLocale);

} // namespace tavix
