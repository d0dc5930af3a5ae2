#pragma once

#include <cstddef>
#include <cstdint>

namespace olvn_obrel {

// A heap buffer whose start is aligned for direct I/O. Empty when the allocation failed.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    AlignedBuffer(size_t size, size_t alignment);
    AlignedBuffer(AlignedBuffer &&other) noexcept;
    AlignedBuffer &operator=(AlignedBuffer &&other) noexcept;
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    ~AlignedBuffer();

    uint8_t *data() const { return m_data; }
    size_t size() const { return m_size; }
    bool isNull() const { return m_data == nullptr; }

private:
    uint8_t *m_data = nullptr;
    size_t m_size = 0;
};

// What a transfer moved and, when it stopped short, why: `error` is the errno of the call
// that failed (ENOSPC for a write that made no progress), 0 when nothing failed.
struct TransferResult {
    size_t bytes = 0;
    int error = 0;
};

// Every transfer below repeats calls interrupted by a signal (EINTR).

// Writes all bytes at the descriptor's position.
TransferResult writeAll(int fd, const uint8_t *data, size_t size);

// Writes all bytes at `offset`. An `alignment` above 1 is the unit a direct (O_DIRECT)
// descriptor needs for offsets, lengths and buffer addresses; pieces that do not meet it go
// through an aligned scratch buffer, and a partial sector is read, patched and written back,
// so its neighbouring bytes keep their contents (also when two threads patch the same sector
// for adjacent writes). A patched sector that reaches past the end
// of a regular file is trimmed back, so the file does not grow beyond the written bytes.
TransferResult writeAllAt(int fd, const uint8_t *data, size_t size, uint64_t offset, size_t alignment);

// One read of up to `size` bytes at the descriptor's position (0 bytes at the end of data).
TransferResult readSome(int fd, uint8_t *buffer, size_t size);

// Reads up to `size` bytes at `offset`, fewer only at the end of data; `alignment` as above.
TransferResult readAt(int fd, uint8_t *buffer, size_t size, uint64_t offset, size_t alignment);

// The unit that direct I/O on `fd` needs: the logical sector size of a block device, the
// preferred I/O size of a regular file, 512 for anything else.
size_t directIOAlignment(int fd);

} // namespace olvn_obrel
