/*
 * Bounds the wait for a blocking call by running it on a worker thread that shares a
 * reference-counted outcome with the waiter, so a late result still has somewhere to go.
 */
#include "deadlinecall.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace olvn_obrel {

std::optional<int> CallBeforeDeadline(std::function<int()> call, DiskDeadline deadline)
{
    if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;

    struct Outcome {
        std::mutex mutex;
        std::condition_variable finished;
        std::optional<int> value;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread worker([outcome, call = std::move(call)] {
        const int value = call();
        std::lock_guard lock(outcome->mutex);
        outcome->value = value;
        outcome->finished.notify_all();
    });

    std::unique_lock lock(outcome->mutex);
    if (outcome->finished.wait_until(lock, deadline, [&] { return outcome->value.has_value(); })) {
        const int value = *outcome->value;
        lock.unlock();
        worker.join();
        return value;
    }
    // Destroying a thread that is still joinable would end the program, so the late worker is let
    // go.
    worker.detach();
    return std::nullopt;
}

} // namespace olvn_obrel
