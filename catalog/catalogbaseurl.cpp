/*
 * Works out the base URL of the catalogue, starting from the build's origin and letting an
 * environment variable replace it once the value passes the origin check.
 */
#include "catalogbaseurl.h"

#include "transportpolicy.h"

#include <QDebug>
#include <QUrl>

namespace tavix::catalog {

QString acceptedCatalogOrigin(const QString &value)
{
    const QUrl url(value.trimmed(), QUrl::StrictMode);
    if (!isSecureOrLoopback(url))
        return {};
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() || url.hasFragment()
        || !url.userInfo().isEmpty())
        return {};
    return url.adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded);
}

QString catalogBaseUrl()
{
    QString origin = QStringLiteral(TAVIX_CATALOG_ORIGIN);
    if (qEnvironmentVariableIsSet(kCatalogUrlVariable)) {
        const QString value = qEnvironmentVariable(kCatalogUrlVariable);
        const QString accepted = acceptedCatalogOrigin(value);
        if (accepted.isEmpty())
            qWarning() << "Ignoring" << kCatalogUrlVariable << value
                       << "(an https origin, or http on a loopback address, is required); using" << origin;
        else
            origin = accepted;
    }
    return origin + QStringLiteral("/api/v1");
}

} // namespace tavix::catalog
