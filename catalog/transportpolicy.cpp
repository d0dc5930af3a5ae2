/*
 * Judges a URL by its scheme and then its host, without a name lookup: a host name other than
 * localhost does not parse as an address, so plain HTTP to it is refused.
 */
#include "transportpolicy.h"

#include <QHostAddress>

namespace tavix::catalog {

bool isSecureOrLoopback(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace tavix::catalog
