// SerialQueue: one thread of its own, tasks in hand-over order, queued tasks run before the
// destructor returns.

#include "serial_queue.h"

#include <QTest>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

using olvn_obrel::SerialQueue;

class TestSerialQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsTasksInOrderOnOneThread();
    void keepsEachSubmittersOrder();
    void destructionRunsWhatIsQueued();
};

void TestSerialQueue::runsTasksInOrderOnOneThread()
{
    // Neither container has a lock: the tasks fill them on the queue's thread, and the test reads
    // them only after the queue's destructor has returned.
    std::vector<int> order;
    std::set<std::thread::id> threads;
    {
        SerialQueue queue("com.myrkrobot.tavixobrel.test");
        QCOMPARE(queue.label(), std::string("com.myrkrobot.tavixobrel.test"));
        for (int i = 0; i < 1000; ++i)
            queue.async([&, i] {
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
    }
    QCOMPARE(order.size(), size_t(1000));
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(order[i], i);
    QCOMPARE(threads.size(), size_t(1));
    // One thread alone would also fit a queue that ran its tasks in the caller.
    QVERIFY(*threads.begin() != std::this_thread::get_id());
}

void TestSerialQueue::keepsEachSubmittersOrder()
{
    constexpr int submitters = 4;
    constexpr int perSubmitter = 500;
    // Sized before any task runs, so seen[s] never moves. The inner vectors are filled without a
    // lock and count on the queue running one task at a time.
    std::vector<std::vector<int>> seen(submitters);
    std::mutex mutex;
    int running = 0;
    int overlapped = 0;
    {
        SerialQueue queue("test.order");
        std::vector<std::thread> threads;
        for (int s = 0; s < submitters; ++s)
            threads.emplace_back([&, s] {
                for (int i = 0; i < perSubmitter; ++i)
                    queue.async([&, s, i] {
                        {
                            std::lock_guard lock(mutex);
                            // Adds 1 when a task starts before another has ended. The first start
                            // finds running at 0 and adds nothing; a second one before the
                            // decrement finds 1 and is counted.
                            overlapped += running++ > 0;
                        }
                        // The mutex is free here, so an overlapping task could get in and be
                        // counted instead of being held back by the test's own lock.
                        seen[s].push_back(i);
                        std::lock_guard lock(mutex);
                        --running;
                    });
            });
        // Ends all hand-overs before the queue goes out of scope.
        for (std::thread &thread : threads)
            thread.join();
    }
    QCOMPARE(overlapped, 0); // one task at a time
    for (const std::vector<int> &sequence : seen) {
        QCOMPARE(sequence.size(), size_t(perSubmitter));
        QVERIFY(std::is_sorted(sequence.begin(), sequence.end()));
    }
}

void TestSerialQueue::destructionRunsWhatIsQueued()
{
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.drain");
        // 20 tasks of at least 5 ms each make 100 ms of work, while queuing them takes far less,
        // so the destructor normally starts with tasks still waiting.
        for (int i = 0; i < 20; ++i)
            queue.async([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++ran;
            });
    }
    QCOMPARE(ran.load(), 20);
}

QTEST_GUILESS_MAIN(TestSerialQueue)
#include "test_serialqueue.moc"
