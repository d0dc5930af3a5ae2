/*
 * Passes each FileOperations call on to an inner object that it owns, so a test subclass overrides
 * only the operations it wants to alter and inherits real behaviour for the rest. The wrapper
 * keeps no state besides the pointer: position, queue, direct I/O mode and last error all come
 * from the inner object. FirstBlockCorrupter shows the pattern: it reads the position through
 * inner(), prepares changed data, then calls the base version, which does the real write.
 */
#pragma once

// A device object that hands every call to a real one, for tests that change
// what one or two operations do (fail a call, corrupt a block) on a real target.
#include "file_operations.h"

#include <memory>
#include <vector>

// An override covers just the entry point it replaces. The forwarders go straight to the inner
// object and not through each other, so a changed WriteSequential does not affect WriteAtOffset or
// AsyncWriteSequential. A virtual with a default body that is added to FileOperations needs a
// forwarder here too, or the default runs on the wrapper and not on the real target.
class ForwardingFileOperations : public olvn_obrel::FileOperations
{
public:
    using FileError = olvn_obrel::FileError;

    // Takes ownership. The pointer must not be null, because the forwarders use it without a
    // check.
    explicit ForwardingFileOperations(std::unique_ptr<olvn_obrel::FileOperations> inner)
        : m_inner(std::move(inner))
    {
    }

    FileError OpenDevice(const std::string &path) override { return m_inner->OpenDevice(path); }
    FileError CreateTestFile(const std::string &path, uint64_t size) override { return m_inner->CreateTestFile(path, size); }
    FileError WriteAtOffset(uint64_t offset, const uint8_t *data, size_t size) override
    {
        return m_inner->WriteAtOffset(offset, data, size);
    }
    FileError GetSize(uint64_t &size) override { return m_inner->GetSize(size); }
    FileError Close() override { return m_inner->Close(); }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    FileError WriteSequential(const uint8_t *data, size_t size) override { return m_inner->WriteSequential(data, size); }
    FileError ReadSequential(uint8_t *buffer, size_t size, size_t &bytesRead) override
    {
        return m_inner->ReadSequential(buffer, size, bytesRead);
    }
    bool SetAsyncQueueDepth(int depth) override { return m_inner->SetAsyncQueueDepth(depth); }
    int GetAsyncQueueDepth() const override { return m_inner->GetAsyncQueueDepth(); }
    bool IsAsyncIOSupported() const override { return m_inner->IsAsyncIOSupported(); }
    // The inner object receives the callback itself, so a completion does not pass through this
    // wrapper; a subclass that wants to change the reported result has to wrap the callback first.
    FileError AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback) override
    {
        return m_inner->AsyncWriteSequential(data, size, std::move(callback));
    }
    int GetPendingWriteCount() const override { return m_inner->GetPendingWriteCount(); }
    void PollAsyncCompletions() override { m_inner->PollAsyncCompletions(); }
    FileError WaitForPendingWrites() override { return m_inner->WaitForPendingWrites(); }
    void CancelAsyncIO() override { m_inner->CancelAsyncIO(); }
    FileError AttemptSyncFallback() override { return m_inner->AttemptSyncFallback(); }
    std::vector<PendingWriteInfo> GetPendingWritesSorted() const override { return m_inner->GetPendingWritesSorted(); }
    bool IsInSyncFallbackMode() const override { return m_inner->IsInSyncFallbackMode(); }
    void ReduceQueueDepthForRecovery(int depth) override { m_inner->ReduceQueueDepthForRecovery(depth); }
    bool DrainAndSwitchToSync(int stallTimeoutSeconds) override { return m_inner->DrainAndSwitchToSync(stallTimeoutSeconds); }
    void GetAsyncIOStats(unsigned &elapsedMs, unsigned &completed, unsigned &minLatencyUs, unsigned &maxLatencyUs,
                         unsigned &avgLatencyUs) const override
    {
        m_inner->GetAsyncIOStats(elapsedMs, completed, minLatencyUs, maxLatencyUs, avgLatencyUs);
    }
    void ResetAsyncIOStats() override { m_inner->ResetAsyncIOStats(); }
    FileError Seek(uint64_t offset) override { return m_inner->Seek(offset); }
    uint64_t Tell() const override { return m_inner->Tell(); }
    FileError ForceSync() override { return m_inner->ForceSync(); }
    FileError Flush() override { return m_inner->Flush(); }
    void PrepareForSequentialRead(uint64_t offset, uint64_t length) override
    {
        m_inner->PrepareForSequentialRead(offset, length);
    }
    int GetHandle() const override { return m_inner->GetHandle(); }
    int GetLastErrorCode() const override { return m_inner->GetLastErrorCode(); }
    olvn_obrel::WriteErrorClass ClassifyLastWriteError() const override { return m_inner->ClassifyLastWriteError(); }
    bool IsDirectIOEnabled() const override { return m_inner->IsDirectIOEnabled(); }
    FileError SetDirectIOEnabled(bool enable) override { return m_inner->SetDirectIOEnabled(enable); }
    olvn_obrel::DirectIOInfo GetDirectIOInfo() const override { return m_inner->GetDirectIOInfo(); }

protected:
    // Lets a subclass query or drive the target without going through its own overrides.
    olvn_obrel::FileOperations &inner() { return *m_inner; }

private:
    std::unique_ptr<olvn_obrel::FileOperations> m_inner;
};

// Flips one byte (the MBR signature's) of every write of at least a sector that
// starts at the device's offset 0: a device that garbles the partition table.
class FirstBlockCorrupter : public ForwardingFileOperations
{
public:
    using ForwardingFileOperations::ForwardingFileOperations;
    FileError WriteSequential(const uint8_t *data, size_t size) override
    {
        // The position is read before the write, which would move it. The size check also keeps
        // index 510 inside the copy, so a shorter first write passes unchanged.
        if (inner().Tell() != 0 || size < 512)
            return ForwardingFileOperations::WriteSequential(data, size);
        // The caller's buffer is const and stays intact, so the damage shows only when the device
        // is read back; the write itself returns whatever the inner object reports.
        std::vector<uint8_t> copy(data, data + size);
        // XOR with 0xFF inverts all eight bits, so the byte is sure to differ: a signature byte
        // 0x55 becomes 0xAA.
        copy[510] ^= 0xFF;
        return ForwardingFileOperations::WriteSequential(copy.data(), size);
    }
};
