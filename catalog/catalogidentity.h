#pragma once

#include <QByteArray>
#include <QString>

namespace tavix::catalog {

// The identity the catalogue client and the update downloader send and compare with.
// Kept here rather than taken from the start-up code so that this library stands alone;
// the version comes from the build, the same value the application publishes.
inline constexpr auto kClientName = "Tavix Obrel";
inline constexpr auto kClientVersion = TAVIX_APP_VERSION;

// "Tavix Obrel/1.2.0"
inline QByteArray userAgent()
{
    return QByteArray(kClientName) + '/' + QByteArray(kClientVersion);
}

inline QString clientVersion()
{
    return QString::fromLatin1(kClientVersion);
}

} // namespace tavix::catalog
