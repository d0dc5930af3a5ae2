#pragma once

#include <QString>

class QTranslator;

namespace tavix {

// Loads ":/i18n/tavixobrel_<target>" into the translator, logs the "[i18n]"
// diagnostics and returns whether the load succeeded.
bool loadTranslation(QTranslator &translator, const QString &target, const QString &systemLocale);

} // namespace tavix
