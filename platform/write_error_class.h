#pragma once

#include "file_operations.h"

namespace olvn_obrel {

// What an errno of a failed device write or open says about the medium, so the
// user reads "write-protected" or "full" instead of a general write error.
WriteErrorClass classifyWriteErrno(int error);

} // namespace olvn_obrel
