#pragma once

#include "blockhasher.h"
#include "downloadthread.h"

#include <functional>

// Where the block writer's blocks go. The first block of a write is held back
// (it is written last, so the device does not boot a half-written image); every
// later block goes to the device and to the hashing stage at once, and the
// caller's buffer comes back through its `done` when both are finished with it.
// A block without `done` is copied first, and the copy goes back instead.
class DownloadThread::DeviceSink
{
public:
    explicit DeviceSink(DownloadThread &owner);
    ~DeviceSink();

    DeviceSink(const DeviceSink &) = delete;
    DeviceSink &operator=(const DeviceSink &) = delete;

    // The first block: hashed on this thread, kept in the worker's first-block
    // buffer, the device positioned behind it. `len` or 0 when that failed.
    // The last `padding` bytes of a block are written but not hashed.
    size_t holdBack(const char *buf, size_t len, const std::function<void()> &done, size_t padding);
    // Any later block: `len` when it was written or queued, 0 when it failed.
    size_t write(const char *buf, size_t len, std::function<void()> done, size_t padding);
    // Lets the hashing stage finish what it holds and end; the milliseconds waited.
    qint64 finishHashing();

private:
    using Release = std::function<void()>;

    bool queued() const;
    // Hands the block to the hashing stage; `hashed` runs when it is through.
    void hash(const char *buf, size_t len, Release hashed);
    size_t queueZeroCopy(const char *buf, size_t len, size_t hashed, std::function<void()> done);
    size_t queueCopy(const char *buf, size_t len, size_t hashed);
    size_t writeAndWaitForHash(const char *buf, size_t len, size_t hashed, const std::function<void()> &done);
    bool writeNow(const char *buf, size_t len);
    void countWritten(size_t written, qint64 imageSize);

    DownloadThread &_owner;
    BlockHasher _hasher;
};
