#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace olvn_obrel {

// Result of every device operation. The numeric values are stable: the
// pipeline's message table and the logs refer to them.
enum class FileError : int {
    Success = 0,
    OpenError = 1,
    WriteError = 2,
    ReadError = 3,
    SeekError = 4,
    SizeError = 5,
    CloseError = 6,
    LockError = 7,
    SyncError = 8,
    FlushError = 9,
    Cancelled = 10,
    Timeout = 11,
};

enum class WriteErrorClass : int {
    Unclassified = 0,
    AccessDenied = 1,
    ControlledFolderAccess = 2,
    DiskFull = 3,
    WriteProtected = 4,
    MediaError = 5,
    InvalidParameter = 6,
    DeviceIOError = 7,
};

struct DirectIOInfo {
    bool attempted = false;
    bool succeeded = false;
    bool currentlyEnabled = false;
    int errorCode = 0;
    std::string errorMessage;
};

// Process-wide sink for the device layer's detailed log lines; empty by default.
extern std::function<void(const std::string &)> g_logCallback;

// The device I/O interface the pipeline and the customisation components use.
// Everything except the four base-class operations is implemented per platform.
class FileOperations {
public:
    using WriteCallback = std::function<void(FileError, size_t)>;

    struct PendingWriteInfo {
        uint64_t offset = 0;
        const uint8_t *data = nullptr;
        size_t size = 0;
        WriteCallback callback;
    };

    virtual ~FileOperations() = default;

    virtual FileError OpenDevice(const std::string &path) = 0;
    virtual FileError CreateTestFile(const std::string &path, uint64_t size) = 0;
    virtual FileError WriteAtOffset(uint64_t offset, const uint8_t *data, size_t size) = 0;
    virtual FileError GetSize(uint64_t &size) = 0;
    virtual FileError Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual FileError WriteSequential(const uint8_t *data, size_t size) = 0;
    virtual FileError ReadSequential(uint8_t *buffer, size_t size, size_t &bytesRead) = 0;

    virtual bool SetAsyncQueueDepth(int depth) = 0;
    virtual int GetAsyncQueueDepth() const = 0;
    virtual bool IsAsyncIOSupported() const = 0;
    // Submits a write at the tracked position. The callback runs exactly once, also when the
    // submission is refused; `data` must stay valid and unchanged until it has run.
    virtual FileError AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback) = 0;
    virtual int GetPendingWriteCount() const = 0;
    virtual void PollAsyncCompletions() = 0;
    virtual FileError WaitForPendingWrites() = 0;
    virtual void CancelAsyncIO() = 0;
    virtual FileError AttemptSyncFallback() = 0;
    virtual std::vector<PendingWriteInfo> GetPendingWritesSorted() const = 0;
    virtual bool IsInSyncFallbackMode() const;
    virtual void ReduceQueueDepthForRecovery(int depth) = 0;
    virtual bool DrainAndSwitchToSync(int stallTimeoutSeconds) = 0;
    virtual void GetAsyncIOStats(unsigned &elapsedMs, unsigned &completed, unsigned &minLatencyUs,
                                 unsigned &maxLatencyUs, unsigned &avgLatencyUs) const;
    virtual void ResetAsyncIOStats();

    virtual FileError Seek(uint64_t offset) = 0;
    virtual uint64_t Tell() const = 0;
    virtual FileError ForceSync() = 0;
    virtual FileError Flush() = 0;
    virtual void PrepareForSequentialRead(uint64_t offset, uint64_t length) = 0;
    virtual int GetHandle() const = 0;
    virtual int GetLastErrorCode() const = 0;
    virtual WriteErrorClass ClassifyLastWriteError() const;
    virtual bool IsDirectIOEnabled() const = 0;
    virtual FileError SetDirectIOEnabled(bool enable) = 0;
    virtual DirectIOInfo GetDirectIOInfo() const = 0;

protected:
    // Statistics of asynchronous writes, updated from the completion thread.
    std::atomic<int64_t> minLatencyUs{-1};
    std::atomic<int64_t> maxLatencyUs{0};
    std::atomic<int64_t> totalLatencyUs{0};
    std::atomic<int32_t> completedWrites{0};
    std::atomic<int64_t> firstSubmitTime{0};
    std::atomic<int64_t> lastCompletionTime{0};
    std::atomic<bool> syncFallbackMode{false};
};

std::unique_ptr<FileOperations> CreatePlatformFileOperations();

} // namespace olvn_obrel
