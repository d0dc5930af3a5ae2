#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

class QElapsedTimer;

// A fixed pool of equally sized, aligned memory slots shared by one producer
// and one consumer thread. Acquire operations wait in bounded chunks, so a
// cancel or a stall is seen within one chunk; a side that gets no slot for the
// stall limit marks the ring stalled for good.
//
// Slot memory is mapped, not allocated and cleared: a page becomes resident
// only when it is first written, so a ring costs memory as it is used.
class RingBuffer
{
public:
    struct Slot {
        char *data = nullptr;
        quint64 capacity = 0;
        quint64 dataSize = 0;
    };

    // A wait that was long but ended with the condition met.
    struct StallEvent {
        qint64 timestampMs = 0;
        quint32 durationMs = 0;
        bool isProducer = false;
    };

    enum StallType : qint32 {
        None = 0,
        ProducerStall = 1,
        ConsumerStall = 2,
    };

    static constexpr std::chrono::milliseconds DefaultStallLimit{30000};

    static QString stallTypeText(int stallType);

    // Throws std::bad_alloc when a slot cannot be mapped; nothing stays mapped then.
    RingBuffer(quint64 numSlots, quint64 slotSize, quint64 alignment,
               std::chrono::milliseconds stallLimit = DefaultStallLimit);
    ~RingBuffer();

    RingBuffer(const RingBuffer &) = delete;
    RingBuffer &operator=(const RingBuffer &) = delete;

    // Producer side. A timeoutMs of 0 or less waits in 100 ms chunks until a
    // slot frees, the ring is cancelled or it stalls.
    Slot *acquireWriteSlot(int timeoutMs);
    void releaseWriteSlot(Slot *slot);

    // Consumer side. Returns null at once when the producer is done and nothing is left.
    Slot *acquireReadSlot(int timeoutMs);
    // Gives a slot back to the pool; null is ignored.
    void releaseReadSlot(Slot *slot);

    void producerDone();
    void cancel();

    std::vector<StallEvent> getPendingStallEvents();
    void setPipelineTimer(const QElapsedTimer *timer);

    bool isCancelled() const { return _cancelled; }
    bool isStalled() const { return _stalled; }
    StallType stallType() const { return StallType(_stallType.load()); }
    bool isProducerDone() const { return _producerDone; }
    quint64 filledCount() const { return _filledCount; }

    quint64 producerStalls() const { return _producerStalls; }
    quint64 consumerStalls() const { return _consumerStalls; }
    quint64 producerWaitMs() const { return _producerWaitMs; }
    quint64 consumerWaitMs() const { return _consumerWaitMs; }

    quint64 numSlots() const { return _numSlots; }
    quint64 slotSize() const { return _slotSize; }

    // From now on hands out only the first `count` slots, so the others are
    // never touched and never become resident. Refused (false) when a slot
    // beyond them was already taken, or for 0 or more slots than the ring has.
    bool limitSlotsInUse(quint64 count);
    quint64 slotsInUse() const { return _slotsInUse; }
    // The memory of the slots in use: what the ring can hold resident.
    quint64 bytesInUse() const { return _slotsInUse * _slotSize; }

private:
    using Clock = std::chrono::steady_clock;

    struct Mapping {
        void *base = nullptr;
        size_t length = 0;
    };

    // What differs between the producer's and the consumer's wait.
    struct WaitSide {
        std::condition_variable &condition;
        std::atomic<quint64> &stalls;
        std::atomic<quint64> &waitMs;
        std::optional<Clock::time_point> &runStart;
        StallType stallType;
        bool isProducer;
    };

    template<typename Ready>
    bool waitUntilReady(std::unique_lock<std::mutex> &lock, const WaitSide &side, int timeoutMs, Ready ready);
    void unmapAll();

    const quint64 _numSlots;
    const quint64 _slotSize;
    const quint64 _alignment;
    const std::chrono::milliseconds _stallLimit;

    std::vector<Slot> _slots;
    std::vector<Mapping> _buffers;

    // Guarded by _mutex for writing; slot indices run modulo it.
    std::atomic<quint64> _slotsInUse;
    std::atomic<quint64> _writeIndex{0};
    std::atomic<quint64> _readIndex{0};
    std::atomic<quint64> _filledCount{0};
    std::atomic<quint64> _freeCount;

    std::mutex _mutex;
    std::condition_variable _notFull;
    std::condition_variable _notEmpty;

    std::atomic<bool> _producerDone{false};
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _stalled{false};
    std::atomic<qint32> _stallType{None};

    std::atomic<quint64> _producerStalls{0};
    std::atomic<quint64> _consumerStalls{0};
    std::atomic<quint64> _producerWaitMs{0};
    std::atomic<quint64> _consumerWaitMs{0};

    // Start of each side's unbroken run of waiting without a slot; guarded by _mutex.
    std::optional<Clock::time_point> _producerRunStart;
    std::optional<Clock::time_point> _consumerRunStart;

    std::atomic<const QElapsedTimer *> _pipelineTimer{nullptr};

    std::mutex _stallEventMutex;
    std::deque<StallEvent> _stallEvents;
};
