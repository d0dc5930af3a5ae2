#include "installerfilename.h"

namespace tavix::catalog {

QString installerFileName(const QUrl &url)
{
    // The segment is cut from the encoded path first, so an encoded "/" stays inside it
    // (and refuses it) instead of splitting off a harmless-looking tail.
    const QString encodedPath = url.path(QUrl::FullyEncoded);
    const QString name = QUrl::fromPercentEncoding(encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1).toLatin1());
    if (name.isEmpty() || name.contains(QLatin1Char('?')) || name.contains(QLatin1Char('/'))
        || name.contains(QChar(u'\0')) || name.startsWith(QLatin1Char('.')))
        return QString::fromLatin1(kFallbackInstallerName);
    return name;
}

} // namespace tavix::catalog
