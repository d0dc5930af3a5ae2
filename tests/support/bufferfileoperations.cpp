/*
 * Serves reads and writes from memory through a current position, which Seek() sets and a
 * successful WriteSequential() moves on. Data passes through two helpers that split a range at
 * page borders: _store() fills overlay pages, and _copyOut() prefers those pages to the image
 * beneath. The failWhen hook is asked before data is moved, so a refused operation stores and
 * records nothing. Writes take effect before the call returns, which is why the asynchronous,
 * flushing and waiting methods have nothing left to do.
 */
#include "bufferfileoperations.h"

#include <algorithm>
#include <cstring>

using olvn_obrel::FileError;

// _size reads _image, not the moved-from parameter, and so relies on _image being declared before
// _size.
BufferFileOperations::BufferFileOperations(QByteArray image, uint64_t deviceSize)
    : _image(std::move(image))
    , _size(std::max<uint64_t>(deviceSize, uint64_t(_image.size())))
{
}

// An unset hook means no failure. The hook is given the current position, so callers set _position
// first when the operation has a target of its own.
bool BufferFileOperations::_fails(Operation operation) const
{
    return failWhen && failWhen(operation, _position);
}

void BufferFileOperations::_copyOut(uint64_t offset, char *out, size_t size) const
{
    while (size) {
        // A range is cut at page borders: 4000 bytes at 5000 start in page 1 at 904 and take 3192
        // bytes, then 808 from the start of page 2.
        const uint64_t page = offset / pageSize;
        const uint64_t inPage = offset % pageSize;
        const size_t chunk = std::min<uint64_t>(pageSize - inPage, size);
        const auto it = _pages.find(page);
        if (it != _pages.end())
            std::memcpy(out, it->second.constData() + inPage, chunk);
        else {
            // The comparison also keeps the subtraction from wrapping past the image's end. With
            // an image of 5000 bytes, page 1 takes 904 bytes from it and 3192 zeros.
            const uint64_t inImage = offset < uint64_t(_image.size())
                ? std::min<uint64_t>(chunk, uint64_t(_image.size()) - offset)
                : 0;
            if (inImage)
                std::memcpy(out, _image.constData() + offset, inImage);
            std::memset(out + inImage, 0, chunk - inImage);
        }
        out += chunk;
        offset += chunk;
        size -= chunk;
    }
}

void BufferFileOperations::_store(uint64_t offset, const char *data, size_t size)
{
    while (size) {
        const uint64_t page = offset / pageSize;
        const uint64_t inPage = offset % pageSize;
        const size_t chunk = std::min<uint64_t>(pageSize - inPage, size);
        auto it = _pages.find(page);
        // The first write to a page copies what the image holds there, so that a write of part of
        // the page keeps its other bytes. What lies beyond the image stays zero.
        if (it == _pages.end()) {
            const uint64_t start = page * pageSize;
            QByteArray copy(pageSize, '\0');
            // constData() matters in this non-const method: data() would detach the image and copy
            // all of it whenever its buffer is shared.
            if (start < uint64_t(_image.size()))
                std::memcpy(copy.data(), _image.constData() + start,
                            std::min<uint64_t>(pageSize, uint64_t(_image.size()) - start));
            it = _pages.emplace(page, copy).first;
        }
        std::memcpy(it->second.data() + inPage, data, chunk);
        data += chunk;
        offset += chunk;
        size -= chunk;
    }
}

QByteArray BufferFileOperations::contents() const
{
    return bytes(0, _size);
}

// Leaves the position and the records alone and does not ask failWhen, so a test can inspect the
// device without disturbing it. Places past the end that have no stored page read as zeros.
QByteArray BufferFileOperations::bytes(uint64_t offset, size_t size) const
{
    QByteArray out(qsizetype(size), '\0');
    _copyOut(offset, out.data(), size);
    return out;
}

// Bypasses the guard count and failWhen too, and leaves the position where it is.
void BufferFileOperations::poke(uint64_t offset, const QByteArray &data)
{
    _store(offset, data.constData(), data.size());
}

// Stored pages, the position and the guard count are kept.
void BufferFileOperations::clearRecords()
{
    _reads.clear();
    _writes.clear();
}

void BufferFileOperations::guardWindow(uint64_t start, uint64_t end)
{
    _guarded = true;
    _guardStart = start;
    _guardEnd = end;
    // Each call starts a new count, so earlier writes do not weigh on the new window.
    _changedOutside = 0;
}

FileError BufferFileOperations::WriteSequential(const uint8_t *data, size_t size)
{
    if (_fails(Operation::Write))
        return FileError::WriteError;
    // A write that does not fit is refused whole. The first test keeps the subtraction from
    // wrapping when a seek went past the end; with 8192 bytes and position 8000, 192 fit and 200
    // fail.
    if (_position > _size || size > _size - _position)
        return FileError::WriteError;

    if (_guarded) {
        // The parts of the write before and after the window.
        const uint64_t end = _position + size;
        // With the window [100, 200), 120 bytes written at 90 give [90, 100) and [200, 210). A
        // write inside the window gives two empty or reversed ranges, which the loop skips.
        const std::pair<uint64_t, uint64_t> outside[] = {
            {_position, std::min(end, _guardStart)},
            {std::max(_position, _guardEnd), end},
        };
        for (const auto &[from, to] : outside) {
            for (uint64_t at = from; at < to; ++at) {
                char old;
                // The old byte must be read before _store() replaces it. It includes earlier
                // writes, so a byte changed twice counts twice.
                _copyOut(at, &old, 1);
                if (old != char(data[at - _position]))
                    ++_changedOutside;
            }
        }
    }
    _store(_position, reinterpret_cast<const char *>(data), size);
    _writes.push_back({_position, size});
    _position += size;
    return FileError::Success;
}

FileError BufferFileOperations::ReadSequential(uint8_t *buffer, size_t size, size_t &bytesRead)
{
    // Set first, so that a failed read reports no bytes.
    bytesRead = 0;
    if (_fails(Operation::Read))
        return FileError::ReadError;
    // Near the end the read is short: 100 bytes asked at 9990 of 10000 give 10. At or past the end
    // it succeeds with 0 bytes, and that is recorded too.
    if (_position < _size)
        bytesRead = std::min<uint64_t>(size, _size - _position);
    _copyOut(_position, reinterpret_cast<char *>(buffer), bytesRead);
    _reads.push_back({_position, bytesRead});
    return FileError::Success;
}

FileError BufferFileOperations::Seek(uint64_t offset)
{
    // Set before the hook is asked, so failWhen sees the target offset. The offset is not checked
    // here: past the end, writes fail and reads return nothing.
    _position = offset;
    if (_fails(Operation::Seek))
        return FileError::SeekError;
    return FileError::Success;
}

FileError BufferFileOperations::GetSize(uint64_t &size)
{
    // On failure the caller's size is left untouched.
    if (_fails(Operation::GetSize))
        return FileError::SizeError;
    size = _size;
    return FileError::Success;
}

uint64_t BufferFileOperations::Tell() const
{
    return _position;
}

// Everything below is not used by the customisation code.

FileError BufferFileOperations::OpenDevice(const std::string &)
{
    return FileError::Success;
}

FileError BufferFileOperations::CreateTestFile(const std::string &, uint64_t)
{
    return FileError::OpenError;
}

// Goes through WriteSequential(), so the bounds, guard, records and failWhen apply at the given
// offset. The old position is put back whether or not the write succeeded.
FileError BufferFileOperations::WriteAtOffset(uint64_t offset, const uint8_t *data, size_t size)
{
    const uint64_t saved = _position;
    _position = offset;
    const FileError result = WriteSequential(data, size);
    _position = saved;
    return result;
}

FileError BufferFileOperations::Close()
{
    return FileError::Success;
}

bool BufferFileOperations::IsOpen() const
{
    return true;
}

bool BufferFileOperations::SetAsyncQueueDepth(int)
{
    return false;
}

int BufferFileOperations::GetAsyncQueueDepth() const
{
    return 1;
}

bool BufferFileOperations::IsAsyncIOSupported() const
{
    return false;
}

// The write is done at once and the callback runs before this returns, with 0 bytes on failure.
// Nothing is ever pending afterwards, as GetPendingWriteCount() reports.
FileError BufferFileOperations::AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback)
{
    const FileError result = WriteSequential(data, size);
    if (callback)
        callback(result, result == FileError::Success ? size : 0);
    return result;
}

int BufferFileOperations::GetPendingWriteCount() const
{
    return 0;
}

void BufferFileOperations::PollAsyncCompletions()
{
}

FileError BufferFileOperations::WaitForPendingWrites()
{
    return FileError::Success;
}

void BufferFileOperations::CancelAsyncIO()
{
}

FileError BufferFileOperations::AttemptSyncFallback()
{
    return FileError::Success;
}

std::vector<BufferFileOperations::PendingWriteInfo> BufferFileOperations::GetPendingWritesSorted() const
{
    return {};
}

void BufferFileOperations::ReduceQueueDepthForRecovery(int)
{
}

// Writes are synchronous already, so the switch succeeds at once.
bool BufferFileOperations::DrainAndSwitchToSync(int)
{
    return true;
}

FileError BufferFileOperations::ForceSync()
{
    return FileError::Success;
}

FileError BufferFileOperations::Flush()
{
    return FileError::Success;
}

void BufferFileOperations::PrepareForSequentialRead(uint64_t, uint64_t)
{
}

// No system file stands behind the buffer, so there is no handle to give.
int BufferFileOperations::GetHandle() const
{
    return -1;
}

int BufferFileOperations::GetLastErrorCode() const
{
    return 0;
}

bool BufferFileOperations::IsDirectIOEnabled() const
{
    return false;
}

FileError BufferFileOperations::SetDirectIOEnabled(bool)
{
    return FileError::Success;
}

olvn_obrel::DirectIOInfo BufferFileOperations::GetDirectIOInfo() const
{
    return {};
}
