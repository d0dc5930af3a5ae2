#pragma once

#include "async_io_timing.h"
#include "file_operations.h"
#include "serial_queue.h"
#include "unique_fd.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

namespace olvn_obrel {

// Raw device and file access on Linux: a privileged open of block devices (LinuxFile),
// O_DIRECT with transparent handling of unaligned transfers, and an asynchronous write queue
// on a serial queue of its own with a synchronous fallback.
class LinuxFileOperations : public FileOperations {
public:
    struct PendingAsyncWrite {
        uint64_t offset = 0;
        const uint8_t *data = nullptr;
        size_t size = 0;
        WriteCallback callback;
        int64_t submitTime = 0;
    };

    explicit LinuxFileOperations(AsyncIOTiming timing = {});
    ~LinuxFileOperations() override;

    LinuxFileOperations(const LinuxFileOperations &) = delete;
    LinuxFileOperations &operator=(const LinuxFileOperations &) = delete;

    FileError OpenDevice(const std::string &path) override;
    FileError CreateTestFile(const std::string &path, uint64_t size) override;
    FileError WriteAtOffset(uint64_t offset, const uint8_t *data, size_t size) override;
    FileError GetSize(uint64_t &size) override;
    FileError Close() override;
    bool IsOpen() const override;
    FileError WriteSequential(const uint8_t *data, size_t size) override;
    FileError ReadSequential(uint8_t *buffer, size_t size, size_t &bytesRead) override;

    bool SetAsyncQueueDepth(int depth) override;
    int GetAsyncQueueDepth() const override;
    bool IsAsyncIOSupported() const override;
    FileError AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback) override;
    int GetPendingWriteCount() const override;
    void PollAsyncCompletions() override;
    FileError WaitForPendingWrites() override;
    void CancelAsyncIO() override;
    FileError AttemptSyncFallback() override;
    std::vector<PendingWriteInfo> GetPendingWritesSorted() const override;
    void ReduceQueueDepthForRecovery(int depth) override;
    bool DrainAndSwitchToSync(int stallTimeoutSeconds) override;

    FileError Seek(uint64_t offset) override;
    uint64_t Tell() const override;
    FileError ForceSync() override;
    FileError Flush() override;
    void PrepareForSequentialRead(uint64_t offset, uint64_t length) override;
    int GetHandle() const override;
    int GetLastErrorCode() const override;
    WriteErrorClass ClassifyLastWriteError() const override;
    bool IsDirectIOEnabled() const override;
    FileError SetDirectIOEnabled(bool enable) override;
    DirectIOInfo GetDirectIOInfo() const override;

private:
    // A private duplicate of the open descriptor, with the alignment its transfers need
    // (1 while the descriptor goes through the page cache). Work done outside the calling
    // thread's current operation holds one, so closing `fd` never leaves a thread writing to
    // a number that another file may be given next.
    struct Borrowed {
        UniqueFd fd;
        size_t alignment = 1;
        explicit operator bool() const { return fd.isValid(); }
    };
    Borrowed borrowDescriptor() const;

    FileError openInternal(const std::string &path, int flags, mode_t mode);
    void adoptDescriptor(int descriptor, const std::string &path);
    // Sets or clears O_DIRECT; on failure returns false with the errno in `error`.
    bool setCacheBypass(bool enable, int &error);
    // Closes `fd` because the device stopped answering; borrowed duplicates stay valid.
    void closeUnresponsiveDescriptor();

    void runQueuedWrite(uint64_t writeId, const uint8_t *data, size_t size, uint64_t offset,
                        int64_t submitTime, const WriteCallback &callback);
    void recordLatency(int64_t submitTime);
    void latchAsyncError(FileError error, int systemError = 0);
    void waitUntilNoWritePending();
    void releaseAsyncMachinery();

    const AsyncIOTiming timing;

    std::atomic<int> fd{-1};
    std::string devicePath;
    std::atomic<int> lastErrorCode{0};
    std::atomic<bool> directIOEnabled{false};
    std::atomic<int> asyncQueueDepth{1};
    std::atomic<int> pendingWrites{0};
    std::atomic<bool> cancelled{false};
    std::atomic<int> asyncError{0};
    std::unique_ptr<SerialQueue> queue;
    // Bounds the writes in flight ("slots" is taken by Qt's keywords).
    std::unique_ptr<std::counting_semaphore<>> writeSlots;
    std::mutex completionMutex;
    std::condition_variable completionCond;
    std::atomic<uint64_t> currentOffset{0};
    uint64_t nextWriteId = 1;
    mutable std::mutex pendingMutex;
    std::map<uint64_t, PendingAsyncWrite> pendingByWriteId;

    // Guards changes of `fd` and `transferAlignment` against borrowers.
    mutable std::mutex descriptorMutex;
    // Alignment that transfers on the descriptor need: 1 without O_DIRECT.
    size_t transferAlignment = 1;
    // Queued writes moved the tracked position away from the descriptor's own position.
    std::atomic<bool> descriptorBehindQueue{false};
};

} // namespace olvn_obrel
