// Whole writes onto loop devices the test attaches itself (root only): the
// device is unmounted, opened, zeroed at both ends, written, verified, and
// ejected; the failures of real devices end in their own messages.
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

    // A card whose real capacity is smaller than it claims: the write at its
    // end fails and the counterfeit message says so.
    void fakeCapacity()
    {
        ScratchMount small(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=1536k"));
        QVERIFY2(small.isValid(), qPrintable(small.error()));
        const QString backing = small.filePath(QStringLiteral("fake-capacity.img"));
        ScratchLoopDevice loop(backing, 64 * MiB);
        QVERIFY2(loop.isValid(), qPrintable(loop.error()));
        const QByteArray image = padTo512(makeImage(2 * MiB, 5));
        LocalFileExtractThread worker(cacheFile(image).toUtf8(), loop.devicePath().toUtf8(), sha256Hex(image));
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        QVERIFY2(outcome.errors.first().contains(QStringLiteral("possible counterfeit")), qPrintable(outcome.errors.first()));
    }

    void deviceFillsUp_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QStringList>("messages"); // what the one error may begin with
        QTest::newRow("extraction") << "gz" << QStringList{"Error writing to storage device"};
        // Zeros first: libarchive extracts nothing, so the file is copied as it is,
        // and the failure is met either by the copy or by the drain after it.
        QTest::newRow("raw copy") << "zero first sector"
                                  << QStringList{"Error writing to device", "Error writing to storage device"};
    }

    // A device that fills up in the middle of the image reports it once.
    void deviceFillsUp()
    {
        QFETCH(QString, form);
        QFETCH(QStringList, messages);
        ScratchMount small(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=8m"));
        QVERIFY2(small.isValid(), qPrintable(small.error()));
        const QString backing = small.filePath(QStringLiteral("fills-up.img"));
        ScratchLoopDevice loop(backing, 64 * MiB);
        QVERIFY2(loop.isValid(), qPrintable(loop.error()));
        QByteArray image = padTo512(makeImage(40 * MiB, 9));
        QByteArray file;
        if (form == QLatin1String("zero first sector")) {
            memset(image.data(), 0, 512);
            file = image;
        } else {
            file = compress(image, form);
        }
        LocalFileExtractThread worker(cacheFile(file).toUtf8(), loop.devicePath().toUtf8(), sha256Hex(image));
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        const QString message = outcome.errors.first();
        QVERIFY2(std::any_of(messages.begin(), messages.end(), [&](const QString &m) { return message.startsWith(m); }),
                 qPrintable(message));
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
