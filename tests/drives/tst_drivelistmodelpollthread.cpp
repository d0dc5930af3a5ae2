// The poll thread's scan modes, waking and stopping, driven by a stand-in
// enumerator that counts and timestamps its calls.

#include "drivelistmodel.h"
#include "drivelistmodelpollthread.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;
using Drivelist::DeviceDescriptor;
using ScanMode = DriveListModelPollThread::ScanMode;

namespace {

// Must outlive every thread that calls it.
class CountingEnumerator
{
public:
    CountingEnumerator() { _clock.start(); }

    DriveListModelPollThread::Enumerator function()
    {
        return [this] {
            std::lock_guard lock(_mutex);
            _times.push_back(_clock.elapsed());
            DeviceDescriptor d;
            d.device = "/dev/sdb";
            d.size = 8000000000ULL * _times.size();
            d.isUsb = d.isRemovable = true;
            return std::vector<DeviceDescriptor>{d};
        };
    }

    int calls() const
    {
        std::lock_guard lock(_mutex);
        return static_cast<int>(_times.size());
    }

    // Shortest time between two consecutive calls, in milliseconds.
    qint64 shortestGap() const
    {
        std::lock_guard lock(_mutex);
        qint64 gap = std::numeric_limits<qint64>::max();
        for (size_t i = 1; i < _times.size(); ++i)
            gap = std::min(gap, _times[i] - _times[i - 1]);
        return gap;
    }

private:
    mutable std::mutex _mutex;
    std::vector<qint64> _times;
    QElapsedTimer _clock;
};

// Debug lines written while one of these exists.
class MessageLog
{
public:
    MessageLog()
    {
        s_lines.clear();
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

constexpr DriveListModelPollThread::Timings kQuick{20ms, 500ms};
// Paused waits that only a wake-up can end within a test's lifetime.
constexpr DriveListModelPollThread::Timings kWakeOnly{20ms, 60s};

} // namespace

class TestDriveListModelPollThread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deliversEachSnapshotToTheGuiThread()
    {
        CountingEnumerator enumerator;
        DriveListModelPollThread thread(enumerator.function(), kQuick);
        QObject receiver;
        std::vector<uint64_t> sizes;
        int durations = 0;
        connect(&thread, &DriveListModelPollThread::newDriveList, &receiver,
                [&](const std::vector<DeviceDescriptor> &list) {
                    QCOMPARE(QThread::currentThread(), receiver.thread());
                    QCOMPARE(list.size(), size_t(1));
                    sizes.push_back(list.front().size);
                });
        connect(&thread, &DriveListModelPollThread::eventDriveListPoll, &receiver, [&](uint) { ++durations; });

        thread.startPolling();
        QTRY_VERIFY(sizes.size() >= 3);
        QCOMPARE(sizes[0], 8000000000ULL);
        QCOMPARE(sizes[1], 16000000000ULL);
        QCOMPARE(sizes[2], 24000000000ULL);
        QTRY_VERIFY(durations >= 3);
    }

    void modeChangesAreSignalledOnce()
    {
        DriveListModelPollThread thread(nullptr, kQuick);
        QSignalSpy changed(&thread, &DriveListModelPollThread::scanModeChanged);
        QCOMPARE(thread.scanMode(), DriveListModelPollThread::Normal);

        MessageLog log;
        thread.setScanMode(DriveListModelPollThread::Normal);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(log.lines(), QStringList());

        thread.setScanMode(DriveListModelPollThread::Paused);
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
        DriveListModelPollThread thread(nullptr, kQuick);
        QList<ScanMode> seen;
        connect(
            &thread, &DriveListModelPollThread::scanModeChanged, &thread,
            [&](ScanMode mode) {
                seen << thread.scanMode();
                if (mode == DriveListModelPollThread::Slow)
                    thread.setScanMode(DriveListModelPollThread::Normal);
            },
            Qt::DirectConnection);

        auto done = std::async(std::launch::async, [&] {
            thread.setScanMode(DriveListModelPollThread::Paused);
            thread.setScanMode(DriveListModelPollThread::Slow);
        });
        if (done.wait_for(10s) != std::future_status::ready)
            qFatal("setScanMode deadlocked: scanModeChanged was emitted with the lock held");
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
            QTRY_VERIFY(enumerator.calls() >= 2);
            thread.setScanMode(DriveListModelPollThread::Paused);
        }

        // A snapshot already under way when the pause came may still finish.
        QTest::qWait(200);
        const int callsWhenPaused = enumerator.calls();
        QTest::qWait(800);
        QCOMPARE(enumerator.calls(), callsWhenPaused);
        if (pauseBeforeStart)
            QCOMPARE(callsWhenPaused, 0);

        // Only the wake-up can end the paused wait here (its slice is a minute).
        thread.setScanMode(DriveListModelPollThread::Normal);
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
        DriveListModelPollThread thread(enumerator.function(), {std::chrono::milliseconds(pauseMs), 500ms});
        thread.setScanMode(mode);
        thread.startPolling();
        QTRY_VERIFY_WITH_TIMEOUT(enumerator.calls() >= 5, 20000);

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
        QTest::qWait(100);

        QElapsedTimer timer;
        timer.start();
        thread.reset();
        QVERIFY2(timer.elapsed() < 10000, "the destructor waited out a paused slice");
        const int calls = enumerator.calls();
        QTest::qWait(200);
        QCOMPARE(enumerator.calls(), calls);
    }

    void modelShowsWhatThePollThreadFinds()
    {
        CountingEnumerator enumerator;
        auto model = std::make_unique<DriveListModel>(enumerator.function(), kQuick);
        QSignalSpy polled(model.get(), &DriveListModel::eventDriveListPoll);
        QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
        model->startPolling();
        QTRY_VERIFY(inserted.size() >= 2); // the size changes every scan, so the key does
        QCOMPARE(model->rowCount(), 1);
        QVERIFY(polled.size() >= 1);

        model->pollThread()->setScanMode(DriveListModelPollThread::Paused);
        QCOMPARE(model->pollThread()->scanMode(), DriveListModelPollThread::Paused);
        model.reset(); // joins the thread before the rows go
    }
};

QTEST_GUILESS_MAIN(TestDriveListModelPollThread)
#include "tst_drivelistmodelpollthread.moc"
