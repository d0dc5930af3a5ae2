#pragma once

#include <string>

namespace Drivelist {

// Cleans a disk's media name for display: control bytes become blanks,
// malformed UTF-8 becomes U+FFFD, and invisible or direction-changing
// characters are dropped, so that a name cannot hide or reorder what the user
// reads next to it.
std::string sanitizeForDisplay(const std::string &name);

} // namespace Drivelist
