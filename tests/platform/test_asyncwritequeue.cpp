// The asynchronous write queue of LinuxFileOperations: in-order completions, the latched
// error, cancel, the drain and its watchdog, the synchronous fallback, and a device that
// stops answering (a loop device whose backing file lies on a frozen file system).

#include "aligned_transfer.h"
#include "linux_file_operations.h"
#include "write_error_class.h"

#include "byte_pattern.h"
#include "descriptor_count.h"
#include "frozen_file_system.h"
#include "log_sink_recorder.h"
#include "run_command.h"
#include "scratch_loop_device.h"
#include "scratch_mount.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using olvn_obrel::AsyncIOTiming;
using olvn_obrel::FileError;
using olvn_obrel::FileOperations;
using olvn_obrel::LinuxFileOperations;

namespace {

// The 64-bit type carries through the products below, so sizes and offsets such as 64 * kMiB are
// computed as qint64 without a cast at each use.
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;

// The product's limits scaled down so every watchdog path runs within seconds. Only the
// frozen-device tests may reach them: on a file under a busy machine's page cache a write or
// an fsync can well take a second, so the other tests get limits no healthy medium reaches.
AsyncIOTiming stalledMediumTiming()
{
    AsyncIOTiming timing;
    timing.slotWaitSlice = 20ms;
    // This limit and drainEmergencyLimit are pinned by the stalled-device tests: 1000 ms is the
    // lower bound for the refused fifth submission and shows up as "for 1s" in its message, 2000
    // ms as "after 2s" in the emergency line. Changing either means changing those expectations
    // too.
    timing.submissionStallLimit = 1000ms;
    timing.drainWaitSlice = 100ms;
    // Must stay well below drainEmergencyLimit. With 500 ms against 2000 ms the drain has time for
    // progress lines before the watchdog acts, among them the "pending after 1s" line that the
    // timeout test looks for.
    timing.drainProgressInterval = 500ms;
    timing.drainEmergencyLimit = 2000ms;
    timing.fallbackPause = 20ms;
    timing.replayWriteTimeoutSeconds = 1;
    timing.replayFlushTimeoutSeconds = 1;
    timing.pollInterval = 20ms;
    return timing;
}

// Starts from the stalled timing and raises just the four limits that end in a failure or a
// fallback. The short slices and the poll interval stay, so waits still look at the state often
// and a passing test does not get slower.
AsyncIOTiming healthyMediumTiming()
{
    AsyncIOTiming timing = stalledMediumTiming();
    timing.submissionStallLimit = 60s;
    timing.drainEmergencyLimit = 60s;
    timing.replayWriteTimeoutSeconds = 60;
    timing.replayFlushTimeoutSeconds = 60;
    return timing;
}

// DrainAndSwitchToSync() takes its stall time as an argument, so the healthy timing needs this
// value beside it. It is also formatted into the expected log text, "stall timeout: 60s per
// completion".
constexpr int kHealthyDrainStallSeconds = 60;

// Points into the array's own storage and copies nothing. The array has to outlive a queued write
// that uses the pointer and must not be modified before that write has been called back.
const uint8_t *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// A file that can't be opened gives an empty array, so a comparison with the expected non-empty
// content fails in the test instead of needing an error path here.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Records every completion callback, from whichever thread it comes.
class CompletionLog {
public:
    struct Entry {
        int id;
        FileError error;
        size_t bytes;
        // True when the callback ran on the thread that created the log. The tests use it to tell
        // writes done inside the call, refusals and replays from writes completed by the queue's
        // own thread.
        bool onCallerThread;
    };

    // The returned callback holds a pointer to this log, so the log must outlive the device that
    // may still call it. The optional alsoDo lets a test add work to the completion, such as
    // sleeping, blocking in a Gate or overwriting the buffer.
    FileOperations::WriteCallback callbackFor(int id, std::function<void(FileError)> alsoDo = {})
    {
        return [this, id, alsoDo](FileError error, size_t bytes) {
            {
                // The lock covers just the push. If it were still held while alsoDo blocks in a
                // Gate, the test's thread would hang in entries() or countFor(), and callbacks for
                // other writes could not be recorded.
                std::lock_guard lock(m_mutex);
                m_entries.push_back({id, error, bytes, std::this_thread::get_id() == m_caller});
            }
            m_changed.notify_all();
            // Runs after the entry is stored and announced, so a test can already see a write as
            // called back while its callback has not returned. The queue may still count such a
            // write as pending.
            if (alsoDo)
                alsoDo(error);
        };
    }

    // Returns a copy made under the lock, so a test can walk through the entries by index while
    // further callbacks arrive.
    std::vector<Entry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

    // Gives the number of callbacks for one write rather than whether there was one: a write
    // called back twice, say by the queue and again by a replay, is as wrong as one never called
    // back.
    int countFor(int id) const
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_entries.begin(), m_entries.end(), [id](const Entry &e) { return e.id == id; }));
    }

    const Entry *find(int id) const
    {
        std::lock_guard lock(m_mutex);
        for (const Entry &entry : m_entries)
            if (entry.id == id)
                return &entry;
        return nullptr;
    }

    // Counts entries of every id, refused submissions included, so the expected number must
    // include those too. Returns false when the limit passes first. The test is for at least
    // count, since more than one entry can arrive before the waiting thread wakes.
    bool waitForCount(size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_entries.size() >= count; });
    }

private:
    // Taken when the log is constructed, so the log has to be created on the thread that submits
    // the writes, otherwise onCallerThread means nothing.
    const std::thread::id m_caller = std::this_thread::get_id();
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

// Holds the queue's thread inside one completion callback until released.
// In every test below, whatever queued writes or their callbacks use (buffers, logs, gates)
// is declared before the device, so an early return drains the device while they still exist.
class Gate {
public:
    // Announces the entry before it blocks. The wait gives up the mutex, which is what lets
    // waitUntilEntered() and open() get in from the test's thread. If the gate is already open it
    // returns at once.
    void waitInside()
    {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Once this returns true, the queue's thread is held in the callback, so writes submitted
    // afterwards stay queued until open(). Without this step they might complete before the test
    // looks at them. Returns false after ten seconds without an entry.
    bool waitUntilEntered()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [this] { return m_entered; });
    }
    // The flag is never reset, so opening before a thread arrives works, and opening twice does no
    // harm. The tests rely on the latter: they open the gate themselves and a scope guard opens it
    // again at the end.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// A loop device whose backing file lies on an ext4 file system of the test's own, which the
// test can freeze so the device stops completing writes.
struct FreezableDevice {
    // Builds the stack from the bottom: a loop device, an ext4 file system on it, and a second
    // loop device whose backing file lies on that file system. Each step needs the one before, so
    // the first failure stores its text and returns, leaving the later pointers null. Check
    // isValid() before using the accessors or freeze().
    explicit FreezableDevice(const QString &directory)
        : image(directory + QStringLiteral("/freezable-fs.img"), 64 * kMiB)
    {
        if (!image.isValid()) {
            error = image.error();
            return;
        }
        if (!runCommand(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), image.devicePath()}).succeeded()) {
            error = QStringLiteral("mkfs.ext4 failed");
            return;
        }
        mount = std::make_unique<ScratchMount>(image.devicePath(), QStringLiteral("ext4"));
        if (!mount->isValid()) {
            error = mount->error();
            return;
        }
        disk = std::make_unique<ScratchLoopDevice>(mount->filePath(QStringLiteral("disk.img")), 16 * kMiB);
        if (!disk->isValid())
            error = disk->error();
    }
    bool isValid() const { return error.isEmpty(); }
    QString devicePath() const { return disk->devicePath(); }
    QString backingFile() const { return disk->backingFile(); }
    // Freezes the ext4 mount, not the upper loop device. That device stays open and accepts
    // requests, but its writes have to reach a file on the frozen file system and wait there until
    // the thaw.
    std::unique_ptr<FrozenFileSystem> freeze() const { return std::make_unique<FrozenFileSystem>(mount->mountPoint()); }

    // The member order matters for teardown, which runs in reverse: first the upper loop device
    // whose file lies on the mount, then the mount, then the loop device that carries the file
    // system. Any other order would take a layer away while it is still in use.
    ScratchLoopDevice image;
    std::unique_ptr<ScratchMount> mount;
    std::unique_ptr<ScratchLoopDevice> disk;
    QString error;
};

} // namespace

// Each test creates its own device with limits suited to its medium and, where log text matters, a
// sink recorder. The directory is shared by the tests, so file names must differ or be removed
// before reuse. Tests that need loop devices skip themselves when these are unavailable.
class TestAsyncWriteQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void depthOneWritesSynchronously();
    void setAsyncQueueDepth_data();
    void setAsyncQueueDepth();
    void queuedWritesCompleteInOrder();
    void synchronousWriteContinuesAfterQueuedWrites();
    void firstFailureIsLatched();
    void failuresPartWayKeepTheQueueRunning();
    void failedWriteNamesTheMedium_data();
    void failedWriteNamesTheMedium();
    void cancelRefusesSubmissions();
    void completionsKeepTheWatchdogAway();
    void reduceQueueDepthForRecovery_data();
    void reduceQueueDepthForRecovery();
    void fallbackWithNothingQueued();
    void fallbackReplaysQueuedWritesAndGoesOnSynchronously();
    void failedReplayStillCallsEveryWriteBack();
    void drainAndSwitchToSync();

    void stalledDeviceTimesOutInsteadOfWaitingForever();
    void stalledDeviceCancelAndDrain();

private:
    QTemporaryDir m_dir;
    // The number of open descriptors before the current test, which cleanup() expects to find
    // again.
    int m_descriptorsBefore = 0;
};

void TestAsyncWriteQueue::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Launches one child process before init() takes its first count, so descriptors that a first
    // launch may keep open are part of the baseline and don't look like a leak of the first test
    // that runs a command.
    runCommand(QStringLiteral("true"), {});
}

void TestAsyncWriteQueue::init()
{
    m_descriptorsBefore = openDescriptorCount();
}

void TestAsyncWriteQueue::cleanup()
{
    // Runs after the test function has returned and its local devices, mounts and files are gone,
    // also when the test failed. It waits for the count instead of reading it once, because a
    // replay thread abandoned after a timeout may let go of its descriptor a little later.
    QCOMPARE(waitForDescriptorCount(m_descriptorsBefore), m_descriptorsBefore);
}

void TestAsyncWriteQueue::depthOneWritesSynchronously()
{
    CompletionLog log;
    const QByteArray block = patternBytes(4096, 1);
    // No queue depth is set in this test, so it checks the behaviour a fresh device starts with.
    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.CreateTestFile(m_dir.filePath(QStringLiteral("depth-one.img")).toStdString(), 0), FileError::Success);
    QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(), log.callbackFor(0)), FileError::Success);
    // Called back before the call returned, on the caller's thread.
    QCOMPARE(log.entries().size(), size_t(1));
    QCOMPARE(log.entries()[0].error, FileError::Success);
    QCOMPARE(log.entries()[0].bytes, size_t(4096));
    QVERIFY(log.entries()[0].onCallerThread);
    QCOMPARE(device.GetPendingWriteCount(), 0);
    QCOMPARE(device.WaitForPendingWrites(), FileError::Success);

    // Refusals are called back too.
    QCOMPARE(device.Close(), FileError::Success);
    QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(), log.callbackFor(1)), FileError::OpenError);
    // Checked before find(1) is dereferenced: find() returns null for an unknown id, and a failing
    // QCOMPARE leaves the test function first.
    QCOMPARE(log.countFor(1), 1);
    QCOMPARE(log.find(1)->error, FileError::OpenError);
}

void TestAsyncWriteQueue::setAsyncQueueDepth_data()
{
    QTest::addColumn<int>("depth");
    // What GetAsyncQueueDepth() must report afterwards. It differs from the request just for 0,
    // which is raised to 1.
    QTest::addColumn<int>("effective");
    QTest::addColumn<QStringList>("sinkLines");
    QTest::newRow("0 is synchronous") << 0 << 1 << QStringList{QStringLiteral("Async queue depth set to 1")};
    QTest::newRow("1 is synchronous") << 1 << 1 << QStringList{QStringLiteral("Async queue depth set to 1")};
    QTest::newRow("16 sets up the queue")
        << 16 << 16
        << QStringList{QStringLiteral("Initialized async I/O with queue depth 16"), QStringLiteral("Async queue depth set to 16")};
}

void TestAsyncWriteQueue::setAsyncQueueDepth()
{
    QFETCH(int, depth);
    QFETCH(int, effective);
    QFETCH(QStringList, sinkLines);
    LogSinkRecorder sink;
    LinuxFileOperations device(healthyMediumTiming());
    QVERIFY(device.SetAsyncQueueDepth(depth));
    QCOMPARE(device.GetAsyncQueueDepth(), effective);
    // Compares the complete list. The recorder exists before the device, so an additional line
    // from the construction or from the depth change would fail here as well.
    QCOMPARE(sink.lines(), sinkLines);
    QVERIFY(device.IsAsyncIOSupported());
}

void TestAsyncWriteQueue::queuedWritesCompleteInOrder()
{
    const QString path = m_dir.filePath(QStringLiteral("in-order.img"));
    // Many writes of different sizes, each from its own buffer that must stay untouched until
    // its callback has run.
    constexpr int writes = 300;
    std::vector<QByteArray> blocks;
    QByteArray expected;
    for (int i = 0; i < writes; ++i) {
        // Sizes run from 4 KiB to 28 KiB plus 0, 512 or 1024 bytes: write 0 has 4096 bytes, write
        // 1 has 8192 + 512 = 8704, write 5 has 24576 + 1024 = 25600. The index is also the seed,
        // so a block written to the wrong place shows up in the final comparison.
        blocks.push_back(patternBytes((i % 7 + 1) * 4 * kKiB + (i % 3) * 512, uint32_t(i)));
        expected += blocks.back();
    }
    CompletionLog log;
    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.CreateTestFile(path.toStdString(), 0), FileError::Success);
    // Far fewer units than the 300 writes, so submissions may have to wait for completions on the
    // way. That must not show in the result: each one still returns Success.
    QVERIFY(device.SetAsyncQueueDepth(16));

    // Starts with values other than the expected ones, so the zeros below show that the call
    // really wrote its five outputs.
    unsigned elapsed = 9, completed = 9, minimum = 9, maximum = 9, average = 9;
    device.GetAsyncIOStats(elapsed, completed, minimum, maximum, average);
    QCOMPARE(QList<unsigned>({elapsed, completed, minimum, maximum, average}), QList<unsigned>({0, 0, 0, 0, 0}));

    // The sum of the sizes submitted so far, which is where the next write must start. After the
    // first two blocks Tell() has to give 4096 + 8704 = 12800, even if neither is on the medium
    // yet.
    uint64_t submitted = 0;
    for (int i = 0; i < writes; ++i) {
        QCOMPARE(device.AsyncWriteSequential(bytesOf(blocks[i]), blocks[i].size(), log.callbackFor(i)), FileError::Success);
        submitted += blocks[i].size();
        // The position is reserved at submission, whether or not the write has run.
        QCOMPARE(device.Tell(), submitted);
    }
    QCOMPARE(device.WaitForPendingWrites(), FileError::Success);
    QCOMPARE(device.GetPendingWriteCount(), 0);

    const auto entries = log.entries();
    QCOMPARE(entries.size(), size_t(writes));
    // entries[i] is the i-th callback that arrived. Finding id i there for each index proves the
    // order of completion, and together with the size check above that no write was called back
    // twice or left out.
    for (int i = 0; i < writes; ++i) {
        QCOMPARE(entries[i].id, i);
        QCOMPARE(entries[i].error, FileError::Success);
        QCOMPARE(entries[i].bytes, size_t(blocks[i].size()));
        QVERIFY(!entries[i].onCallerThread);
    }

    device.GetAsyncIOStats(elapsed, completed, minimum, maximum, average);
    QCOMPARE(completed, unsigned(writes));
    // The durations depend on the machine, so the check is for their relation to one another. The
    // outputs were all zero after the first query, so a maximum above zero can't be a leftover.
    QVERIFY(minimum <= average && average <= maximum);
    QVERIFY(maximum > 0);
    device.ResetAsyncIOStats();
    device.GetAsyncIOStats(elapsed, completed, minimum, maximum, average);
    QCOMPARE(QList<unsigned>({elapsed, completed, minimum, maximum, average}), QList<unsigned>({0, 0, 0, 0, 0}));

    QCOMPARE(device.Close(), FileError::Success);
    // The file was created with size 0, so its length comes from the writes alone. The comparison
    // covers length, order and content at once.
    QVERIFY(readFile(path) == expected);
}

void TestAsyncWriteQueue::synchronousWriteContinuesAfterQueuedWrites()
{
    const QString path = m_dir.filePath(QStringLiteral("continue.img"));
    const QByteArray queued = patternBytes(kMiB, 2);
    CompletionLog log;
    LinuxFileOperations device(healthyMediumTiming());
    // The file is 8 MiB long from the start and writing begins at 4 MiB, which shows that the
    // queue takes its first offset from Seek() and not from the beginning or the end of the file.
    QCOMPARE(device.CreateTestFile(path.toStdString(), 8 * kMiB), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(16));
    QCOMPARE(device.Seek(4 * kMiB), FileError::Success);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(device.AsyncWriteSequential(bytesOf(queued) + i * 256 * kKiB, 256 * kKiB, log.callbackFor(i)),
                 FileError::Success);
    const QByteArray marker = patternBytes(4096, 3);
    // Issued without waiting for the queue first. The four queued pieces have reserved 4 MiB to 5
    // MiB, so this block must land at 5 MiB whether or not they have been written, leaving the
    // position at 5242880 + 4096 = 5246976.
    QCOMPARE(device.WriteSequential(bytesOf(marker), marker.size()), FileError::Success);
    QCOMPARE(device.WaitForPendingWrites(), FileError::Success);
    QCOMPARE(device.Tell(), uint64_t(5 * kMiB + 4096));
    QCOMPARE(device.Close(), FileError::Success);

    const QByteArray content = readFile(path);
    QVERIFY(content.mid(4 * kMiB, kMiB) == queued);
    QVERIFY(content.mid(5 * kMiB, 4096) == marker);
}

void TestAsyncWriteQueue::firstFailureIsLatched()
{
    // Every write to /dev/full fails with ENOSPC.
    const QString link = m_dir.filePath(QStringLiteral("full"));
    // The directory is shared and failedWriteNamesTheMedium() uses the same name. QFile::link()
    // fails if the name exists. Removing takes away the link itself, not the device it points to.
    QFile::remove(link);
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), link));
    CompletionLog log;
    const QByteArray block = patternBytes(4096, 4);
    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.OpenDevice(link.toStdString()), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(4));

    // Submission reports Success because the write is merely queued at this point. Its failure
    // becomes visible through the callback and through the wait that follows.
    QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(), log.callbackFor(0)), FileError::Success);
    QCOMPARE(device.WaitForPendingWrites(), FileError::WriteError);
    QCOMPARE(log.find(0)->error, FileError::WriteError);
    QCOMPARE(log.find(0)->bytes, size_t(0));

    // Later submissions are refused with the latched error, called back at once.
    QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(), log.callbackFor(1)), FileError::WriteError);
    QCOMPARE(log.countFor(1), 1);
    QCOMPARE(log.find(1)->error, FileError::WriteError);
    QVERIFY(log.find(1)->onCallerThread);
    // Waiting again gives the same error although nothing is pending: reporting the latched error
    // does not clear it. Close() still returns Success, so a caller must take the write result
    // from the wait and not from Close().
    QCOMPARE(device.WaitForPendingWrites(), FileError::WriteError);
    QCOMPARE(device.Close(), FileError::Success);
    QFile::remove(link);
}

void TestAsyncWriteQueue::failuresPartWayKeepTheQueueRunning()
{
    if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    // The file system holds at most 2 MiB while the image on it claims 16 MiB, so twelve writes of
    // 1 MiB each stay within the device's size but can't all be stored.
    ScratchMount small(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=2m"));
    QVERIFY2(small.isValid(), qPrintable(small.error()));
    ScratchLoopDevice loop(small.filePath(QStringLiteral("overcommitted.img")), 16 * kMiB);
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));

    olvn_obrel::AlignedBuffer block(kMiB, 4096);
    std::memset(block.data(), 0x5a, kMiB);
    CompletionLog log;
    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.OpenDevice(loop.devicePath().toStdString()), FileError::Success);
    // More units than the twelve writes, so no submission has to wait for a free one. Several
    // writes can be queued before the first failure is known, which is the case this test is
    // after.
    QVERIFY(device.SetAsyncQueueDepth(32));
    // How many get in depends on timing: once the failure is latched, later submissions are
    // refused. Refused ones are called back too, so the log must reach twelve entries either way.
    int accepted = 0;
    for (int i = 0; i < 12; ++i) {
        if (device.AsyncWriteSequential(block.data(), kMiB, log.callbackFor(i)) == FileError::Success)
            ++accepted;
    }
    QCOMPARE(device.WaitForPendingWrites(), FileError::WriteError);

    // Each write called back once: successes while the file system had room, then failures.
    const auto entries = log.entries();
    QCOMPARE(entries.size(), size_t(12));
    int successes = 0;
    for (int i = 0; i < 12; ++i) {
        QCOMPARE(log.countFor(i), 1);
        // The index is the order of arrival, not the write's number. While the failures have not
        // begun, the successes counted so far equal the index. A success after a failure, say at
        // index 4 with 2 counted, would break that.
        if (entries[i].error == FileError::Success) {
            QCOMPARE(successes, i); // no success after the first failure
            ++successes;
        } else {
            QCOMPARE(entries[i].error, FileError::WriteError);
            QCOMPARE(entries[i].bytes, size_t(0));
        }
    }
    QVERIFY(successes >= 1 && successes < 12);
    // At least one write was accepted and then failed in the queue. Without this check the test
    // would also pass if the failures were nothing but refusals at submission.
    QVERIFY(accepted > successes);
    QCOMPARE(device.AsyncWriteSequential(block.data(), kMiB, log.callbackFor(99)), FileError::WriteError);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestAsyncWriteQueue::failedWriteNamesTheMedium_data()
{
    QTest::addColumn<QString>("medium");
    QTest::addColumn<bool>("queued");
    QTest::addColumn<olvn_obrel::WriteErrorClass>("expected");
    // Each medium is tried in both modes with the same expected class, so a difference between the
    // queued and the synchronous path shows up as one failing row of a pair.
    for (const bool queued : {false, true}) {
        const char *how = queued ? "queued" : "synchronous";
        QTest::addRow("%s, /dev/full", how) << "/dev/full" << queued << olvn_obrel::WriteErrorClass::DiskFull;
        QTest::addRow("%s, loop device on a full tmpfs", how) << "full" << queued << olvn_obrel::WriteErrorClass::DiskFull;
        QTest::addRow("%s, loop device made read-only after the open", how)
            << "read-only" << queued << olvn_obrel::WriteErrorClass::WriteProtected;
    }
}

// A queued write that fails says why as a synchronous one does: the errno of the
// failure is kept for the classification of the pipeline's message.
void TestAsyncWriteQueue::failedWriteNamesTheMedium()
{
    QFETCH(QString, medium);
    QFETCH(bool, queued);
    QFETCH(olvn_obrel::WriteErrorClass, expected);

    // Declared in this order, and both before the device, because destruction runs in reverse: the
    // device is closed first, then the loop device is detached, then the tmpfs that holds its
    // backing file is unmounted.
    std::unique_ptr<ScratchMount> small;
    std::unique_ptr<ScratchLoopDevice> loop;
    QString path;
    if (medium == QLatin1String("/dev/full")) {
        path = m_dir.filePath(QStringLiteral("full"));
        // The synchronous row leaves its link behind, and creating the link again for the queued
        // row would fail.
        QFile::remove(path);
        QVERIFY(QFile::link(medium, path));
    } else {
        if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QString backing = m_dir.filePath(QStringLiteral("read-only-later.img"));
        if (medium == QLatin1String("full")) {
            small = std::make_unique<ScratchMount>(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=2m"));
            QVERIFY2(small->isValid(), qPrintable(small->error()));
            backing = small->filePath(QStringLiteral("overcommitted.img"));
        }
        loop = std::make_unique<ScratchLoopDevice>(backing, 16 * kMiB);
        QVERIFY2(loop->isValid(), qPrintable(loop->error()));
        path = loop->devicePath();
    }

    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.OpenDevice(path.toStdString()), FileError::Success);
    // The read-only mark stays with the loop device after it is detached: it is taken
    // off again however the test ends, so the next user of the device gets it writable.
    struct WritableAgain {
        // Stays empty unless the read-only case fills it, so for the other media the destructor
        // runs no command.
        QString device;
        ~WritableAgain()
        {
            if (!device.isEmpty())
                runCommand(QStringLiteral("blockdev"), {QStringLiteral("--setrw"), device});
        }
    } writableAgain;
    if (medium == QLatin1String("read-only")) {
        // Set before the command runs, so the device is made writable again even if the check of
        // the command's result ends the test.
        writableAgain.device = path;
        const CommandResult setro = runCommand(QStringLiteral("blockdev"), {QStringLiteral("--setro"), path});
        QVERIFY2(setro.succeeded(), qPrintable(setro.describe()));
    }
    if (queued)
        QVERIFY(device.SetAsyncQueueDepth(8));

    olvn_obrel::AlignedBuffer block(kMiB, 4096);
    std::memset(block.data(), 0x5a, kMiB);
    FileError result = FileError::Success;
    // Stops at the first error. A synchronous write returns its own failure. A queued one returns
    // Success at submission, so its failure appears either at a later submission, through the
    // latched error, or not before the wait below.
    for (int i = 0; i < 12 && result == FileError::Success; ++i) {
        result = queued ? device.AsyncWriteSequential(block.data(), kMiB, [](FileError, size_t) {})
                        : device.WriteSequential(block.data(), kMiB);
    }
    const FileError drained = device.WaitForPendingWrites();
    // Takes whichever place reported the failure first. If the twelve submissions were all
    // accepted before the first write failed, result is still Success and the wait has the error.
    QCOMPARE(result == FileError::Success ? drained : result, FileError::WriteError);
    QCOMPARE(device.ClassifyLastWriteError(), expected);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestAsyncWriteQueue::cancelRefusesSubmissions()
{
    CompletionLog log;
    const QByteArray block = patternBytes(4096, 5);
    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.CreateTestFile(m_dir.filePath(QStringLiteral("cancel.img")).toStdString(), 0), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(4));
    QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(), log.callbackFor(0)), FileError::Success);
    // Comes right after the submission, so the first write may be queued, running or done by now.
    // The checks below hold for each of these cases.
    device.CancelAsyncIO();
    QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(), log.callbackFor(1)), FileError::Cancelled);
    QCOMPARE(log.find(1)->error, FileError::Cancelled);
    // The write queued before the cancel still runs and is called back; with nothing
    // pending the wait reports the latched result.
    QVERIFY(log.waitForCount(2));
    // Polls, because the log records an entry before the callback has returned, and a write can
    // count as pending until then.
    QTRY_COMPARE(device.GetPendingWriteCount(), 0);
    // A cancel alone doesn't make the wait fail. With writes still pending it returns Cancelled,
    // as stalledDeviceCancelAndDrain() shows.
    QCOMPARE(device.WaitForPendingWrites(), FileError::Success);
    QCOMPARE(log.find(0)->error, FileError::Success);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestAsyncWriteQueue::completionsKeepTheWatchdogAway()
{
    // Completions arrive every 100 ms for far longer than the emergency limit: the wait is
    // woken each time and never hands over to the fallback.
    AsyncIOTiming timing = healthyMediumTiming();
    // Longer than the 100 ms between completions, so a healthy drain is woken by completions
    // before a slice runs out.
    timing.drainWaitSlice = 300ms;
    timing.drainEmergencyLimit = 1200ms;
    LogSinkRecorder sink;
    CompletionLog log;
    const QByteArray block = patternBytes(4096, 6);
    LinuxFileOperations device(timing);
    QCOMPARE(device.CreateTestFile(m_dir.filePath(QStringLiteral("slow.img")).toStdString(), 0), FileError::Success);
    // Deeper than the 30 writes, so the submission loop needn't wait for completions and the time
    // falls into the drain being measured.
    QVERIFY(device.SetAsyncQueueDepth(64));
    constexpr int writes = 30;
    for (int i = 0; i < writes; ++i)
        QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(),
                                             log.callbackFor(i, [](FileError) { std::this_thread::sleep_for(100ms); })),
                 FileError::Success);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(device.WaitForPendingWrites(), FileError::Success);
    // Thirty callbacks of 100 ms take about 3 s against a limit of 1.2 s. Without this check the
    // test would prove nothing on a run where the drain ended before the limit could apply.
    QVERIFY(timer.elapsed() > timing.drainEmergencyLimit.count());
    QVERIFY(!device.IsInSyncFallbackMode());
    QVERIFY(!sink.containsPrefix(QStringLiteral("WaitForPendingWrites: EMERGENCY")));
    QCOMPARE(log.entries().size(), size_t(writes));
    QCOMPARE(device.Close(), FileError::Success);
}

void TestAsyncWriteQueue::reduceQueueDepthForRecovery_data()
{
    // Only a lower depth takes effect: 16 to 3 is applied, 16 to 20 is ignored. The floor of 2
    // applies to a running queue, so a request for 1 gives 2, while a device that is already
    // synchronous stays at 1 and isn't raised. An empty sinkLine stands for no log output.
    QTest::addColumn<int>("initial");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("reported");
    QTest::addColumn<QString>("sinkLine");
    QTest::newRow("lowered") << 16 << 3 << 3 << QStringLiteral("Queue depth reduced for recovery: 16 -> 3 (pending: 0)");
    QTest::newRow("never below 2") << 16 << 1 << 2 << QStringLiteral("Queue depth reduced for recovery: 16 -> 2 (pending: 0)");
    QTest::newRow("same depth") << 16 << 16 << 16 << QString();
    QTest::newRow("higher depth") << 16 << 20 << 16 << QString();
    QTest::newRow("synchronous stays so") << 1 << 0 << 1 << QString();
}

void TestAsyncWriteQueue::reduceQueueDepthForRecovery()
{
    QFETCH(int, initial);
    QFETCH(int, requested);
    QFETCH(int, reported);
    QFETCH(QString, sinkLine);
    LogSinkRecorder sink;
    LinuxFileOperations device(healthyMediumTiming());
    QVERIFY(device.SetAsyncQueueDepth(initial));
    // Drops the lines logged while the initial depth was set, so that the comparison sees the
    // reduction alone.
    sink.clear();
    device.ReduceQueueDepthForRecovery(requested);
    QCOMPARE(device.GetAsyncQueueDepth(), reported);
    QCOMPARE(sink.lines(), sinkLine.isEmpty() ? QStringList() : QStringList{sinkLine});
}

void TestAsyncWriteQueue::fallbackWithNothingQueued()
{
    LogSinkRecorder sink;
    CompletionLog log;
    const QByteArray block = patternBytes(4096, 7);
    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.CreateTestFile(m_dir.filePath(QStringLiteral("empty-fallback.img")).toStdString(), 0),
             FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(4));
    sink.clear();
    QCOMPARE(device.AttemptSyncFallback(), FileError::Success);
    QVERIFY(device.IsInSyncFallbackMode());
    QCOMPARE(sink.lines(), QStringList{QStringLiteral("Sync fallback: no pending writes to replay")});
    // Not cancelled: a submission is written synchronously.
    QCOMPARE(device.AsyncWriteSequential(bytesOf(block), block.size(), log.callbackFor(0)), FileError::Success);
    QCOMPARE(log.countFor(0), 1);
    // The depth was set to 4, so running on the caller's thread comes from the fallback mode and
    // not from a depth of 1.
    QVERIFY(log.find(0)->onCallerThread);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestAsyncWriteQueue::fallbackReplaysQueuedWritesAndGoesOnSynchronously()
{
    const QString path = m_dir.filePath(QStringLiteral("fallback.img"));
    std::vector<QByteArray> blocks;
    // Sizes grow from 65536 to 68096 bytes in steps of 512 and the seeds differ, so a replayed
    // write that lands at a wrong offset or with another block's data changes the file.
    for (int i = 0; i < 6; ++i)
        blocks.push_back(patternBytes(64 * kKiB + i * 512, uint32_t(10 + i)));
    const QByteArray tail = patternBytes(4096, 20);
    LogSinkRecorder sink;
    CompletionLog log;
    Gate gate;
    LinuxFileOperations device(healthyMediumTiming());
    // Declared after the device and so run before its destructor. On an early return the queue's
    // thread would otherwise still be held in the gate while the device is being torn down.
    const auto letGo = qScopeGuard([&] { gate.open(); });
    QCOMPARE(device.CreateTestFile(path.toStdString(), 0), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(8));

    // The first write's callback holds the queue, so the next five stay queued.
    QCOMPARE(device.AsyncWriteSequential(bytesOf(blocks[0]), blocks[0].size(),
                                         log.callbackFor(0, [&](FileError) { gate.waitInside(); })),
             FileError::Success);
    QVERIFY(gate.waitUntilEntered());
    uint64_t offset = blocks[0].size();
    for (int i = 1; i < 6; ++i)
        QCOMPARE(device.AsyncWriteSequential(bytesOf(blocks[i]), blocks[i].size(), log.callbackFor(i)), FileError::Success);

    // The list leaves out the first write, which has already been taken from the queue. Offsets
    // continue from it: write 1 starts at 65536, write 2 at 65536 + 66048 = 131584. The data
    // pointers are those of the callers' buffers, not of copies.
    const auto queued = device.GetPendingWritesSorted();
    QCOMPARE(queued.size(), size_t(5));
    for (int i = 1; i < 6; ++i) {
        QCOMPARE(queued[i - 1].offset, offset);
        QCOMPARE(queued[i - 1].size, size_t(blocks[i].size()));
        QCOMPARE(queued[i - 1].data, bytesOf(blocks[i]));
        offset += blocks[i].size();
    }

    // The queue's thread is still held in the first callback, so the five replayed writes can't be
    // its work. The thread recorded for their callbacks confirms that the caller's thread ran
    // them.
    QCOMPARE(device.AttemptSyncFallback(), FileError::Success);
    QVERIFY(device.IsInSyncFallbackMode());
    QVERIFY(sink.contains(QStringLiteral("Sync fallback: replaying 5 writes synchronously")));
    QCOMPARE(sink.lines().constLast(), QStringLiteral("Sync fallback successful - continuing in sync mode"));
    for (int i = 1; i < 6; ++i) {
        QCOMPARE(log.countFor(i), 1);
        QCOMPARE(log.find(i)->error, FileError::Success);
        QVERIFY(log.find(i)->onCallerThread);
    }
    QCOMPARE(device.GetPendingWriteCount(), 1); // the first write, still in its callback

    // From now on writes are synchronous and continue after the last submission.
    QCOMPARE(device.AsyncWriteSequential(bytesOf(tail), tail.size(), log.callbackFor(6)), FileError::Success);
    QCOMPARE(log.countFor(6), 1);

    gate.open();
    // The first write stops being pending when its callback returns, which happens on the other
    // thread some time after the gate opens.
    QTRY_COMPARE(device.GetPendingWriteCount(), 0);
    QCOMPARE(device.Close(), FileError::Success);
    QCOMPARE(log.entries().size(), size_t(7));
    QByteArray expected;
    for (const QByteArray &block : blocks)
        expected += block;
    // The six blocks add up to 400896 bytes and the tail follows there, although it was written
    // while the first write still counted as pending.
    QVERIFY(readFile(path) == expected + tail);
}

void TestAsyncWriteQueue::failedReplayStillCallsEveryWriteBack()
{
    if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    // The replay runs out of room on a 1 MiB file system at its second write.
    ScratchMount small(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=1m"));
    QVERIFY2(small.isValid(), qPrintable(small.error()));
    const QByteArray first = patternBytes(4096, 30);
    const QByteArray half = patternBytes(512 * kKiB, 31);
    LogSinkRecorder sink;
    CompletionLog log;
    Gate gate;
    LinuxFileOperations device(healthyMediumTiming());
    const auto letGo = qScopeGuard([&] { gate.open(); });
    QCOMPARE(device.CreateTestFile(small.filePath(QStringLiteral("small.img")).toStdString(), 0), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(8));
    QCOMPARE(device.AsyncWriteSequential(bytesOf(first), first.size(),
                                         log.callbackFor(0, [&](FileError) { gate.waitInside(); })),
             FileError::Success);
    QVERIFY(gate.waitUntilEntered());
    // The four writes share one buffer, which works because nothing modifies it before the last
    // callback.
    for (int i = 1; i <= 4; ++i)
        QCOMPARE(device.AsyncWriteSequential(bytesOf(half), half.size(), log.callbackFor(i)), FileError::Success);

    QCOMPARE(device.AttemptSyncFallback(), FileError::WriteError);
    // The offset is where the failing write starts, 4096 + 524288 = 528384. It would end at
    // 1052672, beyond the 1048576 bytes the file system can hold.
    QVERIFY(sink.contains(QStringLiteral("Sync fallback: write failed at offset %1").arg(4096 + 512 * kKiB)));
    // The failing write and those behind it are called back with the failure, once each.
    QCOMPARE(log.find(1)->error, FileError::Success);
    for (int i = 2; i <= 4; ++i) {
        QCOMPARE(log.countFor(i), 1);
        QCOMPARE(log.find(i)->error, FileError::WriteError);
        QCOMPARE(log.find(i)->bytes, size_t(0));
    }
    gate.open();
    QTRY_COMPARE(device.GetPendingWriteCount(), 0);
    // The first write had already left the queue, so the fallback neither replays it nor calls it
    // back with the replay's failure.
    QCOMPARE(log.countFor(0), 1);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestAsyncWriteQueue::drainAndSwitchToSync()
{
    CompletionLog log;
    const QByteArray block = patternBytes(4096, 8);
    LogSinkRecorder sink;
    LinuxFileOperations device(healthyMediumTiming());
    QCOMPARE(device.CreateTestFile(m_dir.filePath(QStringLiteral("drain.img")).toStdString(), 0), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(16));
    sink.clear();
    // The first half covers a queue that is set up but empty: one log line, no waiting, and the
    // switch still takes place.
    QVERIFY(device.DrainAndSwitchToSync(kHealthyDrainStallSeconds));
    QCOMPARE(sink.lines(), QStringList{QStringLiteral("DrainAndSwitchToSync: No pending writes, switching to sync mode")});
    QVERIFY(device.IsInSyncFallbackMode());

    LinuxFileOperations queued(healthyMediumTiming());
    QCOMPARE(queued.CreateTestFile(m_dir.filePath(QStringLiteral("drain2.img")).toStdString(), 0), FileError::Success);
    QVERIFY(queued.SetAsyncQueueDepth(16));
    // Five callbacks of 60 ms keep the queue busy for about 300 ms, so writes are still pending
    // when the drain begins and it has something to report.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(queued.AsyncWriteSequential(bytesOf(block), block.size(),
                                             log.callbackFor(i, [](FileError) { std::this_thread::sleep_for(60ms); })),
                 FileError::Success);
    sink.clear();
    QVERIFY(queued.DrainAndSwitchToSync(kHealthyDrainStallSeconds));
    QCOMPARE(queued.GetPendingWriteCount(), 0);
    const QStringList lines = sink.lines();
    // The number of pending writes depends on how many finished before the drain looked, so the
    // text is checked around it. The elapsed time in the last line is left out for the same
    // reason.
    QVERIFY2(lines.first().startsWith(QLatin1String("DrainAndSwitchToSync: Waiting for ")), qPrintable(lines.join('\n')));
    QVERIFY(lines.first().endsWith(
        QStringLiteral(" pending writes to drain (stall timeout: %1s per completion)").arg(kHealthyDrainStallSeconds)));
    QVERIFY(sink.containsPrefix(QStringLiteral("DrainAndSwitchToSync: Draining... ")));
    QVERIFY(lines.last().startsWith(QLatin1String("DrainAndSwitchToSync: Successfully drained all writes in ")));
    QVERIFY(lines.last().endsWith(QLatin1String("ms - now in sync mode")));
    QCOMPARE(queued.Close(), FileError::Success);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestAsyncWriteQueue::stalledDeviceTimesOutInsteadOfWaitingForever()
{
    if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    FreezableDevice disk(m_dir.path());
    QVERIFY2(disk.isValid(), qPrintable(disk.error));
    // Taken after the disk is built but before the device is opened, so it is the count to return
    // to once the device and its abandoned threads have let go of their descriptors.
    const int descriptorsWithoutDevice = openDescriptorCount();

    // Unaligned sizes: each write takes several system calls (read-modify-write of its
    // partial sectors), so a thread still busy after the timeout would issue fresh calls.
    constexpr qint64 blockSize = 64 * kKiB + 100;
    std::vector<olvn_obrel::AlignedBuffer> blocks;
    for (int i = 0; i < 6; ++i) {
        blocks.emplace_back(blockSize, 4096);
        const QByteArray pattern = patternBytes(blockSize, uint32_t(40 + i));
        std::memcpy(blocks.back().data(), pattern.constData(), pattern.size());
    }
    LogSinkRecorder sink;
    CompletionLog log;
    LinuxFileOperations device(stalledMediumTiming());
    QCOMPARE(device.OpenDevice(disk.devicePath().toStdString()), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(4));
    // Remembered because the timeout closes the descriptor. The test later puts another file on
    // this number to see whether a late write still uses it.
    const int deviceNumber = device.GetHandle();
    // A copy of the second block's original bytes, made while the buffer is intact. The callback
    // of that write fills the buffer with 0xee, so the buffer itself is no use for the comparison
    // at the end.
    const QByteArray replayedBytes(reinterpret_cast<const char *>(blocks[1].data()), blockSize);
    std::unique_ptr<FrozenFileSystem> frozen = disk.freeze();
    QVERIFY2(frozen->isFrozen(), qPrintable(frozen->error()));

    // Four writes take the four units; the first is stuck in the device, three wait queued.
    for (int i = 0; i < 4; ++i) {
        auto reuseBuffer = [&, i](FileError) {
            // The caller reuses a buffer once its write has been called back.
            std::memset(blocks[i].data(), 0xee, blocks[i].size());
        };
        QCOMPARE(device.AsyncWriteSequential(blocks[i].data(), blocks[i].size(), log.callbackFor(i, reuseBuffer)),
                 FileError::Success);
    }
    // The position counts the four reservations, 4 * 65636 = 262544 bytes, although nothing has
    // completed.
    QCOMPARE(device.Tell(), uint64_t(4 * blockSize));
    QCOMPARE(log.entries().size(), size_t(0));

    // With no completion for the stall limit, the next submission gives up.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(device.AsyncWriteSequential(blocks[4].data(), blocks[4].size(), log.callbackFor(4)), FileError::Timeout);
    QVERIFY(timer.elapsed() >= 1000);
    QCOMPARE(log.find(4)->error, FileError::Timeout);
    QVERIFY(sink.contains(QStringLiteral("AsyncWriteSequential: no write completed for 1s with 4 writes pending - "
                                         "device not responding")));
    QVERIFY(!device.IsInSyncFallbackMode());
    // Three, while the log messages speak of four pending writes: the one stuck in the device has
    // left the queue but still counts as pending. Those three are what the fallback can replay.
    QCOMPARE(device.GetPendingWritesSorted().size(), size_t(3));
    QVERIFY(device.IsOpen());

    // The drain's watchdog hands over to the fallback, whose first replay times out too.
    QCOMPARE(device.WaitForPendingWrites(), FileError::Timeout);
    // The first write is in the device's hands, so the replay begins with the second, which starts
    // at 65636.
    const uint64_t replayOffset = blockSize;
    const QStringList expectedTail{
        QStringLiteral("WaitForPendingWrites: EMERGENCY timeout after 2s with 4 writes still pending - forcing sync fallback"),
        QStringLiteral("Sync fallback: replaying 3 writes synchronously"),
        QStringLiteral("Timeout: write at offset %1 - closing fd").arg(replayOffset),
        QStringLiteral("Sync fallback: write timed out at offset %1").arg(replayOffset)};
    // Comparing the last four lines as a block fixes the order: the watchdog gives up, the replay
    // starts, its write times out and the descriptor is closed, then the fallback reports the
    // failure.
    QCOMPARE(sink.lines().mid(sink.lines().size() - 4), expectedTail);
    QVERIFY(sink.contains(QStringLiteral("WaitForPendingWrites: 4 writes pending after 1s")));
    QVERIFY(!device.IsOpen());
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(log.countFor(i), 1);
        QCOMPARE(log.find(i)->error, FileError::Timeout);
    }
    // The stuck write must not be called back before the device has let go of it, since its caller
    // would then reuse a buffer that is still being read. It remains the one pending write.
    QCOMPARE(log.countFor(0), 0);
    QCOMPARE(device.GetPendingWriteCount(), 1);

    // The closed number goes to the next file opened; no image byte may reach it.
    const QString bystanderPath = m_dir.filePath(QStringLiteral("bystander"));
    const int opened = ::open(QFile::encodeName(bystanderPath).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(opened >= 0);
    int bystander = opened;
    // open() returns the lowest free number, which may be below the closed one. F_DUPFD_CLOEXEC
    // then gives the lowest free number from deviceNumber upwards, which is deviceNumber itself as
    // long as nothing else has taken it. The comparison below makes sure of that.
    if (opened != deviceNumber) {
        bystander = ::fcntl(opened, F_DUPFD_CLOEXEC, deviceNumber);
        ::close(opened);
    }
    const auto closeBystander = qScopeGuard([&] { ::close(bystander); });
    QCOMPARE(bystander, deviceNumber);

    frozen->thaw();
    // Five entries: the refused fifth submission, the three replay timeouts and now the first
    // write, which completes normally after the thaw even though the device reports itself closed.
    QVERIFY(log.waitForCount(5));
    QCOMPARE(log.find(0)->error, FileError::Success);
    QTRY_COMPARE(device.GetPendingWriteCount(), 0);
    // The timed-out replay thread ends too, and lets go of its descriptor.
    QCOMPARE(waitForDescriptorCount(descriptorsWithoutDevice + 1), descriptorsWithoutDevice + 1); // + the bystander
    // The file was created empty, so even one stray write through the reused number would give it
    // a size.
    QCOMPARE(QFileInfo(bystanderPath).size(), qint64(0));

    // The replay wrote its own copy, not the buffer the caller reused after the timeout.
    {
        QFile medium(disk.devicePath());
        QVERIFY(medium.open(QIODevice::ReadOnly));
        QVERIFY(medium.seek(replayOffset));
        // The replay that was reported as timed out still finishes after the thaw. Its range must
        // hold the original pattern. Bytes of 0xee would mean that it read the caller's buffer
        // after handing it back.
        QVERIFY(medium.read(blockSize) == replayedBytes);
    }

    // Opening again starts at the beginning, not where the abandoned queue had got to.
    QCOMPARE(device.OpenDevice(disk.devicePath().toStdString()), FileError::Success);
    const QByteArray marker = patternBytes(4096, 50);
    QCOMPARE(device.WriteSequential(bytesOf(marker), marker.size()), FileError::Success);
    // Exactly one marker past the start. Had the old position survived the reopening, it would lie
    // beyond 262544.
    QCOMPARE(device.Tell(), uint64_t(4096));
    QCOMPARE(device.Close(), FileError::Success);
    QFile medium(disk.devicePath());
    QVERIFY(medium.open(QIODevice::ReadOnly));
    QVERIFY(medium.read(4096) == marker);
    QFile::remove(bystanderPath);
}

void TestAsyncWriteQueue::stalledDeviceCancelAndDrain()
{
    if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    FreezableDevice disk(m_dir.path());
    QVERIFY2(disk.isValid(), qPrintable(disk.error));
    olvn_obrel::AlignedBuffer block(64 * kKiB, 4096);
    std::memset(block.data(), 0x33, block.size());
    LogSinkRecorder sink;
    CompletionLog log;
    LinuxFileOperations device(stalledMediumTiming());
    QCOMPARE(device.OpenDevice(disk.devicePath().toStdString()), FileError::Success);
    QVERIFY(device.SetAsyncQueueDepth(8));
    std::unique_ptr<FrozenFileSystem> frozen = disk.freeze();
    QVERIFY2(frozen->isFrozen(), qPrintable(frozen->error()));

    // The first write gets stuck in the device and the second waits behind it. Both use one
    // buffer, which stays unchanged throughout.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(device.AsyncWriteSequential(block.data(), block.size(), log.callbackFor(i)), FileError::Success);

    // Draining gives up once no write completed for the stall time.
    QVERIFY(!device.DrainAndSwitchToSync(1));
    QCOMPARE(sink.lines().constLast(),
             QStringLiteral("DrainAndSwitchToSync: Stalled - no completions for 1s, 2 writes still pending after 1s total"));

    // After a cancel the wait returns at once although writes are pending.
    device.CancelAsyncIO();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(device.WaitForPendingWrites(), FileError::Cancelled);
    // Staying under the 2 s emergency limit shows that the cancel ended the wait and not the
    // watchdog.
    QVERIFY(timer.elapsed() < stalledMediumTiming().drainEmergencyLimit.count());
    QCOMPARE(device.AsyncWriteSequential(block.data(), block.size(), log.callbackFor(2)), FileError::Cancelled);
    QCOMPARE(log.find(2)->error, FileError::Cancelled);

    // Writes already queued still run and call back once the device answers again.
    frozen->thaw();
    // Called after the thaw, and the log is checked straight afterwards without waiting, so
    // Close() itself has to see the two queued writes through before it returns. The third entry
    // is the refused submission.
    QCOMPARE(device.Close(), FileError::Success);
    QCOMPARE(log.entries().size(), size_t(3));
    QCOMPARE(log.countFor(0), 1);
    QCOMPARE(log.countFor(1), 1);
}

// The guiless variant creates a QCoreApplication, so the test needs no display. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAsyncWriteQueue)
#include "test_asyncwritequeue.moc"
