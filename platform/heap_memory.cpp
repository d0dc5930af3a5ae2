#include "heap_memory.h"

#include <malloc.h>

namespace olvn_obrel {

namespace {
// Below the smallest ring slot, above everything that is allocated per chunk.
constexpr int LargeBlockBytes = 1024 * 1024;
} // namespace

void returnLargeBlocksToSystem()
{
    mallopt(M_MMAP_THRESHOLD, LargeBlockBytes);
}

void releaseFreeHeapMemory()
{
    malloc_trim(0);
}

} // namespace olvn_obrel
