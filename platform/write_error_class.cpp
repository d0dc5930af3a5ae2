/*
 * Groups the errno of a failed write or open into a broader class; a value not listed, 0 included,
 * gives Unclassified.
 */
#include "write_error_class.h"

#include <cerrno>

namespace olvn_obrel {

WriteErrorClass classifyWriteErrno(int error)
{
    switch (error) {
    case EROFS:
    case EPERM: // a block device attached read-only refuses writes with EPERM
        return WriteErrorClass::WriteProtected;
    case EACCES:
        return WriteErrorClass::AccessDenied;
    case ENOSPC:
    // EFBIG reports a size limit, which like ENOSPC leaves no room for more data.
    case EFBIG:
        return WriteErrorClass::DiskFull;
    case EINVAL:
        return WriteErrorClass::InvalidParameter;
    case EIO:
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return WriteErrorClass::DeviceIOError;
    case EMEDIUMTYPE:
        return WriteErrorClass::MediaError;
    default:
        return WriteErrorClass::Unclassified;
    }
}

} // namespace olvn_obrel
