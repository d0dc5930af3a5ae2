// runWithTimeout: completion, the time limit, the cancel flag, and the shared state that a
// call left running after its time limit keeps alive.

#include "run_with_timeout.h"

#include <QElapsedTimer>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

using namespace std::chrono_literals;
using olvn_obrel::runWithTimeout;
using olvn_obrel::TimeoutConfig;
using olvn_obrel::TimeoutResult;

namespace {

// Holds an operation until the test lets it go, and tells when it has ended.
struct Latch {
    std::mutex mutex;
    // Serves both waits, for released and for finished, so each side wakes everyone with
    // notify_all and relies on its predicate to tell which change came.
    std::condition_variable changed;
    bool released = false;
    bool finished = false;

    // Runs inside the operation under test. The wait gives up the mutex while it blocks, which
    // lets the test thread set released; if that has happened already, the predicate is true and
    // it goes straight on.
    void holdThenFinish()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return released; });
        finished = true;
        changed.notify_all();
    }
    // Called by a test as its last use of the latch. It waits without a limit for finished, so the
    // operation must really have been started, even in the row whose cancel flag is set before the
    // call.
    void releaseAndWaitForFinish()
    {
        std::unique_lock lock(mutex);
        released = true;
        changed.notify_all();
        changed.wait(lock, [this] { return finished; });
    }
};

} // namespace

class TestRunWithTimeout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void completesWithResult();
    void timesOutAndCallsOnTimeoutOnce();
    void cancelFlagEndsTheWait_data();
    void cancelFlagEndsTheWait();
    void exceptionReachesTheCaller();
    void abandonedOperationKeepsItsCaptures();
};

void TestRunWithTimeout::completesWithResult()
{
    int timeouts = 0;
    TimeoutConfig config;
    config.timeoutSeconds = 5;
    config.onTimeout = [&] { ++timeouts; };
    // Differs from the 42 that the operation returns, so a result that was never written shows.
    int result = -1;
    QCOMPARE(runWithTimeout([] { return 42; }, result, config), TimeoutResult::Completed);
    QCOMPARE(result, 42);

    bool ran = false;
    QCOMPARE(runWithTimeout([&ran] { ran = true; }, config), TimeoutResult::Completed);
    QVERIFY(ran);
    QCOMPARE(timeouts, 0);
}

void TestRunWithTimeout::timesOutAndCallsOnTimeoutOnce()
{
    // Owned jointly by the test and the operation's captures: the operation is still blocked in
    // the latch after runWithTimeout has returned.
    auto latch = std::make_shared<Latch>();
    int timeouts = 0;
    TimeoutConfig config;
    config.timeoutSeconds = 1;
    config.pollIntervalMs = 100;
    config.onTimeout = [&] { ++timeouts; };
    int result = -1;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(runWithTimeout(
                 [latch] {
                     latch->holdThenFinish();
                     return 7;
                 },
                 result, config),
             TimeoutResult::TimedOut);
    // The lower bound catches a wait that ends early, the upper one a wait that sits until the
    // operation finishes, which it cannot do before the release below.
    QVERIFY(timer.elapsed() >= 1000);
    QVERIFY2(timer.elapsed() < 5000, "the limit is one second");
    QCOMPARE(timeouts, 1);
    QCOMPARE(result, -1); // written only when the call completed
    latch->releaseAndWaitForFinish();
}

void TestRunWithTimeout::cancelFlagEndsTheWait_data()
{
    QTest::addColumn<int>("cancelAfterMs");
    QTest::newRow("set before the call") << 0;
    QTest::newRow("set while it runs") << 300;
}

void TestRunWithTimeout::cancelFlagEndsTheWait()
{
    QFETCH(int, cancelAfterMs);
    auto latch = std::make_shared<Latch>();
    // With 0 ms the flag starts out true and no thread is needed; with 300 ms it starts false and
    // the thread sets it during the wait.
    std::atomic<bool> cancel{cancelAfterMs == 0};
    std::thread canceller;
    if (cancelAfterMs > 0)
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
            cancel = true;
        });
    int timeouts = 0;
    TimeoutConfig config;
    // Far above the 5000 ms checked below, so a quick return can only come from the flag.
    config.timeoutSeconds = 30;
    config.cancelFlag = &cancel;
    config.onTimeout = [&] { ++timeouts; };
    int result = -1;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(runWithTimeout(
                 [latch] {
                     latch->holdThenFinish();
                     return 1;
                 },
                 result, config),
             TimeoutResult::Cancelled);
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(result, -1);
    QCOMPARE(timeouts, 0);
    // In the row with 0 ms no thread was started, and join() on such an object would throw.
    if (canceller.joinable())
        canceller.join();
    latch->releaseAndWaitForFinish();
}

void TestRunWithTimeout::exceptionReachesTheCaller()
{
    TimeoutConfig config;
    config.timeoutSeconds = 5;
    int result = 0;
    // The lambda has no return statement to deduce from, so it names int itself to match result.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             runWithTimeout([]() -> int { throw std::runtime_error("device gone"); }, result, config));
}

void TestRunWithTimeout::abandonedOperationKeepsItsCaptures()
{
    // The caller gives up and drops everything; the operation still runs on what it
    // captured, and its state goes when the operation ends.
    auto latch = std::make_shared<Latch>();
    auto bytes = std::make_shared<std::vector<int>>(1024, 0);
    // Watches the vector without owning it, so expired() tells when the last real owner has gone.
    std::weak_ptr<std::vector<int>> watch = bytes;
    TimeoutConfig config;
    config.timeoutSeconds = 1;
    QCOMPARE(runWithTimeout(
                 [latch, bytes] {
                     latch->holdThenFinish();
                     std::fill(bytes->begin(), bytes->end(), 1);
                 },
                 config),
             TimeoutResult::TimedOut);
    // From here the operation's own captures are the only owners left, so a live vector proves
    // that they outlasted the call.
    bytes.reset();
    QVERIFY(!watch.expired());
    latch->releaseAndWaitForFinish();
    // Polled, because finished is set before the fill and before the captures are destroyed: the
    // latch can report the end a moment too early for a plain check.
    QTRY_VERIFY(watch.expired());
}

QTEST_GUILESS_MAIN(TestRunWithTimeout)
#include "test_runwithtimeout.moc"
