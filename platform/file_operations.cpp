/*
 * Holds the process-wide log callback and the base-class defaults that platforms share: the
 * fallback flag, the statistics of asynchronous writes and an error class of Unclassified unless
 * overridden. The statistics are read from atomics that completions update.
 */
#include "file_operations.h"

namespace olvn_obrel {

std::function<void(const std::string &)> g_logCallback;

bool FileOperations::IsInSyncFallbackMode() const
{
    return syncFallbackMode.load();
}

void FileOperations::GetAsyncIOStats(unsigned &elapsedMs, unsigned &completed, unsigned &minLatency,
                                     unsigned &maxLatency, unsigned &avgLatency) const
{
    const int32_t done = completedWrites.load();
    completed = static_cast<unsigned>(done);
    // Without completed writes all figures are zero, which also keeps the average below from
    // dividing by zero.
    if (done <= 0) {
        elapsedMs = completed = minLatency = maxLatency = avgLatency = 0;
        return;
    }
    const int64_t first = firstSubmitTime.load();
    const int64_t last = lastCompletionTime.load();
    // The times are in nanoseconds: 2000000 to 9500000 gives 7 ms, rounded down.
    elapsedMs = (first > 0 && first < last) ? static_cast<unsigned>((last - first) / 1000000) : 0;
    const int64_t minimum = minLatencyUs.load();
    minLatency = minimum < 0 ? 0 : static_cast<unsigned>(minimum);
    maxLatency = static_cast<unsigned>(maxLatencyUs.load());
    avgLatency = static_cast<unsigned>(totalLatencyUs.load() / done);
}

void FileOperations::ResetAsyncIOStats()
{
    // -1 marks that no latency was measured yet; GetAsyncIOStats reports it as 0.
    minLatencyUs = -1;
    maxLatencyUs = 0;
    totalLatencyUs = 0;
    completedWrites = 0;
    firstSubmitTime = 0;
    lastCompletionTime = 0;
}

WriteErrorClass FileOperations::ClassifyLastWriteError() const
{
    return WriteErrorClass::Unclassified;
}

} // namespace olvn_obrel
