// The device preparation before the first byte of an image: a cancel that comes
// while a step waits (an authorisation prompt answered late, a slow device)
// writes nothing more, an image larger than the device is refused before any
// byte, and a disk that changes during the open is left alone.
#include "diskidentity.h"
#include "forwarding_file_operations.h"
#include "imagefixtures.h"
#include "localfileextractthread.h"
#include "loop_at_node.h"
#include "scratch_loop_device.h"
#include "workerharness.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <condition_variable>
#include <mutex>

using namespace imagefixtures;

namespace {

constexpr qint64 MiB = 1024 * 1024;

class PreparedWorker : public LocalFileExtractThread
{
public:
    using LocalFileExtractThread::LocalFileExtractThread;
    template<typename Device, typename... Args>
    Device *wrapDevice(Args &&...args)
    {
        auto device = std::make_unique<Device>(std::move(_fileOps), std::forward<Args>(args)...);
        Device *raw = device.get();
        _fileOps = std::move(device);
        return raw;
    }
    bool isDeviceOpen() const { return _fileOps && _fileOps->IsOpen(); }
    QString unmountFailureMessage(int result, const QString &path) const { return _unmountFailureMessage(result, path); }
};

// A device whose open fails as the system's open did, with its errno.
class RefusedOpen : public ForwardingFileOperations
{
public:
    RefusedOpen(std::unique_ptr<olvn_obrel::FileOperations> inner, int errorCode)
        : ForwardingFileOperations(std::move(inner))
        , m_errorCode(errorCode)
    {
    }
    FileError OpenDevice(const std::string &) override { return FileError::OpenError; }
    int GetLastErrorCode() const override { return m_errorCode; }
    olvn_obrel::WriteErrorClass ClassifyLastWriteError() const override { return olvn_obrel::WriteErrorClass::Unclassified; }

private:
    const int m_errorCode;
};

// A device whose open, or whose first write, waits until the test lets it go:
// the system's authorisation prompt that the user answers late, a card that
// takes its time. `beforeOpen` runs when the open goes on; false fails it.
class HeldDevice : public ForwardingFileOperations
{
public:
    enum class Hold { Nothing, Open, FirstWrite };

    HeldDevice(std::unique_ptr<olvn_obrel::FileOperations> inner, Hold hold, std::function<bool()> beforeOpen = {})
        : ForwardingFileOperations(std::move(inner))
        , m_hold(hold)
        , m_beforeOpen(std::move(beforeOpen))
    {
    }

    FileError OpenDevice(const std::string &path) override
    {
        ++m_opens;
        if (m_hold == Hold::Open)
            waitForRelease();
        if (m_beforeOpen && !m_beforeOpen())
            return FileError::OpenError;
        return ForwardingFileOperations::OpenDevice(path);
    }
    FileError WriteSequential(const uint8_t *data, size_t size) override
    {
        if (m_hold == Hold::FirstWrite && !std::exchange(m_wrote, true))
            waitForRelease();
        return ForwardingFileOperations::WriteSequential(data, size);
    }

    int opens() const { return m_opens; }
    bool isHolding() const
    {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    void waitForRelease()
    {
        std::unique_lock lock(m_mutex);
        m_holding = true;
        // Bounded, so that a test that fails to release never hangs.
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
    }

    const Hold m_hold;
    const std::function<bool()> m_beforeOpen;
    std::atomic<int> m_opens{0};
    bool m_wrote = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
};

// Starts the worker and waits for its end, on the test's thread.
WorkerOutcome runToEnd(PreparedWorker &worker, const std::function<void()> &meanwhile = {})
{
    WorkerOutcome outcome;
    QObject context;
    QObject::connect(&worker, &DownloadThread::success, &context, [&outcome] { ++outcome.successes; });
    QObject::connect(&worker, &DownloadThread::error, &context, [&outcome](const QString &m) { outcome.errors << m; });
    worker.start();
    if (meanwhile)
        meanwhile();
    outcome.finished = worker.wait(QDeadlineTimer(60000));
    QCoreApplication::processEvents();
    return outcome;
}

} // namespace

Q_DECLARE_METATYPE(HeldDevice::Hold)

class TestDevicePreparation : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString imageFile(const QByteArray &image) { return writeTempFile(m_dir, QStringLiteral("image.img"), image); }

    // A disk of `size` bytes that holds a pattern, so that any byte written shows.
    QString patternedDisk(qint64 size)
    {
        return writeTempFile(m_dir, QStringLiteral("disk.img"), patternBytes(size, 17));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
        setEjectAfterWrite(false);
    }

    void cancelWhileAStepWaits_data()
    {
        QTest::addColumn<HeldDevice::Hold>("hold");
        QTest::addColumn<qint64>("untouchedFrom"); // the disk is unchanged from here on
        QTest::newRow("authorisation answered after the cancel") << HeldDevice::Hold::Open << qint64(0);
        // The write under way ends; the end of the disk and the image are never written.
        QTest::newRow("first MiB slow to complete") << HeldDevice::Hold::FirstWrite << MiB;
    }

    // The user cancels while the open waits for the authorisation prompt (or the
    // first zeroing for the device): when the step returns, nothing more is
    // written, no end is reported, and the device is let go at once.
    void cancelWhileAStepWaits()
    {
        QFETCH(HeldDevice::Hold, hold);
        QFETCH(qint64, untouchedFrom);
        const QByteArray image = makeImage(3 * MiB, 5);
        const qint64 diskSize = 16 * MiB;
        const QString disk = patternedDisk(diskSize);
        const QByteArray before = readFile(disk);

        PreparedWorker worker(imageFile(image).toUtf8(), disk.toUtf8(), sha256Hex(image));
        worker._extractTotal.store(image.size());
        HeldDevice *device = worker.wrapDevice<HeldDevice>(hold);
        const WorkerOutcome outcome = runToEnd(worker, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(device->isHolding(), 30000);
            worker.cancelDownload();
            device->release();
        });
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList());
        QVERIFY(readFile(disk, untouchedFrom) == before.mid(untouchedFrom));
        QVERIFY2(!worker.isDeviceOpen(), "the device stays claimed after the cancel");
    }

    void imageLargerThanTheDevice_data()
    {
        QTest::addColumn<qint64>("imageSize");
        QTest::addColumn<bool>("sizeChosen"); // the chosen disk's size came with the choice
        QTest::addColumn<bool>("refused");
        QTest::newRow("one sector more, size chosen") << 8 * MiB + 512 << true << true;
        QTest::newRow("one sector more, size found at the open") << 8 * MiB + 512 << false << true;
        QTest::newRow("exactly the device") << 8 * MiB << true << false;
    }

    // Both sizes are known when the write starts: an image that cannot fit is
    // refused before any byte, with both sizes in the text.
    void imageLargerThanTheDevice()
    {
        QFETCH(qint64, imageSize);
        QFETCH(bool, sizeChosen);
        QFETCH(bool, refused);
        const qint64 diskSize = 8 * MiB;
        const QByteArray image = makeImage(imageSize, 9);
        const QString disk = patternedDisk(diskSize);
        const QByteArray before = readFile(disk);

        PreparedWorker worker(imageFile(image).toUtf8(), disk.toUtf8(), sha256Hex(image));
        worker._extractTotal.store(imageSize);
        if (sizeChosen) {
            olvn_obrel::DiskIdentity chosen;
            chosen.size = uint64_t(diskSize);
            worker.setExpectedDisk(chosen);
        }
        HeldDevice *device = worker.wrapDevice<HeldDevice>(HeldDevice::Hold::Nothing);
        const WorkerOutcome outcome = runToEnd(worker);
        QVERIFY(outcome.finished);
        if (!refused) {
            QCOMPARE(outcome.errors, QStringList());
            QCOMPARE(outcome.successes, 1);
            QVERIFY(readFile(disk) == image);
            return;
        }
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        const QString message = outcome.errors.first();
        QVERIFY2(message.startsWith(QStringLiteral("The image does not fit on the storage device '%1'").arg(disk)),
                 qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("needs %1 bytes (8.0 MB)").arg(imageSize)), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("holds %1 bytes (8.0 MB)").arg(diskSize)), qPrintable(message));
        QVERIFY(readFile(disk) == before);
        // A size known with the choice spares the disk even the open.
        QCOMPARE(device->opens(), sizeChosen ? 0 : 1);
    }

    void refusalsNameTheirCause_data()
    {
        QTest::addColumn<int>("openErrno"); // 0: the unmount failed with `unmountResult`
        QTest::addColumn<int>("unmountResult");
        QTest::addColumn<QString>("says");
        const QString access = QStringLiteral("Please verify that 'Tavix Obrel' is allowed to access the device");
        const QString busy = QStringLiteral("the device is in use");
        QTest::newRow("open refused by the system") << EACCES << 0 << access;
        QTest::newRow("prompt dismissed") << ECANCELED << 0 << access;
        // The exclusive open of a disk whose file system was mounted again.
        QTest::newRow("open of a device in use") << EBUSY << 0 << busy;
        QTest::newRow("unmount not authorised") << 0 << 2 << QStringLiteral("the system did not grant access to it");
        QTest::newRow("unmount of a disk in use") << 0 << 3 << QStringLiteral("Please close any applications using the disk");
    }

    // A refusal says what refused: rights where rights were missing, a disk in
    // use where it is in use.
    void refusalsNameTheirCause()
    {
        QFETCH(int, openErrno);
        QFETCH(int, unmountResult);
        QFETCH(QString, says);
        const QByteArray image = makeImage(MiB, 3);
        const QString disk = patternedDisk(4 * MiB);
        PreparedWorker worker(imageFile(image).toUtf8(), disk.toUtf8(), sha256Hex(image));
        QString message;
        if (openErrno == 0) {
            message = worker.unmountFailureMessage(unmountResult, QStringLiteral("/dev/sdq"));
            QVERIFY2(message.startsWith(QStringLiteral("Failed to unmount disk '/dev/sdq'")), qPrintable(message));
        } else {
            worker.wrapDevice<RefusedOpen>(openErrno);
            const WorkerOutcome outcome = runToEnd(worker);
            QCOMPARE(outcome.errors.size(), 1);
            message = outcome.errors.first();
            QVERIFY2(message.startsWith(QStringLiteral("Error opening disk device '%1'").arg(disk)), qPrintable(message));
        }
        QVERIFY2(message.contains(says), qPrintable(message));
    }

    // The path leads to another medium by the time the open returns (a card
    // swapped in the reader while the prompt was up): the checks before the
    // open passed, the one on the opened device refuses, and the other medium
    // keeps every byte.
    void diskSwappedDuringTheOpen()
    {
        if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        const QByteArray image = makeImage(2 * MiB, 13);
        const QString otherFile = m_dir.filePath(QStringLiteral("other-medium.img"));
        QVERIFY(writeFile(otherFile, patternBytes(16 * MiB, 29)));
        const QByteArray otherContent = readFile(otherFile);

        // Another process may take the node in the moment it is free: then try again on a new one.
        bool swapped = false;
        for (int attempt = 0; attempt < 5 && !swapped; ++attempt) {
            auto chosen = std::make_unique<ScratchLoopDevice>(m_dir.filePath(QStringLiteral("chosen-medium.img")), 16 * MiB);
            QVERIFY2(chosen->isValid(), qPrintable(chosen->error()));
            const QString node = chosen->devicePath();
            const std::optional<olvn_obrel::DiskIdentity> identity = olvn_obrel::ReadDiskIdentityAtPath(node.toStdString());
            QVERIFY(identity.has_value());

            std::unique_ptr<LoopAtNode> other;
            PreparedWorker worker(imageFile(image).toUtf8(), node.toUtf8(), sha256Hex(image));
            worker.setExpectedDisk(*identity);
            worker.wrapDevice<HeldDevice>(HeldDevice::Hold::Nothing, [&] {
                chosen->detach();
                other = std::make_unique<LoopAtNode>(node, otherFile);
                swapped = other->isAttached();
                return swapped;
            });
            const WorkerOutcome outcome = runToEnd(worker);
            QVERIFY(outcome.finished);
            QCOMPARE(outcome.successes, 0);
            QCOMPARE(outcome.errors.size(), 1);
            if (!swapped)
                continue;
            QVERIFY2(outcome.errors.first().startsWith(
                         QStringLiteral("The storage device '%1' is no longer the disk that was chosen").arg(node)),
                     qPrintable(outcome.errors.first()));
        }
        QVERIFY2(swapped, "no loop node could be swapped in five attempts");
        QVERIFY(readFile(otherFile) == otherContent);
    }
};

QTEST_GUILESS_MAIN(TestDevicePreparation)
#include "test_devicepreparation.moc"
