#pragma once

#include <chrono>
#include <cstdint>

namespace olvn_obrel {

// The time limits of the asynchronous write queue. The defaults are the product's values;
// tests shrink them so the watchdog and timeout paths run in seconds.
struct AsyncIOTiming {
    // A submission waits for a free queue unit in slices of this length.
    std::chrono::milliseconds slotWaitSlice{100};
    // A submission that has seen no write complete for this long fails with Timeout.
    std::chrono::milliseconds submissionStallLimit{30000};
    // WaitForPendingWrites waits for completions in slices of this length ...
    std::chrono::milliseconds drainWaitSlice{500};
    // ... reports progress after each such amount of full slices ...
    std::chrono::milliseconds drainProgressInterval{30000};
    // ... and hands the queue to the synchronous fallback after this amount.
    std::chrono::milliseconds drainEmergencyLimit{300000};
    // Pause between refusing new submissions and taking the queued writes over.
    std::chrono::milliseconds fallbackPause{100};
    // Time limits of one replayed write and of the fallback's final flush.
    int64_t replayWriteTimeoutSeconds = 30;
    int64_t replayFlushTimeoutSeconds = 60;
    // Poll interval of the timed calls and of DrainAndSwitchToSync.
    std::chrono::milliseconds pollInterval{100};
};

} // namespace olvn_obrel
