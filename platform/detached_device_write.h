#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace olvn_obrel {

// A zeroing write at the end of a device that may outlive its caller. The
// returned operation works on its own duplicate of `handle` and owns its buffer,
// so a caller that stops waiting (time-out, cancel) can close and destroy the
// device object while the operation is still blocked in the kernel.
// The operation returns 0, or the FileError value of the step that failed:
// WriteError (2) for the write, FlushError (9) for the flush to the medium.
std::function<int()> makeDetachedZeroWrite(int handle, uint64_t offset, size_t length);

} // namespace olvn_obrel
