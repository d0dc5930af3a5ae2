/*
 * Moves byte ranges between memory and file descriptors, retrying after signals, and hides the
 * rules of direct I/O from callers. writeAllAt and readAt walk a request piece by piece: whole
 * units at aligned offsets and addresses go straight to the kernel, while the rest passes through
 * a scratch AlignedBuffer that lives for one call. A partial unit is written by patchSector, which
 * serializes all patches in the process on one mutex. Results come back as a TransferResult, whose
 * byte count covers what was moved before an error stopped the loop.
 */
#include "aligned_transfer.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace olvn_obrel {

namespace {

// Largest piece copied through the scratch buffer at a time.
constexpr size_t kBounceChunk = 1024 * 1024;
constexpr size_t kPageSize = 4096;
constexpr size_t kMinimumSector = 512;

bool isAligned(uint64_t value, size_t alignment)
{
    return value % alignment == 0;
}

bool isAligned(const void *pointer, size_t alignment)
{
    return reinterpret_cast<uintptr_t>(pointer) % alignment == 0;
}

// Repeats the call after short writes, advancing data and offset together. On return either bytes
// equals size or error is non-zero, and writeAllAt relies on that to leave its loop.
TransferResult pwriteAll(int fd, const uint8_t *data, size_t size, uint64_t offset)
{
    TransferResult result;
    while (result.bytes < size) {
        const ssize_t n = ::pwrite(fd, data + result.bytes, size - result.bytes,
                                   static_cast<off_t>(offset + result.bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result.error = n == 0 ? ENOSPC : errno;
            break;
        }
        result.bytes += static_cast<size_t>(n);
    }
    return result;
}

TransferResult preadOnce(int fd, uint8_t *buffer, size_t size, uint64_t offset)
{
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0)
            return {static_cast<size_t>(n), 0};
        if (errno != EINTR)
            return {0, errno};
    }
}

// Reads until `size` bytes or the end of data.
TransferResult preadFull(int fd, uint8_t *buffer, size_t size, uint64_t offset)
{
    TransferResult result;
    while (result.bytes < size) {
        const TransferResult piece = preadOnce(fd, buffer + result.bytes, size - result.bytes, offset + result.bytes);
        result.bytes += piece.bytes;
        if (piece.error != 0) {
            result.error = piece.error;
            break;
        }
        if (piece.bytes == 0)
            break;
    }
    return result;
}

// Replaces the buffer only when it is too small, losing its contents. An existing buffer's
// alignment is not checked, so one scratch must serve one alignment only.
bool ensureScratch(AlignedBuffer &scratch, size_t size, size_t alignment)
{
    if (scratch.size() >= size)
        return true;
    scratch = AlignedBuffer(size, std::max(alignment, kPageSize));
    return !scratch.isNull();
}

// Restores the length of a regular file after a patched sector was written past its end.
void trimRegularFile(int fd, uint64_t length)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0 && errno == EINTR) {
    }
}

// Two writes that end and begin inside the same sector both patch it; were their reads and
// writes to interleave, one would put back the sector as it was before the other. Patches are
// rare (a transfer's unaligned ends), so one lock for all of them costs nothing.
std::mutex sectorPatchMutex;

// Writes `size` bytes (less than one sector past `offset`'s sector start) by read-modify-write.
TransferResult patchSector(int fd, const uint8_t *data, size_t size, uint64_t offset, size_t alignment,
                           AlignedBuffer &scratch)
{
    if (!ensureScratch(scratch, alignment, alignment))
        return {0, ENOMEM};
    std::lock_guard lock(sectorPatchMutex);
    const size_t gap = static_cast<size_t>(offset % alignment);
    const uint64_t sectorStart = offset - gap;
    const TransferResult before = preadFull(fd, scratch.data(), alignment, sectorStart);
    if (before.error != 0)
        return {0, before.error};
    // Past the end of data the rest of the sector is filled with zeros, so no leftover scratch
    // bytes reach the file.
    if (before.bytes < alignment)
        std::memset(scratch.data() + before.bytes, 0, alignment - before.bytes);
    std::memcpy(scratch.data() + gap, data, size);
    const TransferResult written = pwriteAll(fd, scratch.data(), alignment, sectorStart);
    // A partly written sector counts as no bytes moved, though part of it may have changed on the
    // device.
    if (written.bytes < alignment)
        return {0, written.error};
    // A short read means the sector crosses the end of the file. With 512-byte sectors, a 600-byte
    // file and 100 bytes written at 600, 88 bytes are read from 512, the full sector makes the
    // file 1024 long, and the trim sets it to max(600, 700) = 700.
    if (before.bytes < alignment)
        trimRegularFile(fd, std::max<uint64_t>(sectorStart + before.bytes, offset + size));
    return {size, 0};
}

} // namespace

AlignedBuffer::AlignedBuffer(size_t size, size_t alignment)
{
    void *memory = nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size, hence the lower
    // limit. Asking for at least one byte keeps a zero-sized buffer from looking like a failed
    // one.
    if (::posix_memalign(&memory, std::max(alignment, sizeof(void *)), std::max<size_t>(size, 1)) == 0) {
        m_data = static_cast<uint8_t *>(memory);
        m_size = size;
    }
}

AlignedBuffer::AlignedBuffer(AlignedBuffer &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{
}

AlignedBuffer &AlignedBuffer::operator=(AlignedBuffer &&other) noexcept
{
    if (this != &other) {
        std::free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

AlignedBuffer::~AlignedBuffer()
{
    std::free(m_data);
}

TransferResult writeAll(int fd, const uint8_t *data, size_t size)
{
    TransferResult result;
    while (result.bytes < size) {
        const ssize_t n = ::write(fd, data + result.bytes, size - result.bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result.error = n == 0 ? ENOSPC : errno;
            break;
        }
        result.bytes += static_cast<size_t>(n);
    }
    return result;
}

TransferResult writeAllAt(int fd, const uint8_t *data, size_t size, uint64_t offset, size_t alignment)
{
    if (alignment <= 1)
        return pwriteAll(fd, data, size, offset);

    TransferResult result;
    AlignedBuffer scratch;
    // With alignment 512, offset 700 and 1500 bytes, the loop patches 324 bytes up to 1024, writes
    // 1024 bytes as two whole sectors, and patches the last 152 at 2048.
    while (result.bytes < size) {
        const uint64_t position = offset + result.bytes;
        const uint8_t *source = data + result.bytes;
        const size_t left = size - result.bytes;

        TransferResult piece;
        if (isAligned(position, alignment) && left >= alignment) {
            const size_t run = left - left % alignment;
            if (isAligned(source, alignment)) {
                piece = pwriteAll(fd, source, run, position);
            } else {
                // Rounds the 1 MiB limit down to whole units, so the position after each chunk
                // stays aligned. A unit larger than 1 MiB would round to 0, so at least one unit
                // is used.
                const size_t chunk = std::min(run, std::max(kBounceChunk - kBounceChunk % alignment, alignment));
                if (!ensureScratch(scratch, chunk, alignment)) {
                    result.error = ENOMEM;
                    break;
                }
                std::memcpy(scratch.data(), source, chunk);
                piece = pwriteAll(fd, scratch.data(), chunk, position);
            }
        } else {
            const size_t room = alignment - static_cast<size_t>(position % alignment);
            piece = patchSector(fd, source, std::min(left, room), position, alignment, scratch);
        }
        result.bytes += piece.bytes;
        if (piece.error != 0) {
            result.error = piece.error;
            break;
        }
    }
    return result;
}

TransferResult readSome(int fd, uint8_t *buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return {static_cast<size_t>(n), 0};
        if (errno != EINTR)
            return {0, errno};
    }
}

TransferResult readAt(int fd, uint8_t *buffer, size_t size, uint64_t offset, size_t alignment)
{
    if (alignment <= 1 || (isAligned(offset, alignment) && isAligned(uint64_t(size), alignment) && isAligned(buffer, alignment)))
        return preadOnce(fd, buffer, size, offset);

    TransferResult result;
    AlignedBuffer scratch;
    const size_t chunkLimit = std::max(kBounceChunk - kBounceChunk % alignment, alignment);
    while (result.bytes < size) {
        const uint64_t position = offset + result.bytes;
        uint8_t *target = buffer + result.bytes;
        const size_t left = size - result.bytes;
        const size_t gap = static_cast<size_t>(position % alignment);

        if (gap == 0 && left >= alignment && isAligned(target, alignment)) {
            const size_t run = left - left % alignment;
            const TransferResult piece = preadOnce(fd, target, run, position);
            result.bytes += piece.bytes;
            if (piece.error != 0)
                result.error = piece.error;
            // A read shorter than the run is taken as the end of data; going on would start from
            // an offset that may no longer be aligned.
            if (piece.error != 0 || piece.bytes < run)
                break;
            continue;
        }

        const size_t wanted = gap + left;
        // Widens the read to whole units on both sides. With alignment 512, offset 700 and 1000
        // bytes, gap is 188 and wanted is 1188, which rounds up to 1536; the read starts at 512
        // and the 1000 useful bytes follow the first 188.
        const size_t span = std::min(wanted + (alignment - wanted % alignment) % alignment, chunkLimit);
        if (!ensureScratch(scratch, span, alignment)) {
            result.error = ENOMEM;
            break;
        }
        const TransferResult piece = preadOnce(fd, scratch.data(), span, position - gap);
        if (piece.error != 0) {
            result.error = piece.error;
            break;
        }
        // Data that ends at or before the requested position leaves nothing to copy, and the
        // subtraction below would wrap around if fewer than gap bytes came.
        if (piece.bytes <= gap)
            break;
        const size_t useful = std::min(piece.bytes - gap, left);
        std::memcpy(target, scratch.data() + gap, useful);
        result.bytes += useful;
        if (piece.bytes < span)
            break;
    }
    return result;
}

// A failed fstat or ioctl also gives 512, and smaller reported sizes are raised to it, so the
// result is at least 512 and can be used as a divisor.
size_t directIOAlignment(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return kMinimumSector;
    if (S_ISBLK(st.st_mode)) {
        int sectorSize = 0;
        if (::ioctl(fd, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0)
            return std::max<size_t>(static_cast<size_t>(sectorSize), kMinimumSector);
        return kMinimumSector;
    }
    if (S_ISREG(st.st_mode) && st.st_blksize > 0)
        return std::max<size_t>(static_cast<size_t>(st.st_blksize), kMinimumSector);
    return kMinimumSector;
}

} // namespace olvn_obrel
