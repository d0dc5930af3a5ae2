// The poll thread's scan modes, waking and stopping, driven by a stand-in
// enumerator that counts and timestamps its calls. Nothing here crosses a
// queued connection, so ThreadSanitizer sees every hand-off (see CMakeLists.txt).

#include "countingenumerator.h"
#include "drivelistmodelpollthread.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>

using namespace std::chrono_literals;
using Drivelist::DeviceDescriptor;
using ScanMode = DriveListModelPollThread::ScanMode;

namespace {

// Debug lines written while one of these exists.
class MessageLog
{
public:
    // The lines are shared by all instances, so they are cleared here for each log to start empty,
    // and only one log may exist at a time.
    MessageLog()
    {
        s_lines.clear();
        // Qt takes a plain function pointer as handler, so the lambda cannot capture the object
        // and has to write to a static list. The list has no lock, so messages should come from
        // one thread while a log exists.
        _previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            s_lines << text;
        });
    }
    ~MessageLog() { qInstallMessageHandler(_previous); }
    QStringList lines() const { return s_lines; }

private:
    static inline QStringList s_lines;
    QtMessageHandler _previous;
};

// Paused waits that only a wake-up can end within a test's lifetime.
constexpr DriveListModelPollThread::Timings kWakeOnly{20ms, 60s};

} // namespace

class TestDriveListModelPollThread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void modeChangesAreSignalledOnce()
    {
        // The thread is never started in this test, so it needs no enumerator.
        DriveListModelPollThread thread(nullptr, DriveListModelPollThread::Timings());
        QSignalSpy changed(&thread, &DriveListModelPollThread::scanModeChanged);
        QCOMPARE(thread.scanMode(), DriveListModelPollThread::Normal);

        MessageLog log;
        // Setting the mode that is already in force neither emits the signal nor writes a line.
        thread.setScanMode(DriveListModelPollThread::Normal);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(log.lines(), QStringList());

        thread.setScanMode(DriveListModelPollThread::Paused);
        // The repeated Paused is dropped, so three calls give two signals and two log lines.
        thread.setScanMode(DriveListModelPollThread::Paused);
        thread.setScanMode(DriveListModelPollThread::Slow);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(0).at(0).value<ScanMode>(), DriveListModelPollThread::Paused);
        QCOMPARE(changed.at(1).at(0).value<ScanMode>(), DriveListModelPollThread::Slow);
        QCOMPARE(thread.scanMode(), DriveListModelPollThread::Slow);
        QCOMPARE(log.lines(), (QStringList{"Drive scan mode changed to: Paused", "Drive scan mode changed to: Slow"}));
    }

    // A receiver connected directly runs inside setScanMode; it must be able
    // to read and change the mode without deadlocking on the thread's lock.
    void directReceiverMayUseTheThread()
    {
        DriveListModelPollThread thread(nullptr, DriveListModelPollThread::Timings());
        QList<ScanMode> seen;
        connect(
            &thread, &DriveListModelPollThread::scanModeChanged, &thread,
            [&](ScanMode mode) {
                // Records what the getter returns and not the signal's argument, so the new mode
                // has to be stored before the signal goes out.
                seen << thread.scanMode();
                // Changes the mode from inside the signal. The nested call signals Normal, which
                // does not meet this condition, so the recursion ends there.
                if (mode == DriveListModelPollThread::Slow)
                    thread.setScanMode(DriveListModelPollThread::Normal);
            },
            Qt::DirectConnection);

        // Runs on a second thread so that a deadlock shows up as a timeout here and does not hang
        // the test itself.
        auto done = std::async(std::launch::async, [&] {
            thread.setScanMode(DriveListModelPollThread::Paused);
            thread.setScanMode(DriveListModelPollThread::Slow);
        });
        // The process is ended with qFatal because returning would not help: the future's
        // destructor waits for its task, and a deadlocked task never finishes.
        if (done.wait_for(10s) != std::future_status::ready)
            qFatal("setScanMode deadlocked: scanModeChanged was emitted with the lock held");
        // Only two modes are set from outside. The third entry comes from the receiver, which
        // answers Slow with Normal.
        QCOMPARE(seen, (QList<ScanMode>{DriveListModelPollThread::Paused, DriveListModelPollThread::Slow,
                                        DriveListModelPollThread::Normal}));
        QCOMPARE(thread.scanMode(), DriveListModelPollThread::Normal);
    }

    void pausedScansNothingUntilResumed_data()
    {
        QTest::addColumn<bool>("pauseBeforeStart");
        QTest::newRow("paused before start") << true;
        QTest::newRow("paused while polling") << false;
    }

    void pausedScansNothingUntilResumed()
    {
        QFETCH(bool, pauseBeforeStart);
        CountingEnumerator enumerator;
        DriveListModelPollThread thread(enumerator.function(), kWakeOnly);
        if (pauseBeforeStart)
            thread.setScanMode(DriveListModelPollThread::Paused);
        thread.startPolling();
        if (!pauseBeforeStart) {
            // Two scans show that the loop is running, so the standstill checked later is due to
            // the pause.
            QTRY_VERIFY(enumerator.calls() >= 2);
            thread.setScanMode(DriveListModelPollThread::Paused);
        }

        // A snapshot already under way when the pause came may still finish.
        QTest::qWait(200);
        const int callsWhenPaused = enumerator.calls();
        // With 20 ms between scans, 800 ms has room for dozens of them, so a loop that was still
        // running would be noticed.
        QTest::qWait(800);
        QCOMPARE(enumerator.calls(), callsWhenPaused);
        // A thread paused before it starts must not take even a first snapshot.
        if (pauseBeforeStart)
            QCOMPARE(callsWhenPaused, 0);

        // Only the wake-up can end the paused wait here (its slice is a minute).
        thread.setScanMode(DriveListModelPollThread::Normal);
        // The limit of 10 seconds is far below the 60-second slice, so a wait that merely ran out
        // could not pass.
        QTRY_VERIFY_WITH_TIMEOUT(enumerator.calls() > callsWhenPaused, 10000);
    }

    void pausesBetweenScans_data()
    {
        QTest::addColumn<ScanMode>("mode");
        QTest::addColumn<bool>("fivePauses");
        QTest::newRow("Normal") << DriveListModelPollThread::Normal << false;
        QTest::newRow("Slow") << DriveListModelPollThread::Slow << true;
    }

    void pausesBetweenScans()
    {
        QFETCH(ScanMode, mode);
        QFETCH(bool, fivePauses);
        constexpr qint64 pauseMs = 60;
        CountingEnumerator enumerator;
        // The pause of 60 ms puts the two modes well apart: at least 60 ms between scans for
        // Normal and at least 300 ms for Slow.
        DriveListModelPollThread thread(enumerator.function(), {std::chrono::milliseconds(pauseMs), 500ms});
        thread.setScanMode(mode);
        thread.startPolling();
        QTRY_VERIFY_WITH_TIMEOUT(enumerator.calls() >= 5, 20000);

        // The shortest gap suits both limits. If it reaches the lower limit, all gaps do, and for
        // the upper limit one prompt scan is enough, so a few delays on a busy machine do no harm.
        const qint64 gap = enumerator.shortestGap();
        QVERIFY2(gap >= pauseMs, qPrintable(QString::number(gap)));
        if (fivePauses)
            QVERIFY2(gap >= 5 * pauseMs, qPrintable(QString::number(gap)));
        else
            QVERIFY2(gap < 5 * pauseMs, qPrintable(QString::number(gap)));
    }

    // The destructor stops the thread from any state, waking a paused wait
    // rather than sitting it out, and nothing is enumerated afterwards.
    void destructionStopsTheThread_data()
    {
        QTest::addColumn<ScanMode>("mode");
        QTest::newRow("polling") << DriveListModelPollThread::Normal;
        QTest::newRow("slow") << DriveListModelPollThread::Slow;
        QTest::newRow("paused") << DriveListModelPollThread::Paused;
    }

    void destructionStopsTheThread()
    {
        QFETCH(ScanMode, mode);
        CountingEnumerator enumerator;
        auto thread = std::make_unique<DriveListModelPollThread>(enumerator.function(), kWakeOnly);
        thread->startPolling();
        QTRY_VERIFY(enumerator.calls() >= 1);
        thread->setScanMode(mode);
        // Gives the thread time to settle into the wait that belongs to the new mode before it is
        // destroyed.
        QTest::qWait(100);

        QElapsedTimer timer;
        timer.start();
        // Destroys the thread here so that its destructor can be timed. Without a wake-up, a
        // paused thread could take up to the 60-second slice to end.
        thread.reset();
        QVERIFY2(timer.elapsed() < 10000, "the destructor waited out a paused slice");
        const int calls = enumerator.calls();
        // Ten pauses of 20 ms fit into this wait, so a thread that had outlived its object would
        // add calls.
        QTest::qWait(200);
        QCOMPARE(enumerator.calls(), calls);
    }

    void failedSnapshotIsReported_data()
    {
        // The failure is a function in the table, so each row can throw its own exception type
        // from inside the enumerator.
        QTest::addColumn<std::function<void()>>("fail");
        QTest::addColumn<QString>("error");
        // The expected text is a fixed prefix followed by the exception's what(). Its wording,
        // including the path in brackets, comes from the C++ standard library, so another library
        // may phrase it differently.
        QTest::newRow("a listing that breaks off")
            << std::function<void()>([] {
                   throw std::filesystem::filesystem_error("directory iterator cannot advance", "/sys/block",
                                                           std::make_error_code(std::errc::io_error));
               })
            << "Failed to enumerate drives: filesystem error: directory iterator cannot advance: Input/output error "
               "[/sys/block]";
        QTest::newRow("no memory") << std::function<void()>([] { throw std::bad_alloc(); })
                                   << "Failed to enumerate drives: std::bad_alloc";
    }

    // An enumeration that throws does not end the process with the thread: the
    // snapshot is the error entry, and the next one is taken as usual.
    void failedSnapshotIsReported()
    {
        QFETCH(std::function<void()>, fail);
        QFETCH(QString, error);
        CountingEnumerator good;
        std::atomic<int> calls{0};
        DriveListModelPollThread::Enumerator enumerator = [&, next = good.function()] {
            // fetch_add returns the count before the increment, so only the first call sees 0 and
            // throws. Later calls go on to the working enumerator.
            if (calls.fetch_add(1) == 0)
                fail();
            return next();
        };
        // The direct connection below runs its lambda on the poll thread while the test reads the
        // lists from its own, so both sides take this lock.
        std::mutex mutex;
        std::vector<std::vector<DeviceDescriptor>> lists;
        DriveListModelPollThread thread(enumerator, {20ms, 500ms});
        connect(
            &thread, &DriveListModelPollThread::newDriveList, &thread,
            [&](const std::vector<DeviceDescriptor> &list) {
                std::lock_guard lock(mutex);
                lists.push_back(list);
            },
            Qt::DirectConnection);
        const auto received = [&] {
            std::lock_guard lock(mutex);
            return lists.size();
        };
        thread.startPolling();
        QTRY_VERIFY_WITH_TIMEOUT(received() >= 2, 10000);

        // Polling goes on during these checks, so the lock keeps the list from growing while it is
        // read. It is declared after the thread and so released before the thread's destructor
        // runs. Otherwise that destructor could wait for a poll thread blocked on this mutex.
        std::lock_guard lock(mutex);
        QCOMPARE(lists.front().size(), size_t(1));
        QCOMPARE(lists.front().front().device, std::string("__error__"));
        QCOMPARE(lists.front().front().description, std::string("Drive enumeration failed"));
        QCOMPARE(QString::fromStdString(lists.front().front().error), error);
        QCOMPARE(lists.at(1).front().device, std::string("/dev/sdb"));
    }
};

QTEST_GUILESS_MAIN(TestDriveListModelPollThread)
#include "tst_drivelistmodelpollthread.moc"
