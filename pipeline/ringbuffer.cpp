/*
 * Passes data between two threads through a circle of memory slots. A slot travels from
 * acquireWriteSlot to releaseWriteSlot, then acquireReadSlot and releaseReadSlot, after which it
 * can be written again. Indices advance when a slot is acquired, while the filled and free counts,
 * guarded by one mutex, decide who may go on. Both acquire calls share waitUntilReady, which
 * measures waits and declares a stall. Cancel and stall are final: nothing here clears either
 * flag.
 */
#include "ringbuffer.h"

#include <QDebug>
#include <QElapsedTimer>

#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <new>

namespace {

constexpr int DefaultChunkMs = 100;
// Shorter waits still count in the totals but leave no stall event.
constexpr quint64 EventThresholdMs = 50;

quint64 systemPageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? quint64(page) : 4096;
}

quint64 roundUp(quint64 value, quint64 multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace

QString RingBuffer::stallTypeText(int stallType)
{
    switch (stallType) {
    case None:
        return QStringLiteral("None");
    case ProducerStall:
        return QStringLiteral("ProducerStall (write buffer full, disk is slow)");
    case ConsumerStall:
        return QStringLiteral("ConsumerStall (read buffer empty, download is slow)");
    default:
        return QStringLiteral("Unknown");
    }
}

RingBuffer::RingBuffer(quint64 numSlots, quint64 slotSize, quint64 alignment, std::chrono::milliseconds stallLimit)
    : _numSlots(numSlots)
    , _slotSize(slotSize)
    , _alignment(alignment)
    , _stallLimit(stallLimit)
    , _slotsInUse(numSlots)
    , _freeCount(numSlots)
{
    const quint64 page = systemPageSize();
    const quint64 align = alignment ? alignment : page;
    // A mapping starts on a page, which serves every alignment that divides the
    // page; anything else is found inside a mapping made one alignment larger.
    const bool pageAligned = page % align == 0;
    // Largest slot size for which adding the alignment and rounding up to a page cannot wrap
    // around.
    const quint64 limit = std::numeric_limits<size_t>::max() - align - page;

    // Reserved up front, so recording a fresh mapping cannot reallocate, and Slot pointers handed
    // out later stay valid.
    _slots.reserve(numSlots);
    _buffers.reserve(numSlots);
    for (quint64 i = 0; i < numSlots; ++i) {
        void *base = MAP_FAILED;
        size_t length = 0;
        // A zero or oversized slot leaves base at MAP_FAILED and so takes the same error path as a
        // failed mmap.
        if (slotSize > 0 && slotSize <= limit) {
            length = roundUp(pageAligned ? slotSize : slotSize + align, page);
            base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (base == MAP_FAILED) {
            qWarning() << "RingBuffer: Failed to allocate slot" << i;
            // The destructor does not run when a constructor throws, so the slots mapped so far
            // are released here.
            unmapAll();
            throw std::bad_alloc();
        }
        _buffers.push_back({base, length});
        // With an alignment of 8192, a mapping at 20480 gives a slot at 24576; the extra alignment
        // in length covers the skipped bytes.
        const quint64 address = roundUp(quint64(quintptr(base)), align);
        _slots.push_back({reinterpret_cast<char *>(quintptr(address)), slotSize, 0});
    }

    qDebug() << "RingBuffer: Allocated" << numSlots << "slots of" << slotSize / 1024 << "KB each ("
             << (numSlots * slotSize) / (1024 * 1024) << "MB total)";
}

RingBuffer::~RingBuffer()
{
    // Wakes waiting threads but does not wait for them to leave, so both sides must be finished
    // with the ring before it is destroyed.
    cancel();
    if (_producerStalls > 0 || _consumerStalls > 0) {
        qDebug() << "RingBuffer final stats:" << "producer stalls:" << _producerStalls.load() << "("
                 << _producerWaitMs.load() << "ms)," << "consumer stalls:" << _consumerStalls.load() << "("
                 << _consumerWaitMs.load() << "ms)";
        if (_producerWaitMs > 1000) {
            qDebug() << "RingBuffer: High producer wait time suggests disk/decompression is slower than download.";
        }
        if (_consumerWaitMs > 5000) {
            qDebug() << "RingBuffer: High consumer wait time suggests download is slower than processing.";
        }
    }
    unmapAll();
}

void RingBuffer::unmapAll()
{
    for (const Mapping &mapping : _buffers) {
        munmap(mapping.base, mapping.length);
    }
    _buffers.clear();
    _slots.clear();
}

// Returns true once ready() holds, which includes cancel and stall, so callers must check those
// again. Returns false on a timeout or when this side reaches the stall limit. runStart outlives a
// timed-out call, so repeated short waits without a slot add up: with a 30000 ms limit, calls of
// 100 ms stall the ring after about 300 failures in a row.
template<typename Ready>
bool RingBuffer::waitUntilReady(std::unique_lock<std::mutex> &lock, const WaitSide &side, int timeoutMs, Ready ready)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;

    if (ready()) {
        side.runStart.reset();
        return true;
    }

    ++side.stalls;
    const Clock::time_point callStart = Clock::now();
    if (!side.runStart) {
        side.runStart = callStart;
    }
    const milliseconds chunk(timeoutMs > 0 ? timeoutMs : DefaultChunkMs);
    quint64 countedMs = 0;

    for (;;) {
        if (side.condition.wait_until(lock, Clock::now() + chunk, ready)) {
            const quint64 waitedMs = quint64(duration_cast<milliseconds>(Clock::now() - callStart).count());
            // Full chunks were already added below, so only the rest is added: a 250 ms wait in
            // 100 ms chunks adds 100, 100 and then 50.
            side.waitMs += waitedMs > countedMs ? waitedMs - countedMs : 0;
            if (waitedMs >= EventThresholdMs) {
                const QElapsedTimer *timer = _pipelineTimer;
                const qint64 timestamp = timer && timer->isValid() ? timer->elapsed() : 0;
                // Taken while _mutex is held; code holding _stallEventMutex must therefore never
                // lock _mutex.
                std::lock_guard events(_stallEventMutex);
                _stallEvents.push_back({timestamp, quint32(waitedMs), side.isProducer});
            }
            side.runStart.reset();
            return true;
        }

        side.waitMs += quint64(chunk.count());
        countedMs += quint64(chunk.count());
        const auto runMs = duration_cast<milliseconds>(Clock::now() - *side.runStart);
        if (runMs >= _stallLimit) {
            // The other side is not notified; it sees the flag when its own chunk ends and the
            // predicate is evaluated again.
            _stalled = true;
            _stallType = side.stallType;
            qWarning() << (side.isProducer ? "RingBuffer: Producer stall timeout exceeded after"
                                           : "RingBuffer: Consumer stall timeout exceeded after")
                       << qint64(runMs.count()) << "ms";
            side.runStart.reset();
            return false;
        }
        // A positive timeout is a single chunk, so it has now passed; runStart is kept for the
        // next call.
        if (timeoutMs > 0) {
            return false;
        }
    }
}

RingBuffer::Slot *RingBuffer::acquireWriteSlot(int timeoutMs)
{
    std::unique_lock lock(_mutex);
    const WaitSide side{_notFull, _producerStalls, _producerWaitMs, _producerRunStart, ProducerStall, true};
    if (!waitUntilReady(lock, side, timeoutMs, [this] { return _freeCount > 0 || _cancelled || _stalled; })) {
        return nullptr;
    }
    if (_cancelled || _stalled) {
        return nullptr;
    }
    // The free count tells how many slots are free, not which, so slots must come back in the
    // order they were handed out. With 4 slots in use, index 5 is slot 1.
    Slot *slot = &_slots[_writeIndex % _slotsInUse];
    ++_writeIndex;
    --_freeCount;
    return slot;
}

// Publishes the slot to the consumer, so its data and dataSize must be set before this call.
void RingBuffer::releaseWriteSlot(Slot *slot)
{
    if (!slot) {
        return;
    }
    {
        std::lock_guard lock(_mutex);
        ++_filledCount;
    }
    _notEmpty.notify_one();
}

RingBuffer::Slot *RingBuffer::acquireReadSlot(int timeoutMs)
{
    std::unique_lock lock(_mutex);
    const WaitSide side{_notEmpty, _consumerStalls, _consumerWaitMs, _consumerRunStart, ConsumerStall, false};
    const auto ready = [this] { return _filledCount > 0 || _producerDone || _cancelled || _stalled; };
    if (!waitUntilReady(lock, side, timeoutMs, ready)) {
        return nullptr;
    }
    // Slots filled before producerDone() are still handed out, but a cancel or stall drops them.
    // Null with neither flag set means a timeout or the normal end.
    if (_cancelled || _stalled || _filledCount == 0) {
        return nullptr;
    }
    Slot *slot = &_slots[_readIndex % _slotsInUse];
    ++_readIndex;
    --_filledCount;
    return slot;
}

void RingBuffer::releaseReadSlot(Slot *slot)
{
    if (!slot) {
        return;
    }
    // Cleared before the count rises, because from then on the producer may own the slot.
    slot->dataSize = 0;
    {
        std::lock_guard lock(_mutex);
        ++_freeCount;
    }
    _notFull.notify_one();
}

bool RingBuffer::limitSlotsInUse(quint64 count)
{
    std::lock_guard lock(_mutex);
    // Every slot taken so far lies below the limit, so both sides go on in
    // index order and the free count stays what the slots in use allow.
    if (count == 0 || count > _slotsInUse || _writeIndex > count)
        return false;
    // With 8 slots, 3 taken and 1 returned, 6 are free; a limit of 4 leaves 2 free, matching the 2
    // still out.
    _freeCount -= _slotsInUse - count;
    _slotsInUse = count;
    return true;
}

void RingBuffer::producerDone()
{
    {
        std::lock_guard lock(_mutex);
        // Set under the mutex, so a consumer about to sleep cannot miss the wake-up.
        _producerDone = true;
    }
    _notEmpty.notify_all();
}

void RingBuffer::cancel()
{
    {
        std::lock_guard lock(_mutex);
        _cancelled = true;
    }
    _notFull.notify_all();
    _notEmpty.notify_all();
}

std::vector<RingBuffer::StallEvent> RingBuffer::getPendingStallEvents()
{
    // Each event is handed out once, as the list is emptied under the same lock.
    std::lock_guard events(_stallEventMutex);
    std::vector<StallEvent> pending(_stallEvents.begin(), _stallEvents.end());
    _stallEvents.clear();
    return pending;
}

void RingBuffer::setPipelineTimer(const QElapsedTimer *timer)
{
    // Not owned: the timer must stay valid for as long as waits may read it.
    _pipelineTimer = timer;
}
