#include "detached_device_write.h"

#include "aligned_transfer.h"
#include "file_operations.h"

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace olvn_obrel {

std::function<int()> makeDetachedZeroWrite(int handle, uint64_t offset, size_t length)
{
    const int fd = handle >= 0 ? fcntl(handle, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
        return [] { return static_cast<int>(FileError::WriteError); };
    // Shared so that copies of the operation close the duplicate exactly once.
    auto owned = std::shared_ptr<int>(new int(fd), [](int *p) {
        ::close(*p);
        delete p;
    });
    return [owned, offset, length]() -> int {
        const int fd = *owned;
        const size_t alignment = directIOAlignment(fd);
        AlignedBuffer zeroes(length, alignment < 4096 ? 4096 : alignment);
        if (zeroes.isNull())
            return static_cast<int>(FileError::WriteError);
        std::memset(zeroes.data(), 0, zeroes.size());
        if (writeAllAt(fd, zeroes.data(), length, offset, alignment).bytes != length)
            return static_cast<int>(FileError::WriteError);
        // Flush and sync are one and the same call on this system.
        if (::fsync(fd) != 0)
            return static_cast<int>(FileError::FlushError);
        return 0;
    };
}

} // namespace olvn_obrel
