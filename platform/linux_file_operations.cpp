/*
 * Reads and writes a file or block device, either directly or through a serial queue with its own
 * thread. Transfers work on a duplicate of fd from borrowDescriptor, so a stuck one does not hold
 * descriptorMutex. A queued write takes a slot, reserves its range in currentOffset and stays in
 * pendingByWriteId until the queue's thread or the fallback claims it. pendingWrites falls after
 * the callback, and Close and the destructor wait for it to reach zero. A failure is latched in
 * asyncError and refuses later queued submissions; a stalled drain replays the unclaimed writes in
 * offset order.
 */
#include "linux_file_operations.h"

#include "write_error_class.h"

#include "aligned_transfer.h"
#include "device_log.h"
#include "linux_file.h"
#include "run_with_timeout.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace olvn_obrel {

namespace {

constexpr auto kAsyncQueueLabel = "com.myrkrobot.tavixobrel.asyncio";

// Steady time, so that latencies taken as differences cannot turn negative when the wall clock is
// set.
int64_t monotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int syncRetrying(int descriptor)
{
    int rc;
    do {
        rc = ::fsync(descriptor);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Accepts an empty callback, so the many exit paths can report through here without testing it
// themselves.
void complete(const FileOperations::WriteCallback &callback, FileError error, size_t bytes)
{
    if (callback)
        callback(error, bytes);
}

bool isBlockDevice(int descriptor)
{
    struct stat st {};
    return ::fstat(descriptor, &st) == 0 && S_ISBLK(st.st_mode);
}

// Makes the following reads come from the medium: written data reaches it first, then the
// cached pages of the file or device are dropped (BLKFLSBUF needs CAP_SYS_ADMIN).
void dropCachedPages(int descriptor)
{
    // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so without this sync freshly written
    // data could stay there and be read back from memory.
    syncRetrying(descriptor);
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    // A refusal for lack of rights is expected in an unprivileged process and therefore not
    // reported.
    if (isBlockDevice(descriptor) && ::ioctl(descriptor, BLKFLSBUF, 0) != 0 && errno != EACCES && errno != EPERM)
        sendToLogSink(logText("Warning: ioctl(BLKFLSBUF) failed, errno: ", errno,
                              " - verification may read cached data"));
}

} // namespace

LinuxFileOperations::LinuxFileOperations(AsyncIOTiming timing)
    : timing(timing)
{
}

// Close waits for the queued writes and gives up the descriptor. The queue is joined after that,
// so its thread cannot touch members that are being destroyed.
LinuxFileOperations::~LinuxFileOperations()
{
    Close();
    releaseAsyncMachinery();
}

// ---- descriptor ownership -----------------------------------------------------------------

LinuxFileOperations::Borrowed LinuxFileOperations::borrowDescriptor() const
{
    // The lock covers the load and the duplication together. Without it another thread could close
    // the number in between and a later open could reuse it, so that the duplicate would refer to
    // the wrong file.
    std::lock_guard lock(descriptorMutex);
    Borrowed borrowed;
    const int current = fd.load();
    if (current < 0) {
        // Set by hand because no system call has failed here; WriteSequential and GetSize copy
        // errno into lastErrorCode when the borrow comes back empty.
        errno = EBADF;
        return borrowed;
    }
    // The duplicate shares position and status flags with fd, so an lseek on it also counts for
    // later calls, and it stays valid if fd is closed meanwhile. The alignment is read under the
    // same lock to match this descriptor.
    borrowed.fd = UniqueFd(::fcntl(current, F_DUPFD_CLOEXEC, 0));
    borrowed.alignment = transferAlignment;
    return borrowed;
}

// Expects the previous descriptor to be closed already, which both callers ensure by calling Close
// first: the old number is overwritten here, not closed. Alignment 1 stands for buffered transfers
// and holds until setCacheBypass turns O_DIRECT on.
void LinuxFileOperations::adoptDescriptor(int descriptor, const std::string &path)
{
    {
        std::lock_guard lock(descriptorMutex);
        fd = descriptor;
        transferAlignment = 1;
    }
    devicePath = path;
    // A new descriptor starts at its beginning, whatever an earlier device left behind.
    currentOffset = 0;
    descriptorBehindQueue = false;
}

// Switches O_DIRECT and keeps the other status flags, with transferAlignment changed under the
// same lock. A closed descriptor gives flags of -1, which ends the condition before F_SETFL and is
// reported as EBADF instead of a stale errno. On failure the alignment keeps its old value.
bool LinuxFileOperations::setCacheBypass(bool enable, int &error)
{
    std::lock_guard lock(descriptorMutex);
    const int current = fd.load();
    const int flags = current < 0 ? -1 : ::fcntl(current, F_GETFL);
    if (flags < 0 || ::fcntl(current, F_SETFL, enable ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) {
        error = current < 0 ? EBADF : errno;
        return false;
    }
    transferAlignment = enable ? directIOAlignment(current) : 1;
    error = 0;
    return true;
}

// Called from the timeout handlers of the replay. Unlike Close it does not wait for pending
// writes, since the device is what hangs. A hung replay keeps its own duplicate, while IsOpen is
// false from here on.
void LinuxFileOperations::closeUnresponsiveDescriptor()
{
    std::lock_guard lock(descriptorMutex);
    const int old = fd.exchange(-1);
    if (old >= 0)
        ::close(old);
}

// ---- synchronous access -------------------------------------------------------------------

FileError LinuxFileOperations::OpenDevice(const std::string &path)
{
    printLine("Opening Linux device: " + path);
    if (!path.starts_with("/dev/"))
        return openInternal(path, O_RDWR | O_CLOEXEC, 0);

    printLine("Device path detected, using Linux authorization...");
    // An exclusive claim held by this object would make the device look busy.
    Close();
    LinuxFile file;
    const LinuxFile::AuthOpenResult opened = file.authOpen(QByteArray::fromStdString(path));
    // Why the open failed, for the message: a device in use is no matter of rights.
    lastErrorCode = opened == LinuxFile::AuthOpened ? 0 : file.authErrorCode();
    switch (opened) {
    case LinuxFile::AuthError:
        printLine("Authorization failed");
        return FileError::OpenError;
    case LinuxFile::AuthNotGranted:
        // Only a prompt the user dismissed was cancelled by the user.
        printLine(file.authErrorCode() == ECANCELED ? "Authorization cancelled by user" : "Authorization refused");
        return FileError::OpenError;
    case LinuxFile::AuthOpened:
        break;
    }
    const int received = file.handle();
    if (received < 0) {
        printLine("Failed to get file descriptor from LinuxFile");
        return FileError::OpenError;
    }
    // LinuxFile closes its handle in close(), so a duplicate is needed to outlive it. Both refer
    // to the same open file, which keeps the exclusive claim in force without a gap.
    const int duplicate = ::fcntl(received, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        printLine("Failed to duplicate file descriptor");
        return FileError::OpenError;
    }
    file.close();
    adoptDescriptor(duplicate, path);

    int error = 0;
    // Direct I/O is wanted but not required. Close has already set directIOEnabled to false, so
    // after a refusal the flag is right for the buffered descriptor that remains.
    if (setCacheBypass(true, error)) {
        directIOEnabled = true;
        sendToLogSink("Enabled O_DIRECT for direct I/O");
    } else {
        sendToLogSink(logText("Warning: Failed to enable O_DIRECT, errno=", error));
        printLine("Warning: Could not enable direct I/O, continuing with buffered I/O");
    }
    printLine(logText("Successfully opened device with authorization, fd=", fd.load(),
                      directIOEnabled ? " (direct I/O enabled)" : " (buffered I/O)"));
    return FileError::Success;
}

FileError LinuxFileOperations::openInternal(const std::string &path, int flags, mode_t mode)
{
    Close();
    int opened;
    do {
        opened = ::open(path.c_str(), flags, mode);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        lastErrorCode = errno;
        printLine(logText("OpenInternal: Failed to open ", path, ", errno=", lastErrorCode.load()));
        return FileError::OpenError;
    }
    adoptDescriptor(opened, path);
    lastErrorCode = 0;
    printLine(logText("OpenInternal: Successfully opened ", path, ", fd=", opened));
    return FileError::Success;
}

// Empties or creates the file and extends it with ftruncate, so the whole range reads as zeros
// without having been written. If the size cannot be set, the descriptor is closed but the file
// stays on disk.
FileError LinuxFileOperations::CreateTestFile(const std::string &path, uint64_t size)
{
    if (openInternal(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) != FileError::Success)
        return FileError::OpenError;
    int rc;
    do {
        rc = ::ftruncate(fd.load(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        Close();
        return FileError::SizeError;
    }
    return FileError::Success;
}

// Both branches leave the position just behind the bytes written: 512 bytes at offset 4096 end at
// 4608. With an alignment above 1 the transfer gets its offset as an argument, and the position is
// set by hand afterwards.
FileError LinuxFileOperations::WriteAtOffset(uint64_t offset, const uint8_t *data, size_t size)
{
    if (!IsOpen()) {
        printLine("WriteAtOffset: Device not open");
        return FileError::OpenError;
    }
    const Borrowed descriptor = borrowDescriptor();
    if (!descriptor || ::lseek(descriptor.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        printLine(logText("WriteAtOffset: lseek failed, offset=", offset));
        return FileError::SeekError;
    }
    TransferResult written;
    if (descriptor.alignment <= 1) {
        written = writeAll(descriptor.fd.get(), data, size);
    } else {
        written = writeAllAt(descriptor.fd.get(), data, size, offset, descriptor.alignment);
        ::lseek(descriptor.fd.get(), static_cast<off_t>(offset + written.bytes), SEEK_SET);
    }
    if (written.bytes < size) {
        printLine(logText("WriteAtOffset: write failed, bytes_written=", written.bytes));
        return FileError::WriteError;
    }
    printLine(logText("WriteAtOffset: Successfully wrote ", size, " bytes at offset ", offset));
    return FileError::Success;
}

FileError LinuxFileOperations::GetSize(uint64_t &size)
{
    if (!IsOpen())
        return FileError::OpenError;
    const Borrowed descriptor = borrowDescriptor();
    struct stat st {};
    if (!descriptor || ::fstat(descriptor.fd.get(), &st) != 0) {
        lastErrorCode = errno;
        return FileError::SizeError;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
        return FileError::Success;
    }
    // st_size does not give the capacity of a device, so the kernel is asked for it in bytes. The
    // sector size serves only the log line, where it is the divisor: 8000000000 bytes in sectors
    // of 512 are 15625000 blocks. The caller's size is written only when both calls succeed.
    uint64_t bytes = 0;
    if (::ioctl(descriptor.fd.get(), BLKGETSIZE64, &bytes) != 0) {
        lastErrorCode = errno;
        printLine(logText("BLKGETSIZE64 ioctl failed, errno=", lastErrorCode.load()));
        return FileError::SizeError;
    }
    int blockSize = 0;
    if (::ioctl(descriptor.fd.get(), BLKSSZGET, &blockSize) != 0 || blockSize <= 0) {
        lastErrorCode = errno;
        printLine(logText("BLKSSZGET ioctl failed, errno=", lastErrorCode.load()));
        return FileError::SizeError;
    }
    size = bytes;
    printLine(logText("Block device size: ", size, " bytes (blocks=", bytes / static_cast<uint64_t>(blockSize),
                      ", block_size=", blockSize, ")"));
    return FileError::Success;
}

FileError LinuxFileOperations::Close()
{
    // Queued writes borrow fd when they run, not when they are submitted. One left over here would
    // find no descriptor, or would land on the device opened next.
    waitUntilNoWritePending();
    if (IsOpen()) {
        int rc;
        int error;
        {
            std::lock_guard lock(descriptorMutex);
            // The member becomes -1 under the lock before the number is closed, so no borrower can
            // duplicate a number that is already gone.
            rc = ::close(fd.exchange(-1));
            error = errno;
            transferAlignment = 1;
        }
        // EINTR from close() still releases the number on Linux.
        if (rc != 0 && error != EINTR) {
            directIOEnabled = false;
            return FileError::CloseError;
        }
    }
    devicePath.clear();
    directIOEnabled = false;
    currentOffset = 0;
    descriptorBehindQueue = false;
    return FileError::Success;
}

bool LinuxFileOperations::IsOpen() const
{
    return fd.load() >= 0;
}

// Writes at the running position and moves currentOffset on after a full write. It also serves
// AsyncWriteSequential when there is no queue or the fallback mode is on. A size of 0 succeeds
// without touching the descriptor.
FileError LinuxFileOperations::WriteSequential(const uint8_t *data, size_t size)
{
    if (!IsOpen())
        return FileError::OpenError;
    if (size == 0)
        return FileError::Success;
    const Borrowed descriptor = borrowDescriptor();
    if (!descriptor) {
        lastErrorCode = errno;
        return FileError::WriteError;
    }
    const int handle = descriptor.fd.get();
    // Queued writes use explicit offsets, so the kernel's position lags behind them and is moved
    // up once here. After two queued writes of 4096 bytes from offset 0, this write starts at
    // 8192. If lseek fails the flag is set again, so that the next call retries it.
    if (descriptorBehindQueue.exchange(false)
        && ::lseek(handle, static_cast<off_t>(currentOffset.load()), SEEK_SET) < 0) {
        lastErrorCode = errno;
        descriptorBehindQueue = true;
        return FileError::WriteError;
    }
    TransferResult written;
    if (descriptor.alignment <= 1) {
        written = writeAll(handle, data, size);
    } else {
        // The aligned transfer needs an explicit offset, so the position is looked up first and
        // set behind the written bytes afterwards; otherwise the next call would write over the
        // same range.
        const off_t position = ::lseek(handle, 0, SEEK_CUR);
        if (position < 0) {
            lastErrorCode = errno;
            return FileError::WriteError;
        }
        written = writeAllAt(handle, data, size, static_cast<uint64_t>(position), descriptor.alignment);
        ::lseek(handle, position + static_cast<off_t>(written.bytes), SEEK_SET);
    }
    if (written.bytes < size) {
        lastErrorCode = written.error;
        return FileError::WriteError;
    }
    lastErrorCode = 0;
    currentOffset += size;
    return FileError::Success;
}

// May deliver less than was asked for and still return Success, so callers have to go by
// bytesRead. As in WriteSequential, the aligned branch reads at an explicit offset and moves the
// position itself.
FileError LinuxFileOperations::ReadSequential(uint8_t *buffer, size_t size, size_t &bytesRead)
{
    bytesRead = 0;
    if (!IsOpen())
        return FileError::OpenError;
    const Borrowed descriptor = borrowDescriptor();
    if (!descriptor)
        return FileError::ReadError;
    const int handle = descriptor.fd.get();
    TransferResult read;
    if (descriptor.alignment <= 1) {
        read = readSome(handle, buffer, size);
    } else {
        const off_t position = ::lseek(handle, 0, SEEK_CUR);
        if (position < 0)
            return FileError::ReadError;
        read = readAt(handle, buffer, size, static_cast<uint64_t>(position), descriptor.alignment);
        ::lseek(handle, position + static_cast<off_t>(read.bytes), SEEK_SET);
    }
    // Bytes read before a failure are handed out; the next read meets the failure again.
    if (read.error != 0 && read.bytes == 0)
        return FileError::ReadError;
    bytesRead = read.bytes;
    return FileError::Success;
}

FileError LinuxFileOperations::Seek(uint64_t offset)
{
    if (!IsOpen())
        return FileError::OpenError;
    // Draining comes before the borrow because it can end in the fallback, which may close the
    // descriptor. The borrow then comes back empty and the result is SeekError.
    WaitForPendingWrites();
    const Borrowed descriptor = borrowDescriptor();
    if (!descriptor || ::lseek(descriptor.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return FileError::SeekError;
    currentOffset = offset;
    // The kernel's position and currentOffset agree again, so the next synchronous write needs no
    // lseek of its own.
    descriptorBehindQueue = false;
    return FileError::Success;
}

uint64_t LinuxFileOperations::Tell() const
{
    if (!IsOpen())
        return 0;
    // Queued writes count from their submission, not from their completion. A tracked value of 0
    // may also mean that only reads have moved the position, so then the kernel is asked.
    if (const uint64_t tracked = currentOffset.load(); tracked != 0)
        return tracked;
    const Borrowed descriptor = borrowDescriptor();
    const off_t position = descriptor ? ::lseek(descriptor.fd.get(), 0, SEEK_CUR) : -1;
    return position < 0 ? 0 : static_cast<uint64_t>(position);
}

// fsync can take long. It runs on a duplicate, outside descriptorMutex, so it does not hold up
// other borrowers.
FileError LinuxFileOperations::ForceSync()
{
    if (!IsOpen())
        return FileError::OpenError;
    const Borrowed descriptor = borrowDescriptor();
    return descriptor && syncRetrying(descriptor.fd.get()) == 0 ? FileError::Success : FileError::SyncError;
}

// Does the same work as ForceSync; only the error value differs.
FileError LinuxFileOperations::Flush()
{
    if (!IsOpen())
        return FileError::OpenError;
    const Borrowed descriptor = borrowDescriptor();
    return descriptor && syncRetrying(descriptor.fd.get()) == 0 ? FileError::Success : FileError::FlushError;
}

// The two arguments have no effect: the advice covers the whole file or device, as offset 0 with
// length 0 means up to the end. Failures here are logged and not returned, since reading still
// works without these measures.
void LinuxFileOperations::PrepareForSequentialRead(uint64_t, uint64_t)
{
    if (!IsOpen())
        return;
    printLine(logText("PrepareForSequentialRead: fd=", fd.load(), " path=", devicePath));
    const Borrowed descriptor = borrowDescriptor();
    if (!descriptor)
        return;

    // posix_fadvise returns the error number itself and does not set errno.
    const int advice = ::posix_fadvise(descriptor.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    printLine(logText("  POSIX_FADV_SEQUENTIAL result: ", advice == 0 ? 0 : -1));
    if (advice != 0)
        sendToLogSink(logText("Warning: posix_fadvise(POSIX_FADV_SEQUENTIAL) failed, errno: ", advice,
                              " - sequential read performance may be suboptimal"));

    // Pages cached by earlier buffered access are dropped before the switch to O_DIRECT, so that
    // reads still reach the medium as far as possible if the switch is refused.
    dropCachedPages(descriptor.fd.get());

    int error = 0;
    const bool bypassed = setCacheBypass(true, error);
    printLine(logText("  O_DIRECT result: ", bypassed ? 0 : -1));
    if (!bypassed)
        sendToLogSink(logText("Warning: fcntl(O_DIRECT) failed, errno: ", error,
                              " - verification may read cached data"));
}

// The number is only lent. This object may close it in Close or after a timeout, and the kernel
// can then give it to another file.
int LinuxFileOperations::GetHandle() const
{
    return fd.load();
}

int LinuxFileOperations::GetLastErrorCode() const
{
    return lastErrorCode.load();
}

// Synchronous writes, queued writes and the replay all leave their errno in lastErrorCode, so one
// classification serves the three paths.
WriteErrorClass LinuxFileOperations::ClassifyLastWriteError() const
{
    return classifyWriteErrno(lastErrorCode.load());
}

bool LinuxFileOperations::IsDirectIOEnabled() const
{
    return directIOEnabled.load();
}

FileError LinuxFileOperations::SetDirectIOEnabled(bool enable)
{
    if (!IsOpen())
        return FileError::OpenError;
    int error = 0;
    if (setCacheBypass(enable, error)) {
        // Set only once the descriptor has accepted the change, so a refusal leaves the reported
        // state as it was.
        directIOEnabled = enable;
        sendToLogSink(std::string("O_DIRECT ") + (enable ? "enabled" : "disabled"));
        return FileError::Success;
    }
    lastErrorCode = error;
    sendToLogSink(logText("Failed to ", enable ? "enable" : "disable", " O_DIRECT, errno=", error));
    return FileError::OpenError;
}

DirectIOInfo LinuxFileOperations::GetDirectIOInfo() const
{
    DirectIOInfo info;
    info.attempted = true;
    info.succeeded = directIOEnabled.load();
    info.currentlyEnabled = directIOEnabled.load();
    return info;
}

// ---- asynchronous queue -------------------------------------------------------------------

bool LinuxFileOperations::SetAsyncQueueDepth(int depth)
{
    // Depths below 2 all mean synchronous writing and are stored as 1. A queue of depth 8 that is
    // asked for 4 is drained, torn down and built anew, because the number of slots is fixed when
    // the semaphore is made.
    const int effective = depth < 2 ? 1 : depth;
    if (queue && effective != asyncQueueDepth.load())
        releaseAsyncMachinery();
    asyncQueueDepth = effective;
    if (depth > 1 && !queue) {
        queue = std::make_unique<SerialQueue>(kAsyncQueueLabel);
        writeSlots = std::make_unique<std::counting_semaphore<>>(effective);
        currentOffset = 0;
        pendingWrites = 0;
        // A cancellation or a latched error left by an earlier queue would make the new one refuse
        // its first write.
        cancelled = false;
        asyncError = 0;
        sendToLogSink(logText("Initialized async I/O with queue depth ", depth));
    }
    sendToLogSink(logText("Async queue depth set to ", effective));
    return true;
}

int LinuxFileOperations::GetAsyncQueueDepth() const
{
    return asyncQueueDepth.load();
}

bool LinuxFileOperations::IsAsyncIOSupported() const
{
    return true;
}

// Success for a queued write means only that it was accepted. Its outcome arrives through the
// callback, and a failure also through the next submission or the drain. The data is not copied,
// so the buffer must stay unchanged until the callback has been called. Refusals call the callback
// too, on the submitting thread and before returning.
FileError LinuxFileOperations::AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback)
{
    if (!IsOpen()) {
        complete(callback, FileError::OpenError, 0);
        return FileError::OpenError;
    }
    if (cancelled.load()) {
        complete(callback, FileError::Cancelled, 0);
        return FileError::Cancelled;
    }
    if (asyncQueueDepth.load() < 2 || !queue || syncFallbackMode.load()) {
        const FileError result = WriteSequential(data, size);
        complete(callback, result, result == FileError::Success ? size : 0);
        return result;
    }

    // Every completion returns a unit, so a wait this long means the device has completed
    // nothing in that time: the submission gives up instead of waiting forever, which lets
    // the caller's own stall handling run.
    const auto waitStart = std::chrono::steady_clock::now();
    for (;;) {
        // Waiting in slices lets a blocked submitter notice a cancellation, for which nobody
        // releases the semaphore.
        const bool obtained = writeSlots->try_acquire_for(timing.slotWaitSlice);
        const bool isCancelled = cancelled.load();
        if (!obtained) {
            if (isCancelled) {
                complete(callback, FileError::Cancelled, 0);
                return FileError::Cancelled;
            }
            const auto waited = std::chrono::steady_clock::now() - waitStart;
            if (waited >= timing.submissionStallLimit) {
                latchAsyncError(FileError::Timeout);
                sendToLogSink(logText("AsyncWriteSequential: no write completed for ",
                                      std::chrono::duration_cast<std::chrono::seconds>(waited).count(), "s with ",
                                      pendingWrites.load(), " writes pending - device not responding"));
                complete(callback, FileError::Timeout, 0);
                return FileError::Timeout;
            }
            continue;
        }
        // A slot obtained for a write that will not be queued has to go back, here and in the next
        // branch; each one kept would lower the usable depth for good.
        if (isCancelled) {
            writeSlots->release();
            complete(callback, FileError::Cancelled, 0);
            return FileError::Cancelled;
        }
        // After the first failure later writes are refused with the same error, so the queue does
        // not go on filling behind a gap.
        if (const auto latched = static_cast<FileError>(asyncError.load()); latched != FileError::Success) {
            writeSlots->release();
            complete(callback, latched, 0);
            return latched;
        }
        break;
    }

    // fetch_add returns the old value and so reserves the range in one step: two writes of 4096
    // bytes from offset 0 get 0 and 4096, and the next one gets 8192.
    const uint64_t offset = currentOffset.fetch_add(size);
    const int64_t submitTime = monotonicNanoseconds();
    int64_t noSubmissionYet = 0;
    firstSubmitTime.compare_exchange_strong(noSubmissionYet, submitTime);
    const uint64_t writeId = nextWriteId++;
    {
        // The entry must exist before the block is queued, because a block that finds none takes
        // its write for already replayed and returns.
        std::lock_guard lock(pendingMutex);
        pendingByWriteId.emplace(writeId, PendingAsyncWrite{offset, data, size, callback, submitTime});
    }
    // Counted before queueing: the block may run at once, and its subtraction would otherwise come
    // first and show a waiter a wrong count.
    pendingWrites.fetch_add(1);
    descriptorBehindQueue = true;
    queue->async([this, data, size, offset, submitTime, writeId, callback = std::move(callback)] {
        runQueuedWrite(writeId, data, size, offset, submitTime, callback);
    });
    return FileError::Success;
}

// Runs on the queue's thread. Removing the map entry claims the write, and since the fallback
// takes entries under the same mutex, a write is carried out and called back by one side only.
void LinuxFileOperations::runQueuedWrite(uint64_t writeId, const uint8_t *data, size_t size, uint64_t offset,
                                         int64_t submitTime, const WriteCallback &callback)
{
    {
        std::lock_guard lock(pendingMutex);
        const auto entry = pendingByWriteId.find(writeId);
        if (entry == pendingByWriteId.end())
            return; // the synchronous fallback has taken this write over
        pendingByWriteId.erase(entry);
    }

    // EBADF stays in place as the error when the descriptor has been closed and there is nothing
    // to write to.
    TransferResult written{0, EBADF};
    if (const Borrowed descriptor = borrowDescriptor())
        written = writeAllAt(descriptor.fd.get(), data, size, offset, descriptor.alignment);
    recordLatency(submitTime);

    const bool ok = written.bytes == size;
    if (!ok)
        latchAsyncError(FileError::WriteError, written.error);
    // The slot is returned before the callback, so a slow callback does not hold up the next
    // submission.
    writeSlots->release();
    complete(callback, ok ? FileError::Success : FileError::WriteError, ok ? size : 0);

    // Counted down under the mutex: whoever waits for zero (Close, the destructor) can only
    // see it after this thread has let go of the object.
    std::lock_guard lock(completionMutex);
    pendingWrites.fetch_sub(1);
    completionCond.notify_all();
}

// Keeps the figures in whole microseconds: 2500999 ns between submission and completion count as
// 2500.
void LinuxFileOperations::recordLatency(int64_t submitTime)
{
    const int64_t now = monotonicNanoseconds();
    const int64_t latency = (now - submitTime) / 1000;
    int64_t seen = minLatencyUs.load();
    // A negative minimum means that nothing has been measured yet. A failed exchange reloads seen,
    // so the loop compares again with the newer value and stops once that is smaller.
    while ((seen < 0 || latency < seen) && !minLatencyUs.compare_exchange_weak(seen, latency)) {
    }
    seen = maxLatencyUs.load();
    while (latency > seen && !maxLatencyUs.compare_exchange_weak(seen, latency)) {
    }
    totalLatencyUs.fetch_add(latency);
    completedWrites.fetch_add(1);
    lastCompletionTime = now;
}

void LinuxFileOperations::latchAsyncError(FileError error, int systemError)
{
    // The errno of the first failure is kept, so that a full or write-protected medium
    // is named as for a synchronous write. It is stored first: whoever sees the latched
    // error (a refused submission, the drain) may classify it at once. Queued writes
    // fail one at a time on the queue's thread, so no other failure races this one.
    if (systemError != 0 && asyncError.load() == 0)
        lastErrorCode = systemError;
    // Only a change from 0 succeeds, so the first error stays. 0 stands for no failure, because
    // the number is cast back to FileError and compared with Success.
    int none = 0;
    asyncError.compare_exchange_strong(none, static_cast<int>(error));
}

int LinuxFileOperations::GetPendingWriteCount() const
{
    return pendingWrites.load();
}

void LinuxFileOperations::PollAsyncCompletions()
{
    // Completions are delivered by the queue's own thread.
}

// Waits until the queued writes are done and returns the latched result. If the device stays
// silent too long it hands over to AttemptSyncFallback and returns what that reports, so this call
// can itself write to the device and run callbacks.
FileError LinuxFileOperations::WaitForPendingWrites()
{
    if (asyncQueueDepth.load() < 2 || !queue)
        return FileError::Success;

    std::unique_lock lock(completionMutex);
    int64_t waitedMs = 0;
    const int64_t sliceMs = timing.drainWaitSlice.count();
    while (pendingWrites.load() > 0 && !cancelled.load()) {
        const auto begin = std::chrono::steady_clock::now();
        completionCond.wait_for(lock, timing.drainWaitSlice);
        if (std::chrono::steady_clock::now() - begin < timing.drainWaitSlice)
            continue; // woken by a completion: the device is answering
        // Only slices that passed without a wake-up are added, so a long drain with steady
        // completions does not run into the limit.
        waitedMs += sliceMs;
        if (waitedMs >= timing.drainEmergencyLimit.count()) {
            sendToLogSink(logText("WaitForPendingWrites: EMERGENCY timeout after ", waitedMs / 1000, "s with ",
                                  pendingWrites.load(), " writes still pending - forcing sync fallback"));
            // The fallback locks completionMutex itself, and so do blocks that are finishing.
            // Keeping it here would deadlock.
            lock.unlock();
            return AttemptSyncFallback();
        }
        // Compares exact multiples: with slices of 300 ms and an interval of 1000 ms the first
        // line comes at 3000 ms. The interval must not be zero, as it is the divisor.
        if (waitedMs % timing.drainProgressInterval.count() == 0)
            sendToLogSink(logText("WaitForPendingWrites: ", pendingWrites.load(), " writes pending after ",
                                  waitedMs / 1000, "s"));
    }
    if (cancelled.load() && pendingWrites.load() > 0)
        return FileError::Cancelled;
    return static_cast<FileError>(asyncError.load());
}

// Stops new submissions and wakes a waiting drain, but writes already queued are still carried
// out, and Close still waits for them.
void LinuxFileOperations::CancelAsyncIO()
{
    cancelled = true;
    // A drain holds this mutex from testing the flag until it sleeps. Taking it before the
    // notification means the drain either sees the flag or is already asleep and gets woken.
    std::lock_guard lock(completionMutex);
    completionCond.notify_all();
}

// Lists only writes that have not started, as runQueuedWrite removes its entry first; the list can
// therefore be shorter than GetPendingWriteCount. The data pointers are the submitters' own and
// lose their meaning once a write has been called back.
std::vector<FileOperations::PendingWriteInfo> LinuxFileOperations::GetPendingWritesSorted() const
{
    std::vector<PendingWriteInfo> writes;
    {
        std::lock_guard lock(pendingMutex);
        writes.reserve(pendingByWriteId.size());
        for (const auto &[id, write] : pendingByWriteId)
            writes.push_back(PendingWriteInfo{write.offset, write.data, write.size, write.callback});
    }
    std::sort(writes.begin(), writes.end(),
              [](const PendingWriteInfo &a, const PendingWriteInfo &b) { return a.offset < b.offset; });
    return writes;
}

// Takes the writes that have not started away from the queue and performs them one by one with a
// time limit, then syncs. Any failure leaves cancelled set, so further submissions are refused.
// The caller must not hold completionMutex or pendingMutex.
FileError LinuxFileOperations::AttemptSyncFallback()
{
    const std::vector<PendingWriteInfo> snapshot = GetPendingWritesSorted();
    if (snapshot.empty()) {
        sendToLogSink("Sync fallback: no pending writes to replay");
        syncFallbackMode = true;
        return FileError::Success;
    }
    sendToLogSink(logText("Sync fallback: replaying ", snapshot.size(), " writes synchronously"));
    // Keeps new submissions out while the pause gives a write that is already running time to
    // finish. The fallback mode set afterwards sends later writes past the queue.
    cancelled = true;
    std::this_thread::sleep_for(timing.fallbackPause);
    syncFallbackMode = true;

    // Writes whose block has already claimed them stay counted until that block completes.
    std::vector<PendingAsyncWrite> taken;
    {
        std::lock_guard lock(pendingMutex);
        for (auto &[id, write] : pendingByWriteId)
            taken.push_back(std::move(write));
        // Blocks still in the queue now find no entry and return without writing, so replayed data
        // is not written a second time.
        pendingByWriteId.clear();
    }
    std::sort(taken.begin(), taken.end(),
              [](const PendingAsyncWrite &a, const PendingAsyncWrite &b) { return a.offset < b.offset; });
    {
        std::lock_guard lock(completionMutex);
        // The blocks of the taken writes no longer count down themselves, so it is done here for
        // all of them; otherwise Close would wait forever.
        pendingWrites.fetch_sub(static_cast<int>(taken.size()));
        completionCond.notify_all();
    }

    FileError failure = FileError::Success;
    size_t replayed = 0;
    for (; replayed < taken.size(); ++replayed) {
        const PendingAsyncWrite &write = taken[replayed];
        // The replay thread writes from a copy of its own: the caller may reuse its buffer as
        // soon as the write has been called back, also after a timed-out replay.
        auto bytes = std::make_shared<AlignedBuffer>(write.size, 4096);
        // Shared with the replay thread, which may still be inside the write when this function
        // has returned after a timeout. Its duplicate also stays open then, although the handler
        // closes fd.
        auto descriptor = std::make_shared<Borrowed>(borrowDescriptor());
        if (bytes->isNull() || !*descriptor) {
            sendToLogSink(logText("Sync fallback: write failed at offset ", write.offset));
            failure = FileError::WriteError;
            break;
        }
        std::memcpy(bytes->data(), write.data, write.size);

        const uint64_t offset = write.offset;
        TimeoutConfig config;
        config.timeoutSeconds = timing.replayWriteTimeoutSeconds;
        config.pollIntervalMs = timing.pollInterval.count();
        config.onTimeout = [this, offset] {
            sendToLogSink(logText("Timeout: write at offset ", offset, " - closing fd"));
            closeUnresponsiveDescriptor();
        };
        int64_t written = -1;
        const TimeoutResult outcome = runWithTimeout(
            [descriptor, bytes, offset]() -> int64_t {
                const TransferResult result = writeAllAt(descriptor->fd.get(), bytes->data(), bytes->size(), offset,
                                                         descriptor->alignment);
                // One number carries both outcomes: the byte count if all was written, otherwise
                // the negated errno, with EIO for a short write that names no error. A full write
                // of 4096 gives 4096, a full medium gives -ENOSPC.
                if (result.bytes == bytes->size())
                    return static_cast<int64_t>(result.bytes);
                return -static_cast<int64_t>(result.error != 0 ? result.error : EIO);
            },
            written, config);
        if (outcome == TimeoutResult::TimedOut) {
            sendToLogSink(logText("Sync fallback: write timed out at offset ", offset));
            failure = FileError::Timeout;
            break;
        }
        if (written < 0 || static_cast<size_t>(written) != write.size) {
            if (written < 0)
                lastErrorCode = static_cast<int>(-written);
            sendToLogSink(logText("Sync fallback: write failed at offset ", offset));
            failure = FileError::WriteError;
            break;
        }
        // Called only after the write has gone through, so a submitter does not reuse its buffer
        // before the copy has been made and written.
        complete(write.callback, FileError::Success, write.size);
    }
    if (failure != FileError::Success) {
        // The failed write and those behind it still get their one completion each.
        for (size_t i = replayed; i < taken.size(); ++i)
            complete(taken[i].callback, failure, 0);
        return failure;
    }

    if (!IsOpen()) {
        sendToLogSink("Sync fallback: fd was closed - device unresponsive");
        return FileError::Timeout;
    }

    // Borrowed anew for the sync and shared with its thread, which may outlive this call in the
    // same way as a replayed write.
    auto descriptor = std::make_shared<Borrowed>(borrowDescriptor());
    TimeoutConfig config;
    config.timeoutSeconds = timing.replayFlushTimeoutSeconds;
    config.pollIntervalMs = timing.pollInterval.count();
    config.onTimeout = [this] {
        sendToLogSink("Timeout: fsync - closing fd");
        closeUnresponsiveDescriptor();
    };
    int flushed = -1;
    const TimeoutResult outcome = runWithTimeout(
        [descriptor] { return *descriptor ? syncRetrying(descriptor->fd.get()) : -1; }, flushed, config);
    if (outcome == TimeoutResult::TimedOut) {
        sendToLogSink("Sync fallback: fsync timed out");
        return FileError::Timeout;
    }
    if (flushed != 0) {
        sendToLogSink("Sync fallback: fsync failed");
        return FileError::SyncError;
    }

    // Reopens submission, which now leads to WriteSequential. The replay used explicit offsets, so
    // descriptorBehindQueue is still set and the first such write moves to currentOffset, behind
    // everything replayed.
    cancelled = false;
    asyncError = 0;
    sendToLogSink("Sync fallback successful - continuing in sync mode");
    return FileError::Success;
}

// The result lies between 2 and the present depth: asking for 1 at depth 8 gives 2, while at depth
// 2 or 1 nothing changes.
void LinuxFileOperations::ReduceQueueDepthForRecovery(int depth)
{
    const int old = asyncQueueDepth.load();
    const int reduced = std::max(depth, 2);
    // Never raises the depth, and never turns a synchronous object into a queued one.
    if (reduced >= old)
        return;
    asyncQueueDepth = reduced;
    sendToLogSink(logText("Queue depth reduced for recovery: ", old, " -> ", reduced, " (pending: ",
                          pendingWrites.load(), ")"));
}

// Returns true once no write is pending, and false if the device completes nothing for the given
// time. In that case the remaining writes stay queued and counted, and the synchronous mode stays
// on.
bool LinuxFileOperations::DrainAndSwitchToSync(int stallTimeoutSeconds)
{
    // Set before the count is read, so that later submissions bypass the queue and the count can
    // run down to zero.
    syncFallbackMode = true;
    int pending = pendingWrites.load();
    if (pending == 0) {
        sendToLogSink("DrainAndSwitchToSync: No pending writes, switching to sync mode");
        return true;
    }
    sendToLogSink(logText("DrainAndSwitchToSync: Waiting for ", pending, " pending writes to drain (stall timeout: ",
                          stallTimeoutSeconds, "s per completion)"));
    const auto start = std::chrono::steady_clock::now();
    auto lastProgress = start;
    const auto stallLimit = std::chrono::seconds(stallTimeoutSeconds);
    for (;;) {
        std::this_thread::sleep_for(timing.pollInterval);
        const int now = pendingWrites.load();
        if (now == 0)
            break;
        if (now < pending) {
            pending = now;
            lastProgress = std::chrono::steady_clock::now();
            sendToLogSink(logText("DrainAndSwitchToSync: Draining... ", now, " remaining"));
            continue;
        }
        // The limit runs from the last completion, not from the start. With 30 s, three writes
        // finishing 20 s apart drain in 60 s, but 30 s without any progress end the wait.
        if (std::chrono::steady_clock::now() - lastProgress >= stallLimit) {
            const auto total = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            sendToLogSink(logText("DrainAndSwitchToSync: Stalled - no completions for ", stallTimeoutSeconds, "s, ", now,
                                  " writes still pending after ", total.count(), "s total"));
            return false;
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    sendToLogSink(logText("DrainAndSwitchToSync: Successfully drained all writes in ", took.count(),
                          "ms - now in sync mode"));
    return true;
}

// Has no time limit. It must not be reached from the callback of a queued write, because that
// write is counted down only after its callback has returned.
void LinuxFileOperations::waitUntilNoWritePending()
{
    std::unique_lock lock(completionMutex);
    completionCond.wait(lock, [this] { return pendingWrites.load() == 0; });
}

void LinuxFileOperations::releaseAsyncMachinery()
{
    waitUntilNoWritePending();
    // The semaphore can go before the queue: finished writes have released their slots, and blocks
    // whose writes were taken over return before they touch it.
    writeSlots.reset();
    queue.reset(); // runs what is left (writes the fallback took over do nothing), then joins
}

// Writes through the new object are synchronous until SetAsyncQueueDepth is called with more than
// 1.
std::unique_ptr<FileOperations> CreatePlatformFileOperations()
{
    return std::make_unique<LinuxFileOperations>();
}

} // namespace olvn_obrel
