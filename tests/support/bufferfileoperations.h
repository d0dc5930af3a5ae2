#pragma once

#include <file_operations.h>

#include <QByteArray>

#include <functional>
#include <map>
#include <vector>

// A FileOperations stand-in over an in-memory disk image. The image itself is
// shared and never changed: writes land in 4096-byte overlay pages, so many
// cases can start from one fixture cheaply. Every read and write is recorded,
// and bytes changed outside a guarded window are counted, so a test can show
// that nothing was written outside a partition. Like a disk, it cannot grow.
class BufferFileOperations : public olvn_obrel::FileOperations
{
public:
    enum class Operation { Seek, Read, Write, GetSize };
    struct Access {
        uint64_t offset;
        size_t size;
    };

    // A device of the image's size, or of deviceSize when that is larger
    // (the bytes beyond the image read as zeros and cost no memory).
    explicit BufferFileOperations(QByteArray image, uint64_t deviceSize = 0);

    // The whole device (image size at least) with every write applied.
    QByteArray contents() const;
    QByteArray bytes(uint64_t offset, size_t size) const;
    // Changes the image without recording a write (damage made by a test).
    void poke(uint64_t offset, const QByteArray &data);

    const std::vector<Access> &reads() const { return _reads; }
    const std::vector<Access> &writes() const { return _writes; }
    void clearRecords();

    // From now on, count bytes written outside [start, end) that differ from
    // what the image held there.
    void guardWindow(uint64_t start, uint64_t end);
    uint64_t bytesChangedOutsideWindow() const { return _changedOutside; }

    // Called before every operation; returning true makes it fail.
    std::function<bool(Operation, uint64_t position)> failWhen;

    olvn_obrel::FileError OpenDevice(const std::string &path) override;
    olvn_obrel::FileError CreateTestFile(const std::string &path, uint64_t size) override;
    olvn_obrel::FileError WriteAtOffset(uint64_t offset, const uint8_t *data, size_t size) override;
    olvn_obrel::FileError GetSize(uint64_t &size) override;
    olvn_obrel::FileError Close() override;
    bool IsOpen() const override;
    olvn_obrel::FileError WriteSequential(const uint8_t *data, size_t size) override;
    olvn_obrel::FileError ReadSequential(uint8_t *buffer, size_t size, size_t &bytesRead) override;
    bool SetAsyncQueueDepth(int depth) override;
    int GetAsyncQueueDepth() const override;
    bool IsAsyncIOSupported() const override;
    olvn_obrel::FileError AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback) override;
    int GetPendingWriteCount() const override;
    void PollAsyncCompletions() override;
    olvn_obrel::FileError WaitForPendingWrites() override;
    void CancelAsyncIO() override;
    olvn_obrel::FileError AttemptSyncFallback() override;
    std::vector<PendingWriteInfo> GetPendingWritesSorted() const override;
    void ReduceQueueDepthForRecovery(int depth) override;
    bool DrainAndSwitchToSync(int stallTimeoutSeconds) override;
    olvn_obrel::FileError Seek(uint64_t offset) override;
    uint64_t Tell() const override;
    olvn_obrel::FileError ForceSync() override;
    olvn_obrel::FileError Flush() override;
    void PrepareForSequentialRead(uint64_t offset, uint64_t length) override;
    int GetHandle() const override;
    int GetLastErrorCode() const override;
    bool IsDirectIOEnabled() const override;
    olvn_obrel::FileError SetDirectIOEnabled(bool enable) override;
    olvn_obrel::DirectIOInfo GetDirectIOInfo() const override;

private:
    static constexpr uint64_t pageSize = 4096;

    bool _fails(Operation operation) const;
    void _copyOut(uint64_t offset, char *out, size_t size) const;
    void _store(uint64_t offset, const char *data, size_t size);

    QByteArray _image;
    uint64_t _size;
    std::map<uint64_t, QByteArray> _pages;
    uint64_t _position = 0;
    std::vector<Access> _reads;
    std::vector<Access> _writes;
    bool _guarded = false;
    uint64_t _guardStart = 0;
    uint64_t _guardEnd = 0;
    uint64_t _changedOutside = 0;
};
