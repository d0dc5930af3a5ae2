#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace olvn_obrel {

// The zeroing write at the end of a device, proven by a read-back, that may outlive
// its caller. It first writes a marker that no medium holds by itself, syncs it,
// and reads it back from the medium (not from the page cache): a card that claims
// more capacity than it has may accept writes at its end and keep nothing, and this
// tells it apart before the image is written. Then the range is zeroed and synced.
// The returned operation works on its own duplicate of `handle` and owns its buffers,
// so a caller that stops waiting (time-out, cancel) can close and destroy the device
// object while the operation is still blocked in the kernel.
// The operation returns 0, or the FileError value of the step that failed:
// WriteError (2) for a write, FlushError (9) for a flush to the medium, ReadError (3)
// for a read-back that failed or did not return the marker.
std::function<int()> makeDetachedZeroWrite(int handle, uint64_t offset, size_t length);

} // namespace olvn_obrel
