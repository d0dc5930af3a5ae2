#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace olvn_obrel {

using DiskDeadline = std::chrono::steady_clock::time_point;

// Runs a blocking system call on a thread of its own and waits for it until the
// deadline. No value when it has not returned by then; it then goes on running
// detached, so the call must own (capture by value) everything it touches.
std::optional<int> CallBeforeDeadline(std::function<int()> call, DiskDeadline deadline);

} // namespace olvn_obrel
