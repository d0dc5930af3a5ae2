#pragma once

namespace olvn_obrel {

// Large blocks (ring slots, decoder buffers, copies of blocks) come from and go
// back to the system at once instead of staying in the allocator's free lists.
// The allocator would otherwise raise its threshold for that after the first
// large free and keep what a write freed for the rest of the process. Called
// once at start-up, before other threads run.
void returnLargeBlocksToSystem();

// Gives what the allocator holds free back to the system; after a write.
void releaseFreeHeapMemory();

} // namespace olvn_obrel
