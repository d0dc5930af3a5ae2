#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace olvn_obrel {

struct TimeoutConfig {
    int64_t timeoutSeconds = 30;
    std::function<void()> onTimeout;          // may be empty
    std::atomic<bool> *cancelFlag = nullptr;  // may be null
    int64_t pollIntervalMs = 100;
};

enum class TimeoutResult : int {
    Completed = 0,
    TimedOut = 1,
    Cancelled = 2,
};

// Runs `op` on a thread of its own and waits for it at most `timeoutSeconds`, looking at the
// cancel flag every `pollIntervalMs`. On TimedOut and Cancelled the thread is left running;
// it owns, together with the caller, a shared state holding `op` and all it captured, so
// whatever `op` needs must be captured by value (or by shared ownership).
// An exception thrown by `op` reaches the caller when the call completed in time.
template<class F>
TimeoutResult runWithTimeout(F &&op, const TimeoutConfig &config)
{
    struct State {
        explicit State(F &&f)
            : op(std::forward<F>(f))
        {
        }
        std::decay_t<F> op;
        std::promise<void> finished;
    };
    auto state = std::make_shared<State>(std::forward<F>(op));
    std::future<void> finished = state->finished.get_future();
    std::thread worker([state] {
        try {
            state->op();
            state->finished.set_value();
        } catch (...) {
            state->finished.set_exception(std::current_exception());
        }
    });

    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(config.timeoutSeconds);
    const auto poll = std::chrono::milliseconds(std::max<int64_t>(config.pollIntervalMs, 1));
    for (;;) {
        if (config.cancelFlag && config.cancelFlag->load()) {
            worker.detach();
            return TimeoutResult::Cancelled;
        }
        if (finished.wait_for(poll) == std::future_status::ready) {
            worker.join();
            finished.get(); // rethrows what `op` threw
            return TimeoutResult::Completed;
        }
        if (std::chrono::steady_clock::now() - start >= limit)
            break;
    }
    if (config.onTimeout)
        config.onTimeout();
    worker.detach();
    return TimeoutResult::TimedOut;
}

// As above, and stores what `op` returns in `result`, which is written only on Completed.
template<class F, class R>
TimeoutResult runWithTimeout(F &&op, R &result, const TimeoutConfig &config)
{
    auto slot = std::make_shared<std::optional<R>>();
    const TimeoutResult outcome = runWithTimeout(
        [op = std::forward<F>(op), slot]() mutable { slot->emplace(op()); }, config);
    if (outcome == TimeoutResult::Completed)
        result = std::move(**slot);
    return outcome;
}

} // namespace olvn_obrel
