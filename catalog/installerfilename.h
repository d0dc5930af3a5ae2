#pragma once

#include <QString>
#include <QUrl>

namespace tavix::catalog {

// Used when the URL offers no usable name: the Linux build's installer is a Debian package.
inline constexpr auto kFallbackInstallerName = "TavixObrel-latest.deb";

// The name under which the installer at `url` is saved: the last segment of the URL's
// path, fully percent-decoded. The fallback name is used when that is empty or holds
// anything that could make it more than a plain name in our own directory: a "?", a
// separator, a NUL, or a leading dot (which covers "." and "..", and hidden files).
QString installerFileName(const QUrl &url);

} // namespace tavix::catalog
