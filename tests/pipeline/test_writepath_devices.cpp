// Whole writes onto loop devices the test attaches itself (root only): the
// device is unmounted, opened, zeroed at both ends, written, verified, and
// ejected; the failures of real devices end in their own messages.
#include "fake_capacity_loop_device.h"
#include "forwarding_file_operations.h"
#include "imagefixtures.h"
#include "localfileextractthread.h"
#include "partitionedloopdisk.h"
#include "scratch_loop_device.h"
#include "scratch_mount.h"
#include "workerharness.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace imagefixtures;

Q_DECLARE_METATYPE(FakeCapacityLoopDevice::PastCapacity)

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The worker with its device object wrapped, so that a test can change what the
// device does.
class DeviceWrappingWorker : public LocalFileExtractThread
{
public:
    using LocalFileExtractThread::LocalFileExtractThread;
    void wrapDevice(const std::function<std::unique_ptr<olvn_obrel::FileOperations>(std::unique_ptr<olvn_obrel::FileOperations>)> &wrap)
    {
        _fileOps = wrap(std::move(_fileOps));
    }
};

// A device that becomes read-only (as a card whose lock engages) when the first
// block of the image is queued, after the preparation has written to it.
class TurnsReadOnly : public ForwardingFileOperations
{
public:
    TurnsReadOnly(std::unique_ptr<olvn_obrel::FileOperations> inner, const QString &device)
        : ForwardingFileOperations(std::move(inner))
        , m_device(device)
    {
    }
    FileError AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback) override
    {
        if (!std::exchange(m_turned, true))
            runCommand(QStringLiteral("blockdev"), {QStringLiteral("--setro"), m_device});
        return ForwardingFileOperations::AsyncWriteSequential(data, size, std::move(callback));
    }

private:
    QString m_device;
    bool m_turned = false;
};

bool loopAttached(const QString &backingFile)
{
    const CommandResult result = runCommand(QStringLiteral("losetup"), {QStringLiteral("-j"), backingFile});
    return !result.output.trimmed().isEmpty();
}

} // namespace

class TestWritePathDevices : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString cacheFile(const QByteArray &content) { return writeTempFile(m_dir, QStringLiteral("image.cache"), content); }

private slots:
    void initTestCase()
    {
        const QString reason = ScratchLoopDevice::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
    }

    void init() { setEjectAfterWrite(false); }

    void writesAndEjects_data()
    {
        QTest::addColumn<int>("sectorSize");
        QTest::newRow("512-byte sectors") << 512;
        QTest::newRow("4096-byte sectors") << 4096;
    }

    // Byte-exact on the medium, one success, and the eject detaches the loop device.
    void writesAndEjects()
    {
        QFETCH(int, sectorSize);
        const QByteArray image = padTo512(makeImage(9 * MiB + 4096, 3));
        const QString backing = m_dir.filePath(QStringLiteral("writes-%1.img").arg(sectorSize));
        ScratchLoopDevice loop(backing, 48 * MiB, {QStringLiteral("-b"), QString::number(sectorSize)});
        QVERIFY2(loop.isValid(), qPrintable(loop.error()));
        setEjectAfterWrite(true);

        LocalFileExtractThread worker(cacheFile(compress(image, QStringLiteral("xz-multiblock"))).toUtf8(),
                                      loop.devicePath().toUtf8(), sha256Hex(image));
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QVERIFY(readFile(backing, 0, image.size()) == image);
        QVERIFY(readFile(backing, 48 * MiB - MiB, MiB) == QByteArray(MiB, 0));
        QTRY_VERIFY_WITH_TIMEOUT(!loopAttached(backing), 10000);
    }

    // A card whose real capacity is smaller than it claims fails at the check of its
    // end, every time, with the counterfeit message, before any of the image is
    // written: whether writes there fail or are silently forgotten.
    void fakeCapacity_data()
    {
        QTest::addColumn<FakeCapacityLoopDevice::PastCapacity>("past");
        QTest::newRow("writes past the real capacity fail") << FakeCapacityLoopDevice::PastCapacity::WritesFail;
        QTest::newRow("writes past the real capacity are forgotten")
            << FakeCapacityLoopDevice::PastCapacity::WritesForgotten;
    }

    void fakeCapacity()
    {
        QFETCH(FakeCapacityLoopDevice::PastCapacity, past);
        if (const QString reason = FakeCapacityLoopDevice::unavailableReason(past); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        FakeCapacityLoopDevice card(64 * MiB, 3 * MiB, past);
        QVERIFY2(card.isValid(), qPrintable(card.error()));
        const QByteArray image = padTo512(makeImage(2 * MiB, 5));
        LocalFileExtractThread worker(cacheFile(image).toUtf8(), card.devicePath().toUtf8(), sha256Hex(image));
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors,
                 QStringList{"Write error while trying to zero out last part of card.\n\nThis could indicate the card "
                             "is advertising wrong capacity (possible counterfeit).\n\nPlease try a different storage "
                             "device."});
        QCOMPARE(card.contents(0, MiB), QByteArray(MiB, 0));
        QVERIFY(card.contents(MiB, MiB) != image.mid(MiB, MiB));
    }

    void queuedWriteFails_data()
    {
        QTest::addColumn<QString>("medium");
        // "gz": extracted by libarchive; "zero first sector": libarchive extracts
        // nothing from it, so the cache file is copied to the device as it is.
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("message");
        const QString full = QStringLiteral("Disk is full. Please use a larger storage device.");
        QTest::newRow("device fills up") << "full" << "gz" << full;
        QTest::newRow("device fills up during the raw copy") << "full" << "zero first sector" << full;
        QTest::newRow("device turns read-only")
            << "read-only" << "gz"
            << "The disk is write-protected. Please check if the disk has a physical write-protect switch or is "
               "read-only.";
    }

    // A device that refuses the image's blocks after the preparation went well (the
    // writes go through the queue by then) reports it once, naming the reason as the
    // preparation's own synchronous writes would.
    void queuedWriteFails()
    {
        QFETCH(QString, medium);
        QFETCH(QString, form);
        QFETCH(QString, message);
        std::unique_ptr<ScratchMount> small;
        QString backing = m_dir.filePath(QStringLiteral("turns-read-only.img"));
        if (medium == QLatin1String("full")) {
            small = std::make_unique<ScratchMount>(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=8m"));
            QVERIFY2(small->isValid(), qPrintable(small->error()));
            backing = small->filePath(QStringLiteral("fills-up.img"));
        }
        ScratchLoopDevice loop(backing, 64 * MiB);
        QVERIFY2(loop.isValid(), qPrintable(loop.error()));
        const QString device = loop.devicePath();
        // The read-only mark outlives the attachment: taken off however the test ends.
        const auto writable = qScopeGuard([device] { runCommand(QStringLiteral("blockdev"), {QStringLiteral("--setrw"), device}); });

        QByteArray image = padTo512(makeImage(40 * MiB, 9));
        QByteArray file;
        if (form == QLatin1String("zero first sector")) {
            memset(image.data(), 0, 512);
            file = image;
        } else {
            file = compress(image, form);
        }
        DeviceWrappingWorker worker(cacheFile(file).toUtf8(), device.toUtf8(), sha256Hex(image));
        worker._verifyEnabled = true;
        if (medium == QLatin1String("read-only")) {
            worker.wrapDevice([device](std::unique_ptr<olvn_obrel::FileOperations> inner) {
                return std::make_unique<TurnsReadOnly>(std::move(inner), device);
            });
        }
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList{message});
    }

    void readOnlyDevice()
    {
        const QString backing = m_dir.filePath(QStringLiteral("read-only.img"));
        ScratchLoopDevice loop(backing, 16 * MiB, {QStringLiteral("-r")});
        QVERIFY2(loop.isValid(), qPrintable(loop.error()));
        const QByteArray image = padTo512(makeImage(MiB, 1));
        LocalFileExtractThread worker(cacheFile(image).toUtf8(), loop.devicePath().toUtf8(), sha256Hex(image));
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors,
                 QStringList{"The disk is write-protected. Please check if the disk has a physical write-protect "
                             "switch or is read-only."});
    }

    // Mounted partitions of the target are unmounted first; a busy one stops
    // the write before anything is opened.
    void unmountsFirst_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("mounted") << false;
        QTest::newRow("busy") << true;
    }

    void unmountsFirst()
    {
        QFETCH(bool, busy);
        const QString reason = PartitionedLoopDisk::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        PartitionedLoopDisk disk(QStringLiteral("writepath"));
        QVERIFY2(disk.create(2), qPrintable(disk.errorString()));
        QVERIFY2(disk.mount(disk.partition(1), QStringLiteral("p1")), qPrintable(disk.errorString()));
        QVERIFY2(disk.mount(disk.partition(2), QStringLiteral("p2")), qPrintable(disk.errorString()));
        QProcess holder;
        if (busy) {
            holder.setWorkingDirectory(disk.mountPath(QStringLiteral("p2")));
            holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
            QVERIFY(holder.waitForStarted());
        }
        const QByteArray before = readFile(disk.imagePath(), 0, MiB);
        const QByteArray image = padTo512(makeImage(3 * MiB, 21));
        LocalFileExtractThread worker(cacheFile(image).toUtf8(), disk.device().toUtf8(), sha256Hex(image));
        const WorkerOutcome outcome = runWorker(worker);
        if (busy) {
            holder.kill();
            holder.waitForFinished();
            QCOMPARE(outcome.successes, 0);
            QCOMPARE(outcome.errors.size(), 1);
            QVERIFY2(outcome.errors.first().startsWith(QStringLiteral("Failed to unmount disk '%1'").arg(disk.device())),
                     qPrintable(outcome.errors.first()));
            QVERIFY(readFile(disk.imagePath(), 0, MiB) == before);
        } else {
            QCOMPARE(outcome.errors, QStringList());
            QCOMPARE(outcome.successes, 1);
            QVERIFY(!disk.isMounted(QStringLiteral("p1")));
            QVERIFY(!disk.isMounted(QStringLiteral("p2")));
            QVERIFY(readFile(disk.imagePath(), 0, image.size()) == image);
        }
    }
};

QTEST_GUILESS_MAIN(TestWritePathDevices)
#include "test_writepath_devices.moc"
