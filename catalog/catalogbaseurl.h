#pragma once

#include <QString>

namespace tavix::catalog {

// The environment variable that points the application (or a test) at another
// catalogue server origin, e.g. "http://127.0.0.1:8080".
inline constexpr auto kCatalogUrlVariable = "TAVIX_CATALOG_URL";

// The origin that a value of TAVIX_CATALOG_URL stands for, or an empty string when the
// value is not acceptable: it must be a bare origin (no path beyond "/", no query,
// fragment or user name), over HTTPS, or over HTTP to a loopback address.
QString acceptedCatalogOrigin(const QString &value);

// The base of every catalogue request: the origin, then "/api/v1". The origin is the
// build's default unless TAVIX_CATALOG_URL holds an acceptable one; a value that is set
// but refused is reported with a warning and the default is used.
QString catalogBaseUrl();

} // namespace tavix::catalog
