// Whole writes onto loop devices the test attaches itself (root only): the
// device is unmounted, opened, zeroed at both ends, written, verified, and
// ejected; the failures of real devices end in their own messages.
#include "fake_capacity_loop_device.h"
#include "imagefixtures.h"
#include "localfileextractthread.h"
#include "partitionedloopdisk.h"
#include "scratch_loop_device.h"
#include "scratch_mount.h"
#include "workerharness.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace imagefixtures;

Q_DECLARE_METATYPE(FakeCapacityLoopDevice::PastCapacity)

namespace {

constexpr qint64 MiB = 1024 * 1024;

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

    // A device that fills up in the middle of the image reports it once.
    void deviceFillsUp()
    {
        ScratchMount small(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=8m"));
        QVERIFY2(small.isValid(), qPrintable(small.error()));
        const QString backing = small.filePath(QStringLiteral("fills-up.img"));
        ScratchLoopDevice loop(backing, 64 * MiB);
        QVERIFY2(loop.isValid(), qPrintable(loop.error()));
        const QByteArray image = padTo512(makeImage(40 * MiB, 9));
        LocalFileExtractThread worker(cacheFile(compress(image, QStringLiteral("gz"))).toUtf8(),
                                      loop.devicePath().toUtf8(), sha256Hex(image));
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        QVERIFY2(outcome.errors.first().startsWith(QStringLiteral("Error writing to storage device")),
                 qPrintable(outcome.errors.first()));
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
