#include "installerfilename.h"

namespace tavix::catalog {

QString installerFileName(const QUrl &url)
{
    const QString name = url.fileName(QUrl::FullyDecoded);
    if (name.isEmpty() || name.contains(QLatin1Char('?')) || name.contains(QLatin1Char('/'))
        || name.contains(QChar(u'\0')) || name.startsWith(QLatin1Char('.')))
        return QString::fromLatin1(kFallbackInstallerName);
    return name;
}

} // namespace tavix::catalog
