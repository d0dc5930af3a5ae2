// Unmount and eject of whole disks on loop disks the test makes, with the
// process's own privilege (the system-call road).

#include "diskoperationresult.h"
#include "partitionedloopdisk.h"
#include "platformquirks.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

namespace {

// PlatformQuirks reports plain ints, and QCOMPARE wants both sides of the same type.
int result(DiskOperationResult value)
{
    return int(value);
}

} // namespace

// A macro: QSKIP must run in the test function itself to end it.
#define REQUIRE_LOOP_DISKS()                                                  \
    do {                                                                      \
        const QString reason = PartitionedLoopDisk::unavailableReason();      \
        if (!reason.isEmpty())                                                \
            QSKIP(qPrintable(reason));                                        \
    } while (false)

// Apart from the path cases, each test builds its own partitioned loop disk, mounts parts of it,
// calls PlatformQuirks and then checks both the returned code and the state left behind: which
// directories are still mounted and whether the loop device is still attached. These tests skip
// themselves where loop disks are unavailable.
class TestPlatformQuirks : public QObject
{
    Q_OBJECT

private slots:
    void mapsEjectDevicePath_data();
    void mapsEjectDevicePath();
    void unknownDiskIsInvalid_data();
    void unknownDiskIsInvalid();
    void unmountsEveryMountOfTheDisk_data();
    void unmountsEveryMountOfTheDisk();
    void busyMountIsBusy_data();
    void busyMountIsBusy();
    void foreignMountInsideKeepsEverything();
    void ejectDetachesLoopDisk_data();
    void ejectDetachesLoopDisk();
};

// Only a lower-case rdisk loses its r; other paths come back unchanged.
void TestPlatformQuirks::mapsEjectDevicePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("raw disk") << QStringLiteral("/dev/rdisk4") << QStringLiteral("/dev/disk4");
    QTest::newRow("block disk") << QStringLiteral("/dev/disk4") << QStringLiteral("/dev/disk4");
    QTest::newRow("case-sensitive") << QStringLiteral("/dev/RDISK4") << QStringLiteral("/dev/RDISK4");
    QTest::newRow("linux disk") << QStringLiteral("/dev/loop3") << QStringLiteral("/dev/loop3");
}

void TestPlatformQuirks::mapsEjectDevicePath()
{
    QFETCH(QString, path);
    QTEST(PlatformQuirks::getEjectDevicePath(path), "expected");
}

// The second and third rows are paths that can exist without being block devices, so existence
// alone must not be enough.
void TestPlatformQuirks::unknownDiskIsInvalid_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no such node") << QStringLiteral("/dev/tavix-no-such-disk");
    QTest::newRow("character device") << QStringLiteral("/dev/null");
    QTest::newRow("regular file") << QStringLiteral("/etc/hostname");
}

void TestPlatformQuirks::unknownDiskIsInvalid()
{
    QFETCH(QString, path);
    // One timer spans both calls, so unmount and eject together have to stay under 5 seconds.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(PlatformQuirks::unmountDisk(path), result(DiskOperationResult::InvalidDrive));
    QCOMPARE(PlatformQuirks::ejectDisk(path), result(DiskOperationResult::InvalidDrive));
    QVERIFY2(timer.elapsed() < 5000, "an unknown disk must not wait for the time limit");
}

// Mounts are made in the order listed, which matters for nested and stacked rows.
void TestPlatformQuirks::unmountsEveryMountOfTheDisk_data()
{
    QTest::addColumn<int>("partitions");
    QTest::addColumn<QStringList>("mounts"); // "<partition>:<dir>", partition 0 is the whole disk
    QTest::addColumn<int>("target");         // the path passed: 0 the disk, n its partition n

    QTest::newRow("nothing mounted") << 2 << QStringList{} << 0;
    QTest::newRow("two partitions") << 2 << QStringList{QStringLiteral("1:boot"), QStringLiteral("2:root")} << 0;
    // root cannot be unmounted while boot is mounted inside it, so the inner mount has to go
    // first, although its partition has the lower number.
    QTest::newRow("partition inside the other") << 2 << QStringList{QStringLiteral("2:root"), QStringLiteral("1:root/boot")} << 0;
    // Unmounting a partition once is not enough here; both mount points must be gone.
    QTest::newRow("one partition mounted twice") << 2 << QStringList{QStringLiteral("1:a"), QStringLiteral("1:b")} << 0;
    // Partition 2 covers partition 1 on the same directory. Removing the top mount uncovers the
    // other, and isMounted must be false for both.
    QTest::newRow("stacked on one mount point") << 2 << QStringList{QStringLiteral("1:s"), QStringLiteral("2:s")} << 0;
    // The path of partition 2 is passed, yet the mount of partition 1 must go as well.
    QTest::newRow("a partition's path means its whole disk") << 2 << QStringList{QStringLiteral("1:boot"), QStringLiteral("2:root")} << 2;
    // With no partitions, the disk device itself is what gets mounted.
    QTest::newRow("file system on the whole disk") << 0 << QStringList{QStringLiteral("0:whole")} << 0;
}

void TestPlatformQuirks::unmountsEveryMountOfTheDisk()
{
    REQUIRE_LOOP_DISKS();
    QFETCH(int, partitions);
    QFETCH(QStringList, mounts);
    QFETCH(int, target);

    PartitionedLoopDisk disk(QStringLiteral("quirks-unmount"));
    QVERIFY2(disk.create(partitions), qPrintable(disk.errorString()));
    // Another disk, mounted, that must stay as it is.
    PartitionedLoopDisk bystander(QStringLiteral("quirks-bystander"));
    QVERIFY2(bystander.create(1), qPrintable(bystander.errorString()));
    QVERIFY2(bystander.mount(bystander.partition(1), QStringLiteral("keep")), qPrintable(bystander.errorString()));

    QStringList dirs;
    for (const QString &mount : std::as_const(mounts)) {
        // "1:root/boot" splits into partition 1 and the directory root/boot; "0:whole" selects the
        // device itself.
        const int number = mount.section(QLatin1Char(':'), 0, 0).toInt();
        const QString dir = mount.section(QLatin1Char(':'), 1);
        QVERIFY2(disk.mount(number == 0 ? disk.device() : disk.partition(number), dir), qPrintable(disk.errorString()));
        dirs << dir;
    }

    const QString path = target == 0 ? disk.device() : disk.partition(target);
    QCOMPARE(PlatformQuirks::unmountDisk(path), result(DiskOperationResult::Success));
    for (const QString &dir : std::as_const(dirs))
        QVERIFY2(!disk.isMounted(dir), qPrintable(dir));
    // The unmount must be limited to mounts of the disk it was given.
    QVERIFY(bystander.isMounted(QStringLiteral("keep")));
    // Unmounting must leave the loop device attached; detaching belongs to eject.
    QCOMPARE(disk.attachedDevices(), QStringList{disk.device()});
}

void TestPlatformQuirks::busyMountIsBusy_data()
{
    QTest::addColumn<bool>("eject");
    QTest::newRow("unmount") << false;
    QTest::newRow("eject") << true;
}

// Runs the same scenario for unmount and eject: both must answer Busy and leave the mount and the
// device as they were.
void TestPlatformQuirks::busyMountIsBusy()
{
    REQUIRE_LOOP_DISKS();
    QFETCH(bool, eject);

    PartitionedLoopDisk disk(QStringLiteral("quirks-busy"));
    QVERIFY2(disk.create(2), qPrintable(disk.errorString()));
    QVERIFY2(disk.mount(disk.partition(2), QStringLiteral("root")), qPrintable(disk.errorString()));

    // A process whose working directory is on the file system keeps it busy.
    QProcess holder;
    // Set after the mount and before the start, so that the child's working directory is the
    // mounted file system and not the directory beneath it.
    holder.setWorkingDirectory(disk.mountPath(QStringLiteral("root")));
    holder.start(QStringLiteral("sleep"), {QStringLiteral("300")});
    QVERIFY(holder.waitForStarted());
    // Runs on every way out, including a failed check. Being declared after the disk, it ends the
    // process before the disk object is destroyed, so the file system is no longer held by then.
    const auto stopHolder = qScopeGuard([&holder] {
        holder.kill();
        // kill() only sends the signal; waiting makes sure that the process has ended and let go
        // of its directory.
        holder.waitForFinished();
    });

    QElapsedTimer timer;
    timer.start();
    const int outcome = eject ? PlatformQuirks::ejectDisk(disk.device()) : PlatformQuirks::unmountDisk(disk.device());
    QCOMPARE(outcome, result(DiskOperationResult::Busy));
    QVERIFY2(timer.elapsed() < 10000, "a busy answer is immediate, not the time limit");
    QVERIFY(disk.isMounted(QStringLiteral("root")));
    // A refused unmount never leads to the eject.
    QCOMPARE(disk.attachedDevices(), QStringList{disk.device()});
}

// The tmpfs sits inside the disk's mount but is not on the disk. Since data cannot be unmounted
// beneath it, the expected answer is Busy, with neither mount taken away.
void TestPlatformQuirks::foreignMountInsideKeepsEverything()
{
    REQUIRE_LOOP_DISKS();
    PartitionedLoopDisk disk(QStringLiteral("quirks-foreign"));
    QVERIFY2(disk.create(1), qPrintable(disk.errorString()));
    QVERIFY2(disk.mount(disk.partition(1), QStringLiteral("data")), qPrintable(disk.errorString()));
    // Must follow the mount of data, as its mount point lies within that file system.
    QVERIFY2(disk.mount(QStringLiteral("tmpfs"), QStringLiteral("data/cache")), qPrintable(disk.errorString()));

    QCOMPARE(PlatformQuirks::unmountDisk(disk.device()), result(DiskOperationResult::Busy));
    QVERIFY(disk.isMounted(QStringLiteral("data")));
    QVERIFY(disk.isMounted(QStringLiteral("data/cache")));
}

void TestPlatformQuirks::ejectDetachesLoopDisk_data()
{
    QTest::addColumn<QStringList>("mounts");
    QTest::newRow("nothing mounted") << QStringList{};
    QTest::newRow("partitions mounted") << QStringList{QStringLiteral("1:boot"), QStringLiteral("2:root")};
}

// Eject has to do the unmounting itself: in the second row both partitions are still mounted when
// it is called, and Success requires them gone. Detaching may lag behind the returned Success, so
// the device list is polled for up to 60 seconds instead of being compared once.
void TestPlatformQuirks::ejectDetachesLoopDisk()
{
    REQUIRE_LOOP_DISKS();
    QFETCH(QStringList, mounts);

    PartitionedLoopDisk disk(QStringLiteral("quirks-eject"));
    QVERIFY2(disk.create(2), qPrintable(disk.errorString()));
    for (const QString &mount : std::as_const(mounts)) {
        // "2:root" mounts partition 2 on root. Partition 0 is not handled here, unlike in the
        // unmount test, so rows must use 1 or 2.
        QVERIFY2(disk.mount(disk.partition(mount.section(QLatin1Char(':'), 0, 0).toInt()), mount.section(QLatin1Char(':'), 1)),
                 qPrintable(disk.errorString()));
    }

    QCOMPARE(PlatformQuirks::ejectDisk(disk.device()), result(DiskOperationResult::Success));
    for (const QString &mount : std::as_const(mounts))
        QVERIFY(!disk.isMounted(mount.section(QLatin1Char(':'), 1)));
    // The kernel detaches on the last close; a prober may still hold it a while on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(disk.attachedDevices(), QStringList(), 60000);
}

QTEST_GUILESS_MAIN(TestPlatformQuirks)
#include "test_platformquirks.moc"
