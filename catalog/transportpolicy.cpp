/*
 * Judges an address by its scheme and host text alone, looking up no name and keeping no state. A
 * redirect is judged by applying that same test to its target first and comparing the two schemes
 * after.
 */
#include "transportpolicy.h"

#include <QHostAddress>

namespace tavix::catalog {

namespace {

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

} // namespace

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
    // A host name other than localhost does not parse as an IP address, so it is refused.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

Hop checkHop(const QUrl &from, const QUrl &to)
{
    if (!isSecureOrLoopback(to))
        return Hop::Refused;
    if (isHttps(from) && !isHttps(to))
        return Hop::Downgrade;
    return Hop::Allowed;
}

QString addressForMessage(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace tavix::catalog
