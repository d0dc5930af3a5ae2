#include "detached_device_write.h"

#include "aligned_transfer.h"
#include "file_operations.h"

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace olvn_obrel {
namespace {

// Each 8-byte word carries its own device offset, so neither zeros, nor ones, nor data
// left from another place or an earlier check read back as the marker.
void fillMarker(uint8_t *data, size_t length, uint64_t offset)
{
    constexpr uint64_t kSalt = 0x7ab1c0de5eed0000ULL;
    for (size_t i = 0; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
        const uint64_t word = (offset + i) ^ kSalt;
        std::memcpy(data + i, &word, sizeof word);
    }
}

// Writes `data` at `offset` and syncs it to the medium; 0 or the failing step's FileError.
int writeAndSync(int fd, const AlignedBuffer &data, size_t length, uint64_t offset, size_t alignment)
{
    if (writeAllAt(fd, data.data(), length, offset, alignment).bytes != length)
        return static_cast<int>(FileError::WriteError);
    // Flush and sync are one and the same call on this system.
    if (::fsync(fd) != 0)
        return static_cast<int>(FileError::FlushError);
    return 0;
}

} // namespace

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
        const size_t bufferAlignment = alignment < 4096 ? 4096 : alignment;
        AlignedBuffer written(length, bufferAlignment);
        AlignedBuffer readBack(length, bufferAlignment);
        if (written.isNull() || readBack.isNull())
            return static_cast<int>(FileError::WriteError);

        fillMarker(written.data(), length, offset);
        if (const int failed = writeAndSync(fd, written, length, offset, alignment); failed != 0)
            return failed;
        // Without direct I/O the read would come from the page cache: drop the range first.
        ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
        if (readAt(fd, readBack.data(), length, offset, alignment).bytes != length
            || std::memcmp(readBack.data(), written.data(), length) != 0)
            return static_cast<int>(FileError::ReadError);

        std::memset(written.data(), 0, written.size());
        return writeAndSync(fd, written, length, offset, alignment);
    };
}

} // namespace olvn_obrel
