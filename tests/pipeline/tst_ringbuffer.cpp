/*
 * Runs a RingBuffer from its producer and consumer sides and checks slot order, wait counters, the
 * stall limit, cancelling, end of input, untouched memory and a reduced slot count. In the usual
 * cycle a slot goes through acquireWriteSlot, gets its bytes and dataSize, then passes
 * releaseWriteSlot, acquireReadSlot and releaseReadSlot; where the ring serves as a buffer pool, a
 * write slot goes straight back through releaseReadSlot. The helpers take a producer flag, so one
 * test body covers both sides and the data rows choose between them. Many checks depend on real
 * time, so the sleeps, timeouts and limits have to keep their distance from one another.
 */
#include "ringbuffer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Given to a ring as its stall limit so that a permanent stall shows quickly. It has to stay above
// 200 ms with some margin, because stallRunEndsWhenASlotComes waits that long within one run and
// expects no stall.
constexpr std::chrono::milliseconds ShortStallLimit{300};

// Collects every log line while it lives.
class LogCapture
{
public:
    // The handler is process-wide and does not forward to the previous one, so messages from any
    // thread end up in the list and nowhere else while a capture lives.
    LogCapture() { _previous = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture() { qInstallMessageHandler(_previous); }
    // Returns a copy taken under the lock, since another thread may log while the caller looks at
    // the lines.
    QStringList lines() const
    {
        std::lock_guard lock(mutex());
        return captured();
    }

private:
    // A message handler is a plain function pointer without an object, so the mutex and the list
    // are static and shared by all instances. The list may be touched only with this mutex held.
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    // Outlives the instance: lines from an earlier capture are still here when the next one
    // starts, until clear() is called.
    static QStringList &captured()
    {
        static QStringList list;
        return list;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        std::lock_guard lock(mutex());
        captured().append(message);
    }

    // The handler that was in force before, put back on destruction. Nested captures would have to
    // end in reverse order for this to restore the right one.
    QtMessageHandler _previous;

public:
    void clear()
    {
        std::lock_guard lock(mutex());
        captured().clear();
    }
};

// Takes one slot on the given side, waiting at most timeoutMs.
RingBuffer::Slot *acquire(RingBuffer &ring, bool producer, int timeoutMs)
{
    // The timeout is passed on as it is. The tests use 0 and -1 for an untimed wait, which ends
    // with a slot or with null once the ring stalls.
    return producer ? ring.acquireWriteSlot(timeoutMs) : ring.acquireReadSlot(timeoutMs);
}

quint64 stallsOf(const RingBuffer &ring, bool producer)
{
    return producer ? ring.producerStalls() : ring.consumerStalls();
}

quint64 waitMsOf(const RingBuffer &ring, bool producer)
{
    return producer ? ring.producerWaitMs() : ring.consumerWaitMs();
}

// Leaves the given side with nothing to take: all slots held by the producer
// (producer side) or none committed (consumer side).
void starve(RingBuffer &ring, bool producer)
{
    // The consumer side needs no work, provided nothing is committed yet. For the producer all
    // slots must be free on entry; they are taken and kept, so a later write acquire finds none. A
    // failing QVERIFY leaves just this helper, and the caller carries on with the failure
    // recorded.
    if (producer) {
        for (quint64 i = 0; i < ring.numSlots(); ++i) {
            QVERIFY(ring.acquireWriteSlot(100));
        }
    }
}

// Commits one slot with the given size.
void commit(RingBuffer &ring, quint64 size)
{
    RingBuffer::Slot *slot = ring.acquireWriteSlot(100);
    QVERIFY(slot);
    // Set before the release, because from then on the slot belongs to the consumer. The bytes
    // themselves stay unwritten; callers look at the size at most.
    slot->dataSize = size;
    ring.releaseWriteSlot(slot);
}

// Counts the pages of the range that are in memory, or gives -1 when mincore fails. The start has
// to be page-aligned, as mincore demands.
qint64 residentPages(const char *data, quint64 length)
{
    const quint64 page = quint64(sysconf(_SC_PAGESIZE));
    // Rounded up so that a partly covered last page gets an entry: 10000 bytes with 4096-byte
    // pages need (10000 + 4095) / 4096 = 3.
    std::vector<unsigned char> pages((length + page - 1) / page);
    if (mincore(const_cast<char *>(data), length, pages.data()) != 0) {
        return -1;
    }
    qint64 resident = 0;
    for (const unsigned char entry : pages) {
        // Just the lowest bit tells whether the page is resident; the other bits are masked out
        // because they carry no promised meaning.
        resident += entry & 1;
    }
    return resident;
}

} // namespace

// Qt Test runs a slot once for every row that its namesake ending in _data adds, and a slot
// without such a namesake once. Each run builds its own ring, so no state passes from row to row.
class TestRingBuffer : public QObject
{
    Q_OBJECT

private slots:
    void slotsComeInIndexOrder_data();
    void slotsComeInIndexOrder();
    void timedAcquireOnStarvedSideTimesOut_data();
    void timedAcquireOnStarvedSideTimesOut();
    void permanentStall_data();
    void permanentStall();
    void stallRunEndsWhenASlotComes();
    void untimedAcquireWaitsForSlot_data();
    void untimedAcquireWaitsForSlot();
    void producerDoneDrainsThenEnds();
    void cancelRefusesAndWakes_data();
    void cancelRefusesAndWakes();
    void destructorLogsStatsOnlyAfterWaits_data();
    void destructorLogsStatsOnlyAfterWaits();
    void slotMemoryIsTouchedOnlyWhenUsed();
    void limitedRingCyclesThroughItsFirstSlots_data();
    void limitedRingCyclesThroughItsFirstSlots();
    void failedAllocationThrows();
    void stressWithSequenceNumbers_data();
    void stressWithSequenceNumbers();
};

void TestRingBuffer::slotsComeInIndexOrder_data()
{
    QTest::addColumn<quint64>("alignment");
    QTest::addColumn<quint64>("expectedAlignment");

    const quint64 page = quint64(sysconf(_SC_PAGESIZE));
    QTest::newRow("page") << page << page;
    // Alignment 0 asks for the default, which has to come out as the page size.
    QTest::newRow("default") << quint64(0) << page;
    QTest::newRow("sector") << quint64(512) << quint64(512);
    QTest::newRow("above page") << quint64(65536) << quint64(65536);
    // 12288 is a multiple of the 4096-byte sector size but no power of two, so masking low bits
    // could not produce it: an address of 24576 passes the modulo check, 16384 does not.
    QTest::newRow("not a power of two") << quint64(3 * 4096) << quint64(3 * 4096);
}

void TestRingBuffer::slotsComeInIndexOrder()
{
    QFETCH(quint64, alignment);
    QFETCH(quint64, expectedAlignment);

    // Not a multiple of any alignment in the rows, so the slots can be aligned only if the ring
    // spaces them further apart than their size. The capacity must still read 10000.
    const quint64 slotSize = 10000;
    RingBuffer ring(4, slotSize, alignment);

    // The first round gives slots 0..3; record them, and check they are distinct and aligned.
    std::vector<RingBuffer::Slot *> order;
    for (int i = 0; i < 4; ++i) {
        RingBuffer::Slot *slot = ring.acquireWriteSlot(100);
        QVERIFY(slot);
        QCOMPARE(slot->capacity, slotSize);
        QCOMPARE(quintptr(slot->data) % expectedAlignment, quintptr(0));
        // Fills the slot to its last byte with its own index. If two slots overlapped, a later
        // fill would change what the read loop below finds at slotSize - 1.
        std::memset(slot->data, i, slotSize);
        slot->dataSize = quint64(100 + i);
        ring.releaseWriteSlot(slot);
        order.push_back(slot);
    }
    // All four slots are committed, so this must time out. It is the single producer stall counted
    // at the end of the test.
    QVERIFY(!ring.acquireWriteSlot(1));
    QCOMPARE(ring.filledCount(), quint64(4));

    for (int i = 0; i < 4; ++i) {
        RingBuffer::Slot *slot = ring.acquireReadSlot(100);
        QCOMPARE(slot, order[size_t(i)]);
        QCOMPARE(slot->dataSize, quint64(100 + i));
        QCOMPARE(slot->data[slotSize - 1], char(i));
        ring.releaseReadSlot(slot);
        // Giving a slot back resets its size. Looking at it after the release is possible here
        // because no other thread uses the ring.
        QCOMPARE(slot->dataSize, quint64(0));
    }

    // Then producer and consumer in step wrap around in the same order.
    for (int i = 0; i < 10; ++i) {
        RingBuffer::Slot *written = ring.acquireWriteSlot(100);
        // Round 5, for example, must give order[1] again.
        QCOMPARE(written, order[size_t(i % 4)]);
        written->dataSize = 1;
        ring.releaseWriteSlot(written);
        RingBuffer::Slot *read = ring.acquireReadSlot(100);
        QCOMPARE(read, written);
        ring.releaseReadSlot(read);
    }
    QCOMPARE(ring.producerStalls(), quint64(1));
    QCOMPARE(ring.consumerStalls(), quint64(0));
}

void TestRingBuffer::timedAcquireOnStarvedSideTimesOut_data()
{
    QTest::addColumn<bool>("producer");

    QTest::newRow("producer on full ring") << true;
    QTest::newRow("consumer on empty ring") << false;
}

void TestRingBuffer::timedAcquireOnStarvedSideTimesOut()
{
    QFETCH(bool, producer);

    RingBuffer ring(2, 4096, 4096);
    starve(ring, producer);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(!acquire(ring, producer, 100));
    // One millisecond of slack for rounding between clocks. The wait counter below has none: it
    // must show exactly the 100 ms asked for, even if the call took a little longer.
    QVERIFY(timer.elapsed() >= 99);
    QCOMPARE(stallsOf(ring, producer), quint64(1));
    QCOMPARE(waitMsOf(ring, producer), quint64(100));
    QCOMPARE(stallsOf(ring, !producer), quint64(0));
    QVERIFY(!ring.isStalled());
    QVERIFY(!ring.isCancelled());
    QCOMPARE(ring.stallType(), RingBuffer::None);
    // A timed-out wait is no event.
    QVERIFY(ring.getPendingStallEvents().empty());

    // Giving back nothing frees nothing.
    ring.releaseReadSlot(nullptr);
    ring.releaseWriteSlot(nullptr);
    QVERIFY(!acquire(ring, producer, 1));
    // Slots held by the producer do not count as filled, so this is 0 on the producer row with
    // both slots taken as well as on the consumer row.
    QCOMPARE(ring.filledCount(), quint64(0));
}

void TestRingBuffer::permanentStall_data()
{
    QTest::addColumn<bool>("producer");
    QTest::addColumn<int>("timeoutMs");

    QTest::newRow("producer, repeated 100 ms calls") << true << 100;
    QTest::newRow("producer, one untimed call") << true << 0;
    QTest::newRow("consumer, repeated 100 ms calls") << false << 100;
    // Negative and zero timeouts both have to behave as untimed.
    QTest::newRow("consumer, one untimed call") << false << -1;
}

void TestRingBuffer::permanentStall()
{
    QFETCH(bool, producer);
    QFETCH(int, timeoutMs);

    RingBuffer ring(2, 4096, 4096, ShortStallLimit);
    if (producer) {
        // One slot committed and one held: the consumer could go on, the producer cannot.
        commit(ring, 10);
        QVERIFY(ring.acquireWriteSlot(100));
    }

    // Has to be registered before the stall happens. It also makes the warning mandatory, as Qt
    // Test fails a test whose expected message never comes.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(producer ? "^RingBuffer: Producer stall timeout exceeded after \\d+ ms$"
                                                     : "^RingBuffer: Consumer stall timeout exceeded after \\d+ ms$"));
    QElapsedTimer timer;
    timer.start();
    int calls = 0;
    // Timed calls give up after 100 ms each, and their waits add up to the 300 ms limit over about
    // three calls; an untimed call reaches it by itself. The bound of 100 calls ends the loop if
    // timed calls never lead to a stall.
    while (!ring.isStalled() && calls < 100) {
        QVERIFY(!acquire(ring, producer, timeoutMs));
        ++calls;
    }
    QVERIFY(ring.isStalled());
    QVERIFY(timer.elapsed() >= ShortStallLimit.count());
    QCOMPARE(ring.stallType(), producer ? RingBuffer::ProducerStall : RingBuffer::ConsumerStall);
    QCOMPARE(RingBuffer::stallTypeText(ring.stallType()),
             producer ? QStringLiteral("ProducerStall (write buffer full, disk is slow)")
                      : QStringLiteral("ConsumerStall (read buffer empty, download is slow)"));
    QVERIFY(!ring.isCancelled());

    // Sticky for both sides: null at once, although the other side has a slot to take.
    const quint64 otherStalls = stallsOf(ring, !producer);
    QVERIFY(!acquire(ring, !producer, 100));
    QVERIFY(!acquire(ring, producer, 100));
    // A call refused because of the stall did not wait, so it must not count as one.
    QCOMPARE(stallsOf(ring, !producer), otherStalls);
}

void TestRingBuffer::stallRunEndsWhenASlotComes()
{
    // The waits add up to more than the stall limit, but each slot that comes
    // ends the run of waiting, whether it was there at once or came during a wait.
    RingBuffer ring(1, 4096, 4096, ShortStallLimit);
    // Each round waits 2 x 100 ms, below the limit of 300, while three rounds make 600. The test
    // passes only if the slot obtained in between restarts the count.
    for (int round = 0; round < 3; ++round) {
        RingBuffer::Slot *held = ring.acquireWriteSlot(100);
        QVERIFY(held);
        QVERIFY(!ring.acquireWriteSlot(100));
        QVERIFY(!ring.acquireWriteSlot(100));
        ring.releaseWriteSlot(held);
        QCOMPARE(ring.acquireReadSlot(100), held);
        ring.releaseReadSlot(held);
    }
    QVERIFY(!ring.isStalled());

    // Also ends the run left by the last round. With its 200 ms still counted, the first 200 ms
    // wait below would reach 400 and stall the ring.
    RingBuffer::Slot *held = ring.acquireWriteSlot(100);
    for (int round = 0; round < 3; ++round) {
        // Gives the slot back without it ever having been committed, as a buffer pool does. The
        // ring has one slot, so the waiting acquire must return the same pointer.
        std::thread completion([&ring, held] {
            std::this_thread::sleep_for(200ms);
            ring.releaseReadSlot(held);
        });
        QCOMPARE(ring.acquireWriteSlot(0), held);
        completion.join();
    }
    // Both halves wait about 600 ms, so the total is near 1200 ms, well past twice the limit, and
    // yet no stall may be reported.
    QVERIFY(ring.producerWaitMs() > 2 * quint64(ShortStallLimit.count()));
    QVERIFY(!ring.isStalled());
}

void TestRingBuffer::untimedAcquireWaitsForSlot_data()
{
    QTest::addColumn<bool>("producer");
    QTest::addColumn<bool>("withTimer");

    QTest::newRow("producer, pipeline timer") << true << true;
    QTest::newRow("producer, no timer") << true << false;
    QTest::newRow("consumer, pipeline timer") << false << true;
}

void TestRingBuffer::untimedAcquireWaitsForSlot()
{
    QFETCH(bool, producer);
    QFETCH(bool, withTimer);

    // Declared before the ring, which is given its address, so that it is destroyed after the
    // ring.
    QElapsedTimer pipelineTimer;
    pipelineTimer.start();
    RingBuffer ring(1, 4096, 4096);
    if (withTimer) {
        ring.setPipelineTimer(&pipelineTimer);
    }

    RingBuffer::Slot *held = nullptr;
    if (producer) {
        held = ring.acquireWriteSlot(100);
        QVERIFY(held);
    }
    // The other side makes a slot available after 250 ms, several 100 ms chunks later.
    std::thread other([&ring, producer, held] {
        std::this_thread::sleep_for(250ms);
        if (producer) {
            ring.releaseReadSlot(held);
        } else {
            RingBuffer::Slot *slot = ring.acquireWriteSlot(100);
            slot->dataSize = 7;
            ring.releaseWriteSlot(slot);
        }
    });
    RingBuffer::Slot *slot = acquire(ring, producer, 0);
    // Read straight after the acquire and before the join, which makes it an upper bound for the
    // time stamped on the event.
    const qint64 acquiredAt = pipelineTimer.elapsed();
    other.join();

    QVERIFY(slot);
    if (!producer) {
        QCOMPARE(slot->dataSize, quint64(7));
    }
    // A single wait counts as one stall, however many chunks it was split into.
    QCOMPARE(stallsOf(ring, producer), quint64(1));
    // The other thread may start its 250 ms sleep shortly before this side begins to wait, hence
    // the 10 ms of slack.
    QVERIFY(waitMsOf(ring, producer) >= 240);

    // Fetching the events also removes them, which the second call at the end confirms.
    const std::vector<RingBuffer::StallEvent> events = ring.getPendingStallEvents();
    QCOMPARE(events.size(), size_t(1));
    QCOMPARE(events[0].isProducer, producer);
    QVERIFY(events[0].durationMs >= 240);
    if (withTimer) {
        QVERIFY(events[0].timestampMs >= 240);
        QVERIFY(events[0].timestampMs <= acquiredAt);
    } else {
        // Without a timer there is no time base, so the event still arrives but with timestamp 0.
        QCOMPARE(events[0].timestampMs, qint64(0));
    }
    QVERIFY(ring.getPendingStallEvents().empty());
}

void TestRingBuffer::producerDoneDrainsThenEnds()
{
    RingBuffer ring(4, 4096, 4096);
    commit(ring, 11);
    commit(ring, 22);
    ring.producerDone();
    QVERIFY(ring.isProducerDone());

    // Both slots are read and kept. A slot held by the consumer no longer counts as filled, so the
    // count below is 0 although nothing was given back.
    QCOMPARE(ring.acquireReadSlot(100)->dataSize, quint64(11));
    QCOMPARE(ring.acquireReadSlot(100)->dataSize, quint64(22));
    // The ring is drained and the producer done, so null comes without waiting and the stall
    // counter stays at 0.
    QVERIFY(!ring.acquireReadSlot(100));
    QCOMPARE(ring.filledCount(), quint64(0));
    QCOMPARE(ring.consumerStalls(), quint64(0));

    // A consumer already waiting is woken by the end of input, well before its
    // 5 s chunk would have ended.
    RingBuffer waiting(4, 4096, 4096);
    QElapsedTimer timer;
    timer.start();
    auto consumer = std::async(std::launch::async, [&waiting] { return waiting.acquireReadSlot(5000); });
    // Gives the consumer time to enter its wait; if the input ended before that, the stall
    // expected below would not be counted.
    std::this_thread::sleep_for(150ms);
    waiting.producerDone();
    QCOMPARE(consumer.get(), nullptr);
    QVERIFY(timer.elapsed() < 4000);
    QVERIFY(!waiting.isStalled());
    // A wait cut short by the end of input still counts as a stall, though not as a permanent one.
    QCOMPARE(waiting.consumerStalls(), quint64(1));
}

void TestRingBuffer::cancelRefusesAndWakes_data()
{
    QTest::addColumn<bool>("producer");
    QTest::addColumn<bool>("waiting");

    QTest::newRow("producer with free slots") << true << false;
    QTest::newRow("consumer with filled slots") << false << false;
    QTest::newRow("waiting producer") << true << true;
    QTest::newRow("waiting consumer") << false << true;
}

void TestRingBuffer::cancelRefusesAndWakes()
{
    QFETCH(bool, producer);
    QFETCH(bool, waiting);

    RingBuffer ring(2, 4096, 4096);
    if (waiting) {
        // Woken at once, well before the 5 s chunk ends.
        starve(ring, producer);
        QElapsedTimer timer;
        timer.start();
        auto waiter = std::async(std::launch::async, [&ring, producer] { return acquire(ring, producer, 5000); });
        std::this_thread::sleep_for(150ms);
        ring.cancel();
        QCOMPARE(waiter.get(), nullptr);
        QVERIFY(timer.elapsed() < 4000);
        QVERIFY(!ring.isStalled());
    } else {
        // One of two slots is committed, leaving one filled and one free. Either side could be
        // served, so a null can only come from the cancel.
        commit(ring, 1);
        ring.cancel();
        QVERIFY(!acquire(ring, producer, 100));
        QCOMPARE(stallsOf(ring, producer), quint64(0));
    }
    QVERIFY(ring.isCancelled());
    // Cancelling holds for both sides, whichever one the row is about.
    QVERIFY(!ring.acquireWriteSlot(100));
    QVERIFY(!ring.acquireReadSlot(100));
}

void TestRingBuffer::destructorLogsStatsOnlyAfterWaits_data()
{
    QTest::addColumn<bool>("producer");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no waits") << true << 0 << QStringList();
    QTest::newRow("short producer wait")
        << true << 100 << QStringList{"RingBuffer final stats: producer stalls: 1 ( 100 ms), consumer stalls: 0 ( 0 ms)"};
    // The hint about a slow disk is due after 1100 ms but not after the 100 ms of the row above.
    // The text is compared exactly, down to the spaces and the milliseconds.
    QTest::newRow("long producer wait")
        << true << 1100
        << QStringList{"RingBuffer final stats: producer stalls: 1 ( 1100 ms), consumer stalls: 0 ( 0 ms)",
                       "RingBuffer: High producer wait time suggests disk/decompression is slower than download."};
    QTest::newRow("long consumer wait")
        << false << 5100
        << QStringList{"RingBuffer final stats: producer stalls: 0 ( 0 ms), consumer stalls: 1 ( 5100 ms)",
                       "RingBuffer: High consumer wait time suggests download is slower than processing."};
}

void TestRingBuffer::destructorLogsStatsOnlyAfterWaits()
{
    QFETCH(bool, producer);
    QFETCH(int, waitMs);
    QFETCH(QStringList, expected);

    LogCapture log;
    {
        // Held by pointer so that the ring can be destroyed at a chosen moment, while the capture
        // is still installed.
        auto ring = std::make_unique<RingBuffer>(2, 4096, 4096);
        // Traffic without waiting leaves the counters at 0.
        commit(*ring, 1);
        ring->releaseReadSlot(ring->acquireReadSlot(100));
        if (waitMs > 0) {
            // The slot used above is free again, so the producer can take both slots, and the
            // consumer finds nothing committed.
            starve(*ring, producer);
            QVERIFY(!acquire(*ring, producer, waitMs));
        }
        // Drops whatever was logged up to here, including lines of earlier rows, so that just the
        // destructor's output is compared.
        log.clear();
        ring.reset();
    }
    QCOMPARE(log.lines(), expected);
}

void TestRingBuffer::slotMemoryIsTouchedOnlyWhenUsed()
{
    const quint64 slotSize = 4 * 1024 * 1024;
    // Page alignment is needed for mincore, and it keeps neighbouring slots from sharing a page,
    // which would make one slot's write show up in another's count.
    RingBuffer ring(8, slotSize, quint64(sysconf(_SC_PAGESIZE)));
    std::vector<RingBuffer::Slot *> taken;
    for (int i = 0; i < 8; ++i) {
        taken.push_back(ring.acquireWriteSlot(100));
        QVERIFY(taken.back());
        // Neither building the ring nor handing out a slot may write to its memory. All slots are
        // kept, so the eight checks look at eight different ones.
        QCOMPARE(residentPages(taken.back()->data, slotSize), qint64(0));
    }

    std::memset(taken[0]->data, 0x5a, slotSize);
    // With 4096-byte pages these are 4194304 / 4096 = 1024 pages, all resident after the fill.
    QCOMPARE(residentPages(taken[0]->data, slotSize), qint64(slotSize / quint64(sysconf(_SC_PAGESIZE))));
    for (int i = 1; i < 8; ++i) {
        QCOMPARE(residentPages(taken[size_t(i)]->data, slotSize), qint64(0));
    }
}

void TestRingBuffer::limitedRingCyclesThroughItsFirstSlots_data()
{
    QTest::addColumn<int>("takenBefore");
    QTest::addColumn<int>("releasedBefore");
    QTest::addColumn<quint64>("limit");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("fresh ring") << 0 << 0 << quint64(2) << true;
    // One slot is still out when the limit is set, and it has to count towards the two allowed.
    QTest::newRow("two taken, one back") << 2 << 1 << quint64(2) << true;
    // All three are back, but the third slot has been handed out already, so the ring can no
    // longer promise to stay within its first two.
    QTest::newRow("a slot beyond the limit taken") << 3 << 3 << quint64(2) << false;
    QTest::newRow("no slots") << 0 << 0 << quint64(0) << false;
    QTest::newRow("more than the ring has") << 0 << 0 << quint64(9) << false;
}

// A limited ring hands out only its first slots, in order, and never more of
// them than are free; the others are never handed out, so never touched.
void TestRingBuffer::limitedRingCyclesThroughItsFirstSlots()
{
    QFETCH(int, takenBefore);
    QFETCH(int, releasedBefore);
    QFETCH(quint64, limit);
    QFETCH(bool, accepted);

    RingBuffer ring(8, 4096, 4096);
    // handedOut keeps the full history of acquired slots, while outstanding holds those not yet
    // given back, oldest first.
    std::vector<RingBuffer::Slot *> handedOut;
    std::deque<RingBuffer::Slot *> outstanding;
    const auto take = [&] {
        RingBuffer::Slot *slot = ring.acquireWriteSlot(100);
        if (slot) {
            handedOut.push_back(slot);
            outstanding.push_back(slot);
        }
        return slot != nullptr;
    };
    // Gives back the oldest slot, never committed, and needs at least one outstanding.
    const auto giveBack = [&] {
        ring.releaseReadSlot(outstanding.front());
        outstanding.pop_front();
    };
    for (int i = 0; i < takenBefore; ++i)
        QVERIFY(take());
    for (int i = 0; i < releasedBefore; ++i)
        giveBack();

    QCOMPARE(ring.limitSlotsInUse(limit), accepted);
    if (!accepted) {
        // A refused limit changes nothing: all 8 slots and 8 * 4096 = 32768 bytes stay in use.
        QCOMPARE(ring.slotsInUse(), quint64(8));
        QCOMPARE(ring.bytesInUse(), quint64(8 * 4096));
        return;
    }
    QCOMPARE(ring.bytesInUse(), limit * 4096);
    // Takes up what the limit still allows: two slots on a fresh ring, one where a slot was
    // already out. The next acquire must then time out.
    while (outstanding.size() < limit)
        QVERIFY(take());
    QVERIFY(!ring.acquireWriteSlot(1));
    // Seven rounds with a limit of 2 go round the slots several times. On a fresh ring handedOut
    // ends with 2 + 7 = 9 entries that alternate between two pointers.
    for (int round = 0; round < 7; ++round) {
        giveBack();
        QVERIFY(take());
    }
    // The slots cycle with the period of the limit and are never more than it.
    for (size_t i = limit; i < handedOut.size(); ++i)
        QCOMPARE(handedOut[i], handedOut[i - limit]);
    QCOMPARE(std::set<RingBuffer::Slot *>(handedOut.begin(), handedOut.end()).size(), size_t(limit));
}

void TestRingBuffer::failedAllocationThrows()
{
    // Larger than any process's address space.
    QTest::ignoreMessage(QtWarningMsg, "RingBuffer: Failed to allocate slot 0");
    // Each slot would need 2^48 bytes, or 256 TiB, so the very first allocation fails; that is why
    // the message names slot 0.
    QVERIFY_THROWS_EXCEPTION(std::bad_alloc, RingBuffer(4, quint64(1) << 48, 4096));
}

void TestRingBuffer::stressWithSequenceNumbers_data()
{
    QTest::addColumn<bool>("asPool");

    // Input ring: the consumer reads and gives back each slot.
    QTest::newRow("producer to consumer") << false;
    // Write ring: slots come back in order from a third thread, as queued writes complete.
    QTest::newRow("buffer pool with completion thread") << true;
}

void TestRingBuffer::stressWithSequenceNumbers()
{
    QFETCH(bool, asPool);

    // With four slots of 64 * 8 = 512 bytes, this many sequence numbers take the ring round 25000
    // times.
    constexpr quint64 Count = 100000;
    constexpr quint64 Words = 64;
    RingBuffer ring(4, Words * sizeof(quint64), 4096);

    // Each slot carries its sequence number in a varying number of words.
    const auto wordsFor = [](quint64 sequence) { return 1 + sequence % Words; };
    std::atomic<quint64> received{0};
    std::atomic<quint64> faults{0};
    // Runs on the consumer thread alone. The number of slots received so far is also the sequence
    // number due next, so a lost, repeated or swapped slot shows as a fault. Sequence 130, for
    // example, must bring 1 + 130 % 64 = 3 words, or 24 bytes, all equal to 130.
    const auto check = [&](RingBuffer::Slot *slot) {
        const quint64 expected = received.load();
        const auto *words = reinterpret_cast<const quint64 *>(slot->data);
        if (slot->dataSize != wordsFor(expected) * sizeof(quint64)) {
            ++faults;
        }
        for (quint64 i = 0; i < wordsFor(expected); ++i) {
            if (words[i] != expected) {
                ++faults;
                break;
            }
        }
        ++received;
    };

    // Guards queue and queueDone, which carry the slots from producer to consumer in the pool row,
    // where the ring's own read side is bypassed.
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<RingBuffer::Slot *> queue;
    bool queueDone = false;

    std::thread producer([&] {
        // The loop header does not advance the sequence; that happens after the slot was handed
        // over, so a timed-out acquire tries again with the same number.
        for (quint64 sequence = 0; sequence < Count;) {
            RingBuffer::Slot *slot = ring.acquireWriteSlot(100);
            if (!slot) {
                if (ring.isCancelled() || ring.isStalled()) {
                    return;
                }
                continue;
            }
            auto *words = reinterpret_cast<quint64 *>(slot->data);
            for (quint64 i = 0; i < wordsFor(sequence); ++i) {
                words[i] = sequence;
            }
            slot->dataSize = wordsFor(sequence) * sizeof(quint64);
            if (asPool) {
                std::lock_guard lock(queueMutex);
                queue.push_back(slot);
                queueCondition.notify_one();
            } else {
                ring.releaseWriteSlot(slot);
            }
            ++sequence;
        }
        // Each mode has its own end signal. queueDone is set under the mutex so that the consumer
        // cannot miss it between testing its condition and going to sleep.
        if (asPool) {
            std::lock_guard lock(queueMutex);
            queueDone = true;
            queueCondition.notify_one();
        } else {
            ring.producerDone();
        }
    });

    std::thread consumer([&] {
        for (;;) {
            RingBuffer::Slot *slot = nullptr;
            if (asPool) {
                std::unique_lock lock(queueMutex);
                queueCondition.wait(lock, [&] { return !queue.empty() || queueDone; });
                // The wait ends with an empty queue only when the producer is done, so slots still
                // queued at that point are handled first.
                if (queue.empty()) {
                    return;
                }
                slot = queue.front();
                queue.pop_front();
            } else {
                slot = ring.acquireReadSlot(100);
                if (!slot) {
                    // Null may be a mere timeout, so the reason has to be asked for. The done flag
                    // is tested before the count: nothing is committed after producerDone, so a
                    // count of 0 read afterwards is final.
                    if (ring.isCancelled() || ring.isStalled() || (ring.isProducerDone() && ring.filledCount() == 0)) {
                        return;
                    }
                    continue;
                }
            }
            // Must come before the release, which resets dataSize and lets the producer overwrite
            // the words.
            check(slot);
            ring.releaseReadSlot(slot);
        }
    });

    producer.join();
    consumer.join();
    // Faults alone would not reveal a run that ended early, so the number of slots received is
    // compared as well.
    QCOMPARE(received.load(), Count);
    QCOMPARE(faults.load(), quint64(0));
    QVERIFY(!ring.isStalled());
    QVERIFY(!ring.isCancelled());
}

QTEST_GUILESS_MAIN(TestRingBuffer)
#include "tst_ringbuffer.moc"
