/*
 * Drives the image writer from start to end against worker threads that follow a short script
 * instead of downloading, and checks what the writer shows while doing so. A test gives the
 * recorder a script, hands its factory to the writer, names source and destination, and calls
 * startWrite(), which makes the worker. From then on data comes back two ways: the writer polls
 * the worker's counters, and the worker's signals report status and end. Opening a worker's gate
 * or cancelling lets its script go on, so a test decides when a stage ends. Workers run in threads
 * of their own, so what they cause is awaited with the QTRY macros, while the direct effects of
 * startWrite() and cancelWrite() are compared at once.
 */
#include "drivelistmodel.h"
#include "standinworker.h"
#include "taviximagewriter.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Sixty-four lower-case hex digits. The cache rows vary this one value (upper case, cut to 63
// digits, replaced by non-hex text), so its length and case matter, while no test here hashes data
// to match it.
const QString kDigest = QStringLiteral("3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7");

// Builds writers whose workers are stand-ins running one script, and keeps them.
struct WorkerRecorder {
    // Handed to a worker when the factory makes it, so it has to be set before startWrite(). A
    // later assignment is meant for the next worker, as secondWriteStartsFresh() does between its
    // two writes.
    StandInWorker::Script script;
    // Entries stay in the list after their worker is destroyed and then read as null. So size()
    // counts the workers ever made, which is how tests prove that a refused start made none, and a
    // null entry shows that the worker is gone.
    QList<QPointer<StandInWorker>> workers;

    // The returned function holds a pointer to this recorder. Tests declare the recorder before
    // the writer, so that the writer, which may call the function, is destroyed first.
    TavixImageWriter::WorkerFactory factory()
    {
        return [this](TavixImageWriter::WorkerSource source, const QByteArray &src, const QByteArray &device,
                      const QByteArray &sha256, QObject *parent) -> DownloadThread * {
            auto *worker = new StandInWorker(source, src, device, sha256, parent, script);
            workers << worker;
            return worker;
        };
    }
    // Null in two cases: no worker was made yet, or the newest one is already destroyed. Tests
    // that need the worker beyond its end keep a QPointer rather than the plain pointer.
    StandInWorker *last() const { return workers.isEmpty() ? nullptr : workers.last().data(); }
};

// Gives the file a length but no data of its own, which is enough because the cache rows turn on
// name and size. The parent directories are made first, since cleanup() removes the whole cache
// tree between rows.
void writeFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.resize(size));
}

// Waiting here also keeps the event loop turning, so that queued signals and deferred deletions
// can run in the test thread. A null pointer is the condition on which the tests expect a new
// start to be accepted.
void waitUntilGone(QPointer<StandInWorker> &worker)
{
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
}

} // namespace

// Each private slot is a test that QTest runs by itself; one with a partner ending in _data runs
// once per row of that partner. Writers, recorders and drive lists are local to a test, so the
// rows share just the temporary home directory and the process-wide settings made in
// initTestCase(). A failed QCOMPARE or QVERIFY returns from the test at that point, and local
// destructors then do the tidying.
class TestTavixImageWriter : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    // Gives the writer a complete, startable setup without a drive list of its own. The image size
    // of 4000 is the divisor for write progress: 2000 bytes written read as 0.5. The device size
    // is 1 << 30, or 1073741824 bytes, and tests that look at the disk's size repeat that number.
    // A test that uses a drive list attaches it before calling this, because setDst() consults the
    // list.
    void configure(TavixImageWriter &writer, WorkerRecorder &recorder, qint64 downloadSize = 1000,
                   const QString &sha = kDigest)
    {
        writer.setWorkerFactory(recorder.factory());
        // The query part belongs to the address the worker has to receive; cacheDecision()
        // compares the whole text on a miss.
        writer.setSrc(QStringLiteral("https://images.example/robot.img.xz?sig=secret"), downloadSize, 4000, sha);
        writer.setDst(QStringLiteral("/dev/loop-test"), 1 << 30);
    }

private slots:
    // Points the XDG directories, which Qt's standard paths follow on Linux, into the temporary
    // home. This has to happen before a writer exists, or cache files could end up in the home of
    // the user running the tests.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_CACHE_HOME", m_home.filePath(QStringLiteral("cache")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
    }

    // QTest calls this after each test function and after each data row. Without it the file left
    // by the "hit" row would still be there for the "no file" row, which expects a miss.
    void cleanup()
    {
        QDir(m_home.filePath(QStringLiteral("cache"))).removeRecursively();
    }

    // The "neither" row settles the order of the checks: with both missing, the message is about
    // the source.
    void refusesWithoutSourceOrDestination_data()
    {
        QTest::addColumn<QString>("src");
        QTest::addColumn<QString>("dst");
        QTest::addColumn<QString>("message");
        QTest::newRow("no source") << "" << "/dev/sdz" << "No image source selected";
        QTest::newRow("no destination") << "https://x/y.img" << "" << "No destination device selected";
        QTest::newRow("neither") << "" << "" << "No image source selected";
    }

    // The refusal happens inside startWrite(), so the spies have to exist before the call and can
    // be read right after it without waiting.
    void refusesWithoutSourceOrDestination()
    {
        QFETCH(QString, src);
        QFETCH(QString, dst);
        QFETCH(QString, message);
        WorkerRecorder recorder;
        TavixImageWriter writer;
        writer.setWorkerFactory(recorder.factory());
        writer.setSrc(src, 10, 10, kDigest);
        writer.setDst(dst, 10);
        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        QSignalSpy state(&writer, &TavixImageWriter::stateChanged);
        writer.startWrite();
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), message);
        // A refused start is not a failed write: writeFailed carries the message, but the state
        // stays idle and no change is signalled.
        QCOMPARE(state.count(), 0);
        QCOMPARE(writer.state(), QStringLiteral("idle"));
        QVERIFY(recorder.workers.isEmpty());
    }

    // One device, one writer: a second start while the first worker still runs
    // (busy, or cancelled but not yet ended) is refused and changes nothing.
    void refusesSecondWriteUntilPreviousWorkerEnded()
    {
        WorkerRecorder recorder;
        // With false the wait does not end on a cancel. The worker therefore lives on after
        // cancelWrite(), and the stage "cancelled but still running" lasts until the test opens
        // the gate.
        recorder.script = [](StandInWorker &w) { w.waitForGate(false); };
        TavixImageWriter writer;
        configure(writer, recorder);
        writer.startWrite();
        QCOMPARE(writer.state(), QStringLiteral("downloading"));

        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        QSignalSpy state(&writer, &TavixImageWriter::stateChanged);
        writer.startWrite();
        QCOMPARE(failed.count(), 1);
        QCOMPARE(state.count(), 0);
        QCOMPARE(recorder.workers.size(), 1);

        // The state turns to cancelled at once, though the thread still runs. The next start must
        // be judged by the worker and not by the state, or two workers would write to one device.
        writer.cancelWrite();
        QCOMPARE(writer.state(), QStringLiteral("cancelled"));
        QPointer<StandInWorker> first = recorder.last();
        QVERIFY(first && first->isRunning());
        writer.startWrite();
        QCOMPARE(failed.count(), 2);
        QCOMPARE(writer.state(), QStringLiteral("cancelled"));
        QCOMPARE(recorder.workers.size(), 1);

        // Opening the gate lets the thread end. Only after the worker object is gone is the start
        // accepted: the failure count stays at 2 and a second worker appears in the list.
        first->gate->store(true);
        waitUntilGone(first);
        writer.startWrite();
        QCOMPARE(failed.count(), 2);
        QCOMPARE(recorder.workers.size(), 2);
        QCOMPARE(writer.state(), QStringLiteral("downloading"));
        // This worker ignores a cancel as well, so its gate has to be opened before the writer is
        // destroyed, which waits for the thread.
        recorder.last()->gate->store(true);
    }

    // After each end of a write, a new write waits until the worker of the
    // previous one is gone: started from the end signal itself while that
    // worker still runs, it is refused, and never two workers run at once.
    void refusesNewWriteUntilTheEndedWorkerIsGone_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("error") << "error";
        QTest::newRow("success") << "success";
        QTest::newRow("cancel") << "cancel";
    }

    void refusesNewWriteUntilTheEndedWorkerIsGone()
    {
        QFETCH(QString, end);
        // Both counters are touched by worker threads and read by the test thread, hence atomics.
        // The script captures the shared pointers by value, so the counters last as long as a
        // script that uses them.
        auto running = std::make_shared<std::atomic<int>>(0);
        auto mostRunning = std::make_shared<std::atomic<int>>(0);
        WorkerRecorder recorder;
        recorder.script = [end, running, mostRunning](StandInWorker &w) {
            const int now = ++*running;
            // Keeps the highest number of scripts seen running together. The first worker raises
            // running from 0 to 1 and stores 1; a second one beside it would get 2 and store 2.
            // When another thread changes the value in between, the exchange fails, reloads most,
            // and the loop compares again.
            int most = mostRunning->load();
            while (now > most && !mostRunning->compare_exchange_weak(most, now)) {
            }
            if (end == QLatin1String("success"))
                w.reportSuccess();
            else if (end == QLatin1String("error"))
                w.reportError(QStringLiteral("Device full"));
            // Still running after its end: closing the device, ejecting.
            w.waitForGate(false);
            --*running;
        };
        TavixImageWriter writer;
        configure(writer, recorder);
        // A failed check must not leave a worker waiting for ever on the writer's destruction.
        const auto openGates = qScopeGuard([&recorder] {
            // The guard was declared after the writer and the recorder, so it runs before either
            // is destroyed. Entries of workers that are already gone are null and are passed over.
            for (const QPointer<StandInWorker> &w : recorder.workers) {
                if (w)
                    w->gate->store(true);
            }
        });
        QStringList refusals;
        bool restarted = false;
        // Plays a user interface that starts again straight from the end signal. It is connected
        // to all three end signals, and one of them, writeFailed, is also what a refusal emits.
        const auto restart = [&] {
            if (restarted)
                return;
            // Set before startWrite(), because the refusal emits writeFailed and so calls this
            // function again from within. With the flag set later, that inner call would start yet
            // another write, and so on without end.
            restarted = true;
            // A spy of its own, made at this moment, so that its first entry is the refusal text
            // and not the "Device full" failure that may have led here.
            QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
            writer.startWrite();
            if (!failed.isEmpty())
                refusals << failed.first().first().toString();
        };
        connect(&writer, &TavixImageWriter::writeSucceeded, this, restart);
        connect(&writer, &TavixImageWriter::writeFailed, this, restart);
        connect(&writer, &TavixImageWriter::writeCancelled, this, restart);

        writer.startWrite();
        QPointer<StandInWorker> first = recorder.last();
        QVERIFY(first);
        if (end == QLatin1String("cancel"))
            writer.cancelWrite();
        // Success and error come from the worker's thread and need the event loop, so the test
        // waits for them, while for "cancel" the end comes from cancelWrite() itself.
        QTRY_VERIFY(restarted);
        QCOMPARE(refusals, QStringList{QStringLiteral("A previous write is still finishing. Please try again in a moment.")});
        QCOMPARE(recorder.workers.size(), 1);
        QVERIFY(first->isRunning());
        // Differs by row (failed, succeeded or cancelled). It is kept so that the later refusal
        // can be shown to leave it as it was.
        const QString endState = writer.state();
        QVERIFY(!writer.busy());

        // Later tries while it still runs are refused too.
        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        writer.startWrite();
        QCOMPARE(failed.count(), 1);
        QCOMPARE(writer.state(), endState);
        QCOMPARE(recorder.workers.size(), 1);

        first->gate->store(true);
        waitUntilGone(first);
        writer.startWrite();
        QCOMPARE(recorder.workers.size(), 2);
        QCOMPARE(writer.state(), QStringLiteral("downloading"));
        // In the success and error rows this worker may already have reported its end. In the
        // cancel row it ends without a report, which counts as a failure, so busy() turns false
        // there too. The restart function is called again but returns at its flag.
        recorder.last()->gate->store(true);
        QTRY_VERIFY(!writer.busy());
        QCOMPARE(mostRunning->load(), 1);
    }

    // The write goes to the disk confirmed with setDst() or nowhere: the writer
    // takes what the drive list knows of it, refuses when the list no longer
    // shows that disk, and hands the disk's identity to the worker to check.
    void destinationMustStillBeTheListedDisk_data()
    {
        QTest::addColumn<QString>("change"); // between setDst() and startWrite()
        // The wizard names the disk at the erase confirmation and again when the
        // download link has come: the second call must not take the disk listed then.
        QTest::addColumn<bool>("namedAgain");
        // True where the disk at startWrite() is still the one that setDst() took from the list;
        // in the other rows the start must be refused with no worker made.
        QTest::addColumn<bool>("started");
        QTest::newRow("unchanged") << "" << false << true;
        QTest::newRow("unchanged, named again") << "" << true << true;
        QTest::newRow("never listed") << "unlisted" << false << false;
        QTest::newRow("listed with another size") << "other size" << false << false;
        QTest::newRow("removed") << "removed" << false << false;
        QTest::newRow("another disk under the same path and size") << "replaced" << false << false;
        QTest::newRow("another disk, named again when the link came") << "replaced" << true << false;
        QTest::newRow("same disk listed again") << "same again" << false << true;
        QTest::newRow("another medium under the same key in the next poll") << "new medium" << false << false;
    }

    void destinationMustStillBeTheListedDisk()
    {
        QFETCH(QString, change);
        QFETCH(bool, namedAgain);
        QFETCH(bool, started);
        const QString path = QStringLiteral("/dev/sdq");
        const quint64 size = 31914983424ULL;
        // Size and identity are filled in full here, so the identity the worker receives can be
        // compared with disk.identity as it stands.
        Drivelist::DeviceDescriptor disk;
        disk.device = path.toStdString();
        disk.description = "SD32G";
        disk.size = size;
        disk.isRemovable = true;
        disk.identity.number = olvn_obrel::DeviceNumber{65, 0};
        disk.identity.size = size;
        disk.identity.diskSeq = 31;
        disk.identity.model = "Generic STORAGE DEVICE";

        // The scan function returns an empty list, so no real drive of the machine can enter the
        // model. The rows come from the lists that the test passes to processDriveList().
        DriveListModel drives([] { return std::vector<Drivelist::DeviceDescriptor>{}; }, {});
        if (change != QLatin1String("unlisted"))
            drives.processDriveList({disk});
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) { w.waitForGate(); };
        TavixImageWriter writer;
        writer.setDriveListModel(&drives);
        writer.setWorkerFactory(recorder.factory());
        writer.setSrc(QStringLiteral("https://images.example/robot.img.xz"), 1000, 4000, kDigest);
        // In the "other size" row the writer is told 31914982912 bytes while the list shows
        // 31914983424. The path matches, yet a disk of another size does not count as the listed
        // one.
        writer.setDst(path, change == QLatin1String("other size") ? qint64(size) - 512 : qint64(size));

        // A copy that differs in diskSeq alone, 32 instead of 31. Path, size and model are equal,
        // so a comparison of just those would accept the wrong medium.
        Drivelist::DeviceDescriptor other = disk;
        other.identity.diskSeq = 32;
        if (change == QLatin1String("removed")) {
            drives.processDriveList({});
        } else if (change == QLatin1String("replaced")) {
            // The empty list in between is a poll that saw the disk gone. The "new medium" row
            // leaves that poll out, so the change has to be noticed from the identity and not from
            // the gap.
            drives.processDriveList({});
            drives.processDriveList({other});
        } else if (change == QLatin1String("same again")) {
            drives.processDriveList({disk});
        } else if (change == QLatin1String("new medium")) {
            drives.processDriveList({other}); // no poll saw the path empty
        }
        // Names the same path a second time while the first choice still stands. In the "replaced"
        // row the list now shows the other disk, and the start must be refused all the same.
        if (namedAgain)
            writer.setDst(path, qint64(size));

        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        QSignalSpy states(&writer, &TavixImageWriter::stateChanged);
        writer.startWrite();
        if (started) {
            QCOMPARE(failed.count(), 0);
            QCOMPARE(recorder.workers.size(), 1);
            // The worker gets the identity as well as the path, so that it can check the device
            // itself. It is compared with the disk as listed at the time of setDst().
            const auto expected = recorder.last()->expectedDisk();
            QVERIFY(expected);
            QCOMPARE(*expected, disk.identity);
            // Ends the script's plain waitForGate(), which unlike waitForGate(false) gives way to
            // a cancel. The gate need not be opened here.
            writer.cancelWrite();
        } else {
            QCOMPARE(failed.count(), 1);
            QCOMPARE(failed.first().first().toString(),
                     QStringLiteral("The storage device '/dev/sdq' is no longer available: it was removed or "
                                    "replaced by another one.\n\nPlease choose the storage device again."));
            // The refusal has to come before anything is set going: no worker, no state change,
            // and the drive scan is not left paused. A scan left paused could not show the user
            // the disks to choose from.
            QVERIFY(recorder.workers.isEmpty());
            QCOMPARE(states.count(), 0);
            QCOMPARE(writer.state(), QStringLiteral("idle"));
            QCOMPARE(drives.pollThread()->scanMode(), DriveListModelPollThread::Normal);
        }
        writer.setDriveListModel(nullptr);
    }

    void choiceHoldsOnToItsRow_data()
    {
        QTest::addColumn<QString>("change"); // between the choice on the storage page and the confirmation
        QTest::addColumn<bool>("started");
        QTest::newRow("unchanged") << "" << true;
        QTest::newRow("its mounts changed") << "remounted" << true;
        // The confirmation used to take whatever the path led to at its OK.
        QTest::newRow("another medium took its path") << "new medium" << false;
        // Without the kernel's medium numbers the two are alike but for the row.
        QTest::newRow("its row went and came back") << "relisted" << false;
    }

    // The wizard names the row the user chose, at the confirmation and at the
    // start: the write goes to the disk that row was made for, or nowhere.
    void choiceHoldsOnToItsRow()
    {
        QFETCH(QString, change);
        QFETCH(bool, started);
        const QString path = QStringLiteral("/dev/sdq");
        const quint64 size = 31914983424ULL;
        Drivelist::DeviceDescriptor disk;
        disk.device = path.toStdString();
        disk.size = size;
        disk.isRemovable = true;
        disk.identity.number = olvn_obrel::DeviceNumber{65, 0};
        disk.identity.model = "Generic STORAGE DEVICE";
        // Elsewhere 31 tells the chosen medium from its successor with 32. In the "relisted" row
        // the number stays unset, so the descriptors before and after the gap are equal and the
        // row's id is the one thing that can tell them apart.
        if (change != QLatin1String("relisted"))
            disk.identity.diskSeq = 31;

        DriveListModel drives([] { return std::vector<Drivelist::DeviceDescriptor>{}; }, {});
        drives.processDriveList({disk});
        // Looks the role up by its name, then reads the id of the row as it is before the list
        // changes below. It stands for what the page remembered when the user chose.
        const int chosen = drives.data(drives.index(0), drives.roleNames().key("driveId")).toInt();
        Drivelist::DeviceDescriptor other = disk;
        if (change == QLatin1String("remounted")) {
            // Mounting changes the descriptor but not the medium, so the row must keep its id and
            // the choice must remain valid.
            other.mountpoints = {"/media/u/SD32G"};
            drives.processDriveList({other});
        } else if (change == QLatin1String("new medium")) {
            other.identity.diskSeq = 32;
            drives.processDriveList({other});
        } else if (change == QLatin1String("relisted")) {
            drives.processDriveList({});
            drives.processDriveList({other});
        }

        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) { w.waitForGate(); };
        TavixImageWriter writer;
        writer.setDriveListModel(&drives);
        writer.setWorkerFactory(recorder.factory());
        writer.setSrc(QStringLiteral("https://images.example/robot.img.xz"), 1000, 4000, kDigest);
        // With a row id, setDst() already tells whether that row still stands for the disk: true
        // for the unchanged and remounted rows, false when another medium or a new row has taken
        // the path.
        QCOMPARE(writer.setDst(path, qint64(size), chosen), started);
        // The writing page names it again once the download link has come.
        writer.setDst(path, qint64(size), chosen);
        // The repeated setDst() must not turn a lost choice into a valid one, so the start below
        // is still refused in the rows where the first call returned false.
        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        writer.startWrite();
        if (started) {
            QCOMPARE(failed.count(), 0);
            QCOMPARE(recorder.workers.size(), 1);
            const auto expected = recorder.last()->expectedDisk();
            QVERIFY(expected);
            // This test fills in disk.size but not disk.identity.size. The worker is still
            // expected to get 31914983424 in the identity, so the size is added to the copy before
            // the comparison.
            olvn_obrel::DiskIdentity identity = disk.identity;
            identity.size = size;
            QCOMPARE(*expected, identity);
            writer.cancelWrite();
        } else {
            QCOMPARE(failed.count(), 1);
            QVERIFY(recorder.workers.isEmpty());
            QCOMPARE(writer.state(), QStringLiteral("idle"));
        }
        writer.setDriveListModel(nullptr);
    }

    // Once a start was refused, or a write has ended, the disk is confirmed anew:
    // the next choice of the same path takes the disk listed at that moment.
    void theNextConfirmationTakesTheDiskListedThen_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("refused start") << "refused";
        QTest::newRow("cancelled write") << "cancelled";
        QTest::newRow("failed write") << "failed";
    }

    void theNextConfirmationTakesTheDiskListedThen()
    {
        QFETCH(QString, end);
        const QString path = QStringLiteral("/dev/sdq");
        const quint64 size = 31914983424ULL;
        Drivelist::DeviceDescriptor first;
        first.device = path.toStdString();
        first.size = size;
        first.isRemovable = true;
        first.identity.number = olvn_obrel::DeviceNumber{65, 0};
        first.identity.size = size;
        first.identity.diskSeq = 31;
        Drivelist::DeviceDescriptor second = first;
        // The same path, size and device number with another diskSeq. The last comparison of the
        // test therefore shows which of the two disks setDst() took.
        second.identity.diskSeq = 32;

        DriveListModel drives([] { return std::vector<Drivelist::DeviceDescriptor>{}; }, {});
        drives.processDriveList({first});
        WorkerRecorder recorder;
        // For "failed" the worker reports at once and its thread ends. In the other rows it waits,
        // so that the cancel finds a running write. In the "refused" row the first start makes no
        // worker at all.
        recorder.script = [end](StandInWorker &w) {
            if (end == QLatin1String("failed"))
                w.reportError(QStringLiteral("boom"));
            else
                w.waitForGate();
        };
        TavixImageWriter writer;
        writer.setDriveListModel(&drives);
        writer.setWorkerFactory(recorder.factory());
        writer.setSrc(QStringLiteral("https://images.example/robot.img.xz"), 1000, 4000, kDigest);
        writer.setDst(path, qint64(size));
        // Here the disks are exchanged between the confirmation and the start, which causes the
        // refusal. In the other rows the exchange comes after the write has ended.
        if (end == QLatin1String("refused")) {
            drives.processDriveList({});
            drives.processDriveList({second});
            QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
            writer.startWrite();
            QCOMPARE(failed.count(), 1);
        } else {
            writer.startWrite();
            QVERIFY(recorder.last());
            QPointer<StandInWorker> worker = recorder.last();
            if (end == QLatin1String("cancelled"))
                writer.cancelWrite();
            else
                QTRY_COMPARE(writer.state(), QStringLiteral("failed"));
            // A start is refused while the earlier worker still runs, whichever disk is named, so
            // the test waits before it tries the second disk.
            waitUntilGone(worker);
            drives.processDriveList({});
            drives.processDriveList({second});
        }

        // The same call as the repeated one in destinationMustStillBeTheListedDisk(), with the
        // opposite result: a refusal or an ended write lies in between, so the earlier choice no
        // longer binds and diskSeq 32 is accepted.
        writer.setDst(path, qint64(size));
        writer.startWrite();
        QVERIFY(recorder.last());
        const auto expected = recorder.last()->expectedDisk();
        QVERIFY(expected);
        QCOMPARE(*expected, second.identity);
        writer.cancelWrite();
        writer.setDriveListModel(nullptr);
    }

    // Without a drive list the size given is what the worker checks.
    void withoutADriveListTheSizeIsTheIdentity()
    {
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) { w.waitForGate(); };
        TavixImageWriter writer;
        configure(writer, recorder);
        writer.startWrite();
        QVERIFY(recorder.last());
        const auto expected = recorder.last()->expectedDisk();
        QVERIFY(expected);
        // The other fields keep their defaults. A value in one of them would have the worker check
        // something that nobody had told the writer.
        olvn_obrel::DiskIdentity sizeOnly;
        sizeOnly.size = 1 << 30;
        QCOMPARE(*expected, sizeOnly);
        writer.cancelWrite();
    }

    // A usable file is read (hit), or a new one is written during the download (fillsCache), or
    // the cache is left alone; no row has both. It is left alone when caching is off, the download
    // size is 0, or the hash is not 64 hex digits. The fileRemains column is checked just in rows
    // that put a file there first.
    void cacheDecision_data()
    {
        QTest::addColumn<bool>("caching");
        QTest::addColumn<qint64>("downloadSize");
        QTest::addColumn<QString>("sha");
        QTest::addColumn<QString>("existingFile"); // relative to the cache directory
        QTest::addColumn<qint64>("existingSize");
        QTest::addColumn<bool>("hit");
        QTest::addColumn<bool>("fillsCache");
        QTest::addColumn<bool>("fileRemains");
        QTest::addColumn<QString>("workerSha");

        const QString file = kDigest + QStringLiteral(".cache");
        // The file's 1000 bytes are compared with the download size of 1000 and not with the image
        // size of 4000, since the cache holds the image as downloaded.
        QTest::newRow("hit") << true << qint64(1000) << kDigest << file << qint64(1000) << true << false << true
                             << kDigest;
        // With 999 bytes against 1000 the file is no hit. It is deleted before the download
        // starts, and the new download fills its place.
        QTest::newRow("one byte short") << true << qint64(1000) << kDigest << file << qint64(999) << false << true
                                        << false << kDigest;
        QTest::newRow("no file") << true << qint64(1000) << kDigest << QString() << qint64(0) << false << true
                                 << false << kDigest;
        // An empty file would equal a size of 0, but 0 gives nothing to compare with, so it is
        // neither a hit nor deleted.
        QTest::newRow("download size 0") << true << qint64(0) << kDigest << file << qint64(0) << false << false
                                         << true << kDigest;
        QTest::newRow("no hash") << true << qint64(1000) << QString() << QString() << qint64(0) << false << false
                                 << false << QString();
        // The file would be a hit by name and size. Turning caching off leaves it unused and also
        // undeleted.
        QTest::newRow("caching off") << false << qint64(1000) << kDigest << file << qint64(1000) << false << false
                                     << true << kDigest;
        // The hash is put in lower case for the file name and for the worker, so both spellings
        // lead to the same cache file.
        QTest::newRow("upper-case hash") << true << qint64(1000) << kDigest.toUpper() << file << qint64(1000)
                                         << true << false << true << kDigest;
        QTest::newRow("upper-case hash, miss") << true << qint64(1000) << kDigest.toUpper() << QString()
                                               << qint64(0) << false << true << false << kDigest;
        // A hostile text must neither name nor delete a file; the worker still
        // gets it, so its hash check fails loudly.
        QTest::newRow("path in hash") << true << qint64(1000) << QStringLiteral("../victim") << "../victim.cache"
                                      << qint64(5) << false << false << true << "../victim";
        QTest::newRow("63 digits") << true << qint64(1000) << kDigest.left(63) << kDigest.left(63) + ".cache"
                                   << qint64(5) << false << false << true << kDigest.left(63);
        // Has the right length and a file of the right size, so a check of the length alone would
        // make it a hit.
        QTest::newRow("not hex") << true << qint64(1000) << QString(64, QLatin1Char('g'))
                                 << QString(64, QLatin1Char('g')) + ".cache" << qint64(1000) << false << false
                                 << true << QString(64, QLatin1Char('g'));
    }

    void cacheDecision()
    {
        QFETCH(bool, caching);
        QFETCH(qint64, downloadSize);
        QFETCH(QString, sha);
        QFETCH(QString, existingFile);
        QFETCH(qint64, existingSize);
        QFETCH(bool, hit);
        QFETCH(bool, fillsCache);
        QFETCH(bool, fileRemains);
        QFETCH(QString, workerSha);

        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) { w.waitForGate(); };
        TavixImageWriter writer;
        configure(writer, recorder, downloadSize, sha);
        writer.setCachingEnabled(caching);
        // Resolves the ".." of the "path in hash" row, which puts that file beside the cache
        // directory and not in it. For a row without a file the result is not used.
        const QString existingPath = QDir::cleanPath(writer.cacheDir() + QLatin1Char('/') + existingFile);
        if (!existingFile.isEmpty())
            writeFile(existingPath, existingSize);

        QSignalSpy cacheFlag(&writer, &TavixImageWriter::readingFromCacheChanged);
        writer.startWrite();
        StandInWorker *worker = recorder.last();
        QVERIFY(worker);
        // Built from the lower-case constant and not from the row's sha, so the upper-case rows
        // fail if the writer uses the text as given.
        const QString expectedCachePath = writer.cacheDir() + QLatin1Char('/') + kDigest + QStringLiteral(".cache");

        // The choice is made inside startWrite(), and the worker then waits at its gate, so its
        // fields can be read at once without waiting.
        QCOMPARE(worker->source == TavixImageWriter::WorkerSource::Cache, hit);
        QCOMPARE(QString::fromLatin1(worker->sha256), workerSha);
        QCOMPARE(worker->device, QByteArray("/dev/loop-test"));
        QCOMPARE(writer.readingFromCache(), hit);
        // The flag starts as false and is signalled on a change, so a miss gives no signal.
        QCOMPARE(cacheFlag.count(), hit ? 1 : 0);
        QCOMPARE(writer.state(), QStringLiteral("downloading"));
        if (hit) {
            QCOMPARE(worker->src, QFile::encodeName(expectedCachePath));
            QCOMPARE(writer.statusText(), QStringLiteral("Writing from cache..."));
        } else {
            QCOMPARE(worker->src, QByteArray("https://images.example/robot.img.xz?sig=secret"));
            QCOMPARE(writer.statusText(), QStringLiteral("Downloading and writing image..."));
        }
        QCOMPARE(worker->cacheFile(), fillsCache ? expectedCachePath : QString());
        if (!existingFile.isEmpty())
            QCOMPARE(QFile::exists(existingPath), fileRemains);
        writer.cancelWrite();
    }

    // Plays the worker by setting its counters from the test while its script waits. The steps
    // follow the order of a real write, because each stage builds on the state the one before has
    // reached.
    void pollingThresholds()
    {
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) { w.waitForGate(); };
        TavixImageWriter writer;
        configure(writer, recorder);
        writer.startWrite();
        StandInWorker *worker = recorder.last();
        QSignalSpy download(&writer, &TavixImageWriter::downloadProgressChanged);
        QSignalSpy write(&writer, &TavixImageWriter::writeProgressChanged);
        QSignalSpy verify(&writer, &TavixImageWriter::verifyProgressChanged);

        worker->_dlTotal = 1000000;
        worker->_dlNow = 500000;
        QTRY_COMPARE(download.count(), 1);
        QCOMPARE(writer.downloadProgress(), 0.5);
        worker->_dlNow = 500900; // moves by less than 0.001: not signalled
        // That a signal does not come can only be shown by letting time pass, so this leaves room
        // for polls to see the new counter.
        QTest::qWait(300);
        QCOMPARE(download.count(), 1);
        // Progress is now 0.5011. That is 0.0002 above the value polled before, but 0.0011 above
        // the 0.5 last signalled, and the second signal shows that the last signalled value is
        // what counts. Otherwise many small steps would never show.
        worker->_dlNow = 501100;
        QTRY_COMPARE(download.count(), 2);

        // Download progress alone leaves the state as it is; the first written bytes move it to
        // writing.
        QCOMPARE(writer.state(), QStringLiteral("downloading"));
        worker->_bytesWritten = 2000; // of the extract size 4000
        QTRY_COMPARE(write.count(), 1);
        QCOMPARE(writer.writeProgress(), 0.5);
        QCOMPARE(writer.state(), QStringLiteral("writing"));
        QCOMPARE(writer.statusText(), QStringLiteral("Writing image to device..."));

        worker->_verifyTotal = 4000;
        worker->_verifyNow = 1000;
        QTRY_COMPARE(verify.count(), 1);
        QCOMPARE(writer.state(), QStringLiteral("verifying"));
        QCOMPARE(writer.statusText(), QStringLiteral("Verifying written data..."));

        // Finalizing has no counter, so this change comes by signal and not from a poll.
        emit worker->finalizing();
        QTRY_COMPARE(writer.state(), QStringLiteral("finalizing"));
        // A poll that arrives after the worker moved on must not take the state back.
        worker->_verifyNow = 4000;
        QTRY_COMPARE(verify.count(), 2);
        QCOMPARE(writer.state(), QStringLiteral("finalizing"));
        QCOMPARE(writer.statusText(), QStringLiteral("Finalizing..."));
        writer.cancelWrite();
    }

    // The worker's last preparation step gives way to the download once data
    // arrives, and the download to the write once a block is written.
    void statusFollowsTheData()
    {
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) {
            w.reportStatus(QStringLiteral("Starting download..."));
            w.waitForGate();
        };
        TavixImageWriter writer;
        configure(writer, recorder);
        writer.startWrite();
        StandInWorker *worker = recorder.last();
        // The status comes from the worker's thread, so it has to be waited for. It must show
        // before the counters move, or the test could not tell that data replaced it.
        QTRY_COMPARE(writer.statusText(), QStringLiteral("Starting download..."));
        worker->_dlTotal = 1000000;
        worker->_dlNow = 170000;
        QTRY_COMPARE(writer.downloadProgress(), 0.17);
        QCOMPARE(writer.statusText(), QStringLiteral("Downloading and writing image..."));
        // Both counters move together: 1000 of 4000 bytes written, and the download from 0.17 to
        // 0.19. The download still advances during the write, and that must not bring the download
        // text back.
        worker->_bytesWritten = 1000;
        worker->_dlNow = 190000;
        QTRY_COMPARE(writer.state(), QStringLiteral("writing"));
        QTRY_COMPARE(writer.downloadProgress(), 0.19);
        QCOMPARE(writer.statusText(), QStringLiteral("Writing image to device..."));
        writer.cancelWrite();
    }

    // Without an image size no write fraction exists, so the state goes from
    // downloading straight to verifying.
    void noExtractSizeSkipsWriting()
    {
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) { w.waitForGate(); };
        TavixImageWriter writer;
        // Does the steps of configure() by hand, because the image size has to be 0 here.
        writer.setWorkerFactory(recorder.factory());
        writer.setSrc(QStringLiteral("https://x/y.img"), 1000, 0, kDigest);
        writer.setDst(QStringLiteral("/dev/loop-test"), 1);
        writer.startWrite();
        StandInWorker *worker = recorder.last();
        QCOMPARE(worker->_extractTotal.load(), 0);
        QSignalSpy states(&writer, &TavixImageWriter::stateChanged);
        worker->_bytesWritten = 5000;
        worker->_verifyTotal = 5000;
        // 10 of 5000 is 0.002, just past the step of 0.001 that a change needs to be noticed.
        worker->_verifyNow = 10;
        QTRY_COMPARE(writer.state(), QStringLiteral("verifying"));
        // Exactly one change means that the state did not pass through writing on its way, even
        // though 5000 bytes were counted as written.
        QCOMPARE(states.count(), 1);
        QCOMPARE(writer.writeProgress(), 0.0);
        writer.cancelWrite();
    }

    void ends_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("status");
        QTest::newRow("success") << "success" << "succeeded" << "Write successful";
        QTest::newRow("error") << "error" << "failed" << "Device full";
        // The first end wins; the second is never emitted by the worker.
        QTest::newRow("error then success") << "error+success" << "failed" << "Device full";
        QTest::newRow("success then error") << "success+error" << "succeeded" << "Write successful";
    }

    // The script reports a status first, so the final text has to replace an earlier one. Each
    // part of a name such as "error+success" is then reported in turn, and the row expects the
    // result of the first part.
    void ends()
    {
        QFETCH(QString, end);
        QFETCH(QString, state);
        QFETCH(QString, status);
        WorkerRecorder recorder;
        recorder.script = [end](StandInWorker &w) {
            w.reportStatus(QStringLiteral("Writing image..."));
            for (const QString &step : end.split(QLatin1Char('+'))) {
                if (step == QLatin1String("success"))
                    w.reportSuccess();
                else
                    w.reportError(QStringLiteral("Device full"));
            }
        };
        TavixImageWriter writer;
        configure(writer, recorder);
        QSignalSpy succeeded(&writer, &TavixImageWriter::writeSucceeded);
        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        writer.startWrite();
        QPointer<StandInWorker> worker = recorder.last();
        QTRY_COMPARE(writer.state(), state);
        QCOMPARE(writer.statusText(), status);
        QCOMPARE(writer.busy(), false);
        // Finished workers go away once their thread ended.
        waitUntilGone(worker);
        // Leaves time for a second end signal to arrive, if there were one, before the signals are
        // counted.
        QTest::qWait(50);
        QCOMPARE(succeeded.count() + failed.count(), 1);
        QCOMPARE(failed.count(), state == QLatin1String("failed") ? 1 : 0);
        if (!failed.isEmpty())
            QCOMPARE(failed.first().first().toString(), status);
    }

    void errorStopsPolling()
    {
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) {
            w.waitForGate();
            w.reportError(QStringLiteral("boom"));
        };
        TavixImageWriter writer;
        configure(writer, recorder);
        writer.startWrite();
        StandInWorker *worker = recorder.last();
        // 1000 of 4000 bytes put the write at 0.25, so the error below strikes in the middle of
        // the write. The spy is made after this step and does not count its signal.
        worker->_bytesWritten = 1000;
        QTRY_COMPARE(writer.state(), QStringLiteral("writing"));
        QSignalSpy write(&writer, &TavixImageWriter::writeProgressChanged);
        worker->gate->store(true);
        QTRY_COMPARE(writer.state(), QStringLiteral("failed"));
        QCOMPARE(writer.statusText(), QStringLiteral("boom"));
        QCOMPARE(write.count(), 0);
    }

    // A cancel ends the write as cancelled: whatever the worker tries afterwards
    // (status, finalizing, success, error) changes nothing.
    void cancelIsFinal()
    {
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) {
            // The wait must outlast the cancel, or the script would not reach its late reports
            // while the test is still looking.
            w.waitForGate(false);
            w.reportStatus(QStringLiteral("late status"));
            w.reportFinalizing();
            w.reportSuccess();
            w.reportError(QStringLiteral("late error"));
        };
        TavixImageWriter writer;
        configure(writer, recorder);
        writer.startWrite();
        QPointer<StandInWorker> worker = recorder.last();
        QSignalSpy cancelled(&writer, &TavixImageWriter::writeCancelled);
        QSignalSpy succeeded(&writer, &TavixImageWriter::writeSucceeded);
        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        writer.cancelWrite();
        QCOMPARE(cancelled.count(), 1);
        QCOMPARE(writer.state(), QStringLiteral("cancelled"));
        QCOMPARE(writer.statusText(), QStringLiteral("Operation cancelled"));
        QVERIFY(worker->cancelled());
        worker->gate->store(true);
        waitUntilGone(worker);
        // The worker is gone, but signals it sent before may still be on their way; this gives
        // them time to do harm if they can.
        QTest::qWait(50);
        QCOMPARE(writer.state(), QStringLiteral("cancelled"));
        QCOMPARE(writer.statusText(), QStringLiteral("Operation cancelled"));
        QCOMPARE(succeeded.count(), 0);
        QCOMPARE(failed.count(), 0);
    }

    // Tries a cancel at both idle points: before the first start and after a success. The second
    // must not turn a finished write into a cancelled one.
    void cancelOutsideAWriteDoesNothing()
    {
        WorkerRecorder recorder;
        recorder.script = [](StandInWorker &w) { w.reportSuccess(); };
        TavixImageWriter writer;
        configure(writer, recorder);
        QSignalSpy cancelled(&writer, &TavixImageWriter::writeCancelled);
        QSignalSpy states(&writer, &TavixImageWriter::stateChanged);
        writer.cancelWrite();
        QCOMPARE(states.count(), 0);
        writer.startWrite();
        QTRY_COMPARE(writer.state(), QStringLiteral("succeeded"));
        // Drops the changes made by the write itself, so the last count covers the second cancel
        // alone.
        states.clear();
        writer.cancelWrite();
        QCOMPARE(cancelled.count(), 0);
        QCOMPARE(states.count(), 0);
    }

    // A worker whose thread ends without reporting leaves no write that looks
    // as if it were still running.
    void silentEndIsAFailure()
    {
        WorkerRecorder recorder;
        // Returns at once without a report, so the end of the thread is the one sign the writer
        // gets.
        recorder.script = [](StandInWorker &) {};
        TavixImageWriter writer;
        configure(writer, recorder);
        QSignalSpy failed(&writer, &TavixImageWriter::writeFailed);
        writer.startWrite();
        QTRY_COMPARE(writer.state(), QStringLiteral("failed"));
        QCOMPARE(failed.count(), 1);
    }

    void secondWriteStartsFresh()
    {
        WorkerRecorder recorder;
        // The counters stand at 100 of 100 before the gate, so a poll can see the full download
        // while the write still runs.
        recorder.script = [](StandInWorker &w) {
            w._dlTotal = 100;
            w._dlNow = 100;
            if (w.waitForGate())
                w.reportSuccess();
        };
        TavixImageWriter writer;
        configure(writer, recorder);
        writer.startWrite();
        // The first write ends only once a poll has seen its whole download.
        QTRY_COMPARE(writer.downloadProgress(), 1.0);
        recorder.last()->gate->store(true);
        QTRY_COMPARE(writer.state(), QStringLiteral("succeeded"));
        QPointer<StandInWorker> first = recorder.last();
        waitUntilGone(first);

        // The new script leaves the counters alone. Progress and speed after the second start are
        // therefore the writer's own values and not something this worker supplied.
        recorder.script = [](StandInWorker &w) { w.waitForGate(); };
        QSignalSpy speed(&writer, &TavixImageWriter::downloadSpeedChanged);
        writer.startWrite();
        QCOMPARE(writer.downloadSpeed(), 0.0);
        QCOMPARE(writer.writeSpeed(), 0.0);
        QCOMPARE(speed.count(), 0);
        QCOMPARE(writer.downloadProgress(), 1.0); // kept until new counters move it
        writer.cancelWrite();
    }

    // The drive scan pauses for the whole write and resumes at each of its ends.
    void scanModeFollowsTheWrite_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("success") << "success";
        QTest::newRow("error") << "error";
        QTest::newRow("cancel") << "cancel";
    }

    void scanModeFollowsTheWrite()
    {
        QFETCH(QString, end);
        DriveListModel drives([] { return std::vector<Drivelist::DeviceDescriptor>{}; }, {});
        WorkerRecorder recorder;
        // On a cancel waitForGate() returns false and the script leaves without a report, so the
        // scan must resume through cancelWrite() itself.
        recorder.script = [end](StandInWorker &w) {
            if (!w.waitForGate())
                return;
            if (end == QLatin1String("success"))
                w.reportSuccess();
            else
                w.reportError(QStringLiteral("boom"));
        };
        // With a drive list attached, a disk that is not listed is refused, so path and size here
        // have to equal the ones configure() names. The disk is listed before configure() calls
        // setDst().
        Drivelist::DeviceDescriptor target;
        target.device = "/dev/loop-test";
        target.size = 1 << 30;
        target.isRemovable = true;
        drives.processDriveList({target});
        TavixImageWriter writer;
        writer.setDriveListModel(&drives);
        configure(writer, recorder);
        QSignalSpy modes(drives.pollThread(), &DriveListModelPollThread::scanModeChanged);

        writer.startWrite();
        QCOMPARE(drives.pollThread()->scanMode(), DriveListModelPollThread::Paused);
        if (end == QLatin1String("cancel"))
            writer.cancelWrite();
        else
            recorder.last()->gate->store(true);
        QTRY_COMPARE(drives.pollThread()->scanMode(), DriveListModelPollThread::Normal);
        // One change to Paused and one back to Normal. A third would mean that the scan was
        // switched on or off during the write.
        QCOMPARE(modes.count(), 2);
        QPointer<StandInWorker> worker = recorder.last();
        waitUntilGone(worker);
        writer.setDriveListModel(nullptr);
    }

    // Destroying the writer mid-write cancels the worker and waits for its thread.
    void destroyMidWrite()
    {
        // Shared with the script, so the flag can still be read after both the worker and the
        // writer are gone.
        auto sawCancel = std::make_shared<std::atomic<bool>>(false);
        WorkerRecorder recorder;
        recorder.script = [sawCancel](StandInWorker &w) {
            // 10 of 4000 bytes are 0.0025, enough to move the state to writing, which tells the
            // test that the script is running.
            w._bytesWritten = 10;
            while (!w.cancelled())
                QThread::msleep(5);
            // The flag is set 100 ms after the cancel was seen. A destructor that cancelled but
            // did not wait for the thread would return while it is still false.
            QThread::msleep(100);
            sawCancel->store(true);
        };
        // Made on the heap so that the test picks the moment of destruction and can look at the
        // flag and the worker afterwards.
        auto *writer = new TavixImageWriter;
        configure(*writer, recorder);
        writer->startWrite();
        QTRY_COMPARE(writer->state(), QStringLiteral("writing"));
        delete writer;
        QVERIFY(sawCancel->load());
        QVERIFY(recorder.workers.first().isNull());
    }
};

// Runs the tests on a QCoreApplication, which gives the event loop that timers and queued signals
// need without asking for a display. The moc include after it is needed because the Q_OBJECT class
// is declared in a source file.
QTEST_GUILESS_MAIN(TestTavixImageWriter)
#include "test_taviximagewriter.moc"
