// Which mounts keep a disk in use, and in which order they come off: the mount
// table parser, the disk's members from sysfs, and the plan built from both.

#include "blockdevicetree.h"
#include "fakeblocktree.h"
#include "mountinfo.h"
#include "unmountplan.h"

#include <QTest>

using namespace olvn_obrel;

// Qt Test pairs a slot with its _data slot: the data slot runs first and builds a table, and the
// body then runs once for a row of it. The fake tree is filled once before all of them and the
// tests merely read it, so the rows do not depend on one another.
class TestUnmountPlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parsesMountInfo_data();
    void parsesMountInfo();
    void resolvesDiskMembers_data();
    void resolvesDiskMembers();
    void plansUnmounts_data();
    void plansUnmounts();

private:
    // Sends the resolver to the fake sysfs and device directories, so that results do not depend
    // on the disks of the machine that runs the test.
    BlockDeviceRoots roots() const { return {m_sysfs.root(), m_sysfs.devRoot()}; }

    FakeBlockTree m_sysfs;
};

void TestUnmountPlan::initTestCase()
{
    // tvxa: two partitions, the second under a device-mapper stack dm-7 <- dm-8.
    m_sysfs.addDisk(QStringLiteral("tvxa"), QStringLiteral("8:160"));
    // These numbers return in plansUnmounts_data(): 8:161 is tvxa1, 8:162 is tvxa2 and 254:8 is
    // dm-8. Changing one here makes its mounts foreign there.
    m_sysfs.addPartition(QStringLiteral("tvxa"), QStringLiteral("tvxa1"), QStringLiteral("8:161"));
    m_sysfs.addPartition(QStringLiteral("tvxa"), QStringLiteral("tvxa2"), QStringLiteral("8:162"));
    m_sysfs.addDisk(QStringLiteral("dm-7"), QStringLiteral("254:7"));
    m_sysfs.addDisk(QStringLiteral("dm-8"), QStringLiteral("254:8"));
    // The second name sits on top of the first, so dm-8 is found from tvxa in two holder steps, by
    // way of tvxa2 and dm-7; a lookup that stopped at the direct holders would miss it.
    m_sysfs.addHolder(QStringLiteral("tvxa2"), QStringLiteral("dm-7"));
    m_sysfs.addHolder(QStringLiteral("dm-7"), QStringLiteral("dm-8"));
    // tvxb: another disk with a partition, never to be touched.
    m_sysfs.addDisk(QStringLiteral("tvxb"), QStringLiteral("8:176"));
    m_sysfs.addPartition(QStringLiteral("tvxb"), QStringLiteral("tvxb1"), QStringLiteral("8:177"));
    // A loop disk with one partition (partitions of loop devices get extended numbers).
    m_sysfs.addDisk(QStringLiteral("loop9"), QStringLiteral("7:9"));
    // The major number 259 differs from the disk's 7, so the partition cannot be tied to loop9 by
    // comparing majors.
    m_sysfs.addPartition(QStringLiteral("loop9"), QStringLiteral("loop9p1"), QStringLiteral("259:4"));
}

void TestUnmountPlan::parsesMountInfo_data()
{
    // The row values below follow this column order. Rows that must not parse fill the columns
    // after "parsed" with blanks, which the body does not read.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("mountId");
    QTest::addColumn<int>("parentId");
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<QByteArray>("mountPoint");
    QTest::addColumn<QByteArray>("fsType");
    QTest::addColumn<QByteArray>("source");

    // Two optional fields stand before the lone dash and the type and source after it, so the
    // parser has to look for the dash instead of counting fields.
    QTest::newRow("optional fields") << QByteArray("36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue")
                                     << true << 36 << 35 << QByteArray("98:0") << QByteArray("/mnt2") << QByteArray("ext3") << QByteArray("/dev/root");
    QTest::newRow("no optional fields") << QByteArray("112 29 259:3 / /media/user/boot rw,relatime - ext4 /dev/loop0p1 rw")
                                        << true << 112 << 29 << QByteArray("259:3") << QByteArray("/media/user/boot") << QByteArray("ext4") << QByteArray("/dev/loop0p1");
    // The table holds the four characters \040, an octal code: 040 is 32, a blank, 011 is 9, a
    // tab, and 134 is 92, the backslash itself.
    QTest::newRow("escaped blank, tab and backslash") << QByteArray("50 29 8:17 / /media/My\\040Disk\\011x\\134y rw - ext4 /dev/sdb1 rw")
                                                      << true << 50 << 29 << QByteArray("8:17") << QByteArray("/media/My Disk\tx\\y") << QByteArray("ext4") << QByteArray("/dev/sdb1");
    QTest::newRow("backslash without digits stays") << QByteArray("51 29 8:17 / /media/a\\b rw - ext4 /dev/sdb1 rw")
                                                    << true << 51 << 29 << QByteArray("8:17") << QByteArray("/media/a\\b") << QByteArray("ext4") << QByteArray("/dev/sdb1");
    QTest::newRow("no separator") << QByteArray("36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 ext3 /dev/root rw")
                                  << false << 0 << 0 << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("bad device number") << QByteArray("36 35 98 / /mnt rw - ext4 /dev/root rw")
                                       << false << 0 << 0 << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("cut short") << QByteArray("36 35 98:0 / /mnt rw -")
                               << false << 0 << 0 << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void TestUnmountPlan::parsesMountInfo()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, parsed);

    // Surrounded by good lines: a bad one must not take them along.
    const QByteArray table = "1 0 254:0 / / rw - ext4 /dev/vda rw\n" + line + "\n2 1 0:5 / /dev rw - devtmpfs udev rw\n";
    const QList<MountEntry> entries = ParseMountInfo(table);
    // Two good lines plus the tested one give 3, or 2 when it is refused; the first and last
    // entries show that both neighbours survived.
    QCOMPARE(entries.size(), parsed ? 3 : 2);
    QCOMPARE(entries.first().mountPoint, QByteArray("/"));
    QCOMPARE(entries.last().mountPoint, QByteArray("/dev"));
    if (!parsed)
        return;

    const MountEntry &entry = entries.at(1);
    QTEST(entry.mountId, "mountId");
    QTEST(entry.parentId, "parentId");
    QFETCH(QByteArray, device);
    QCOMPARE(entry.device, *ParseDeviceNumber(device));
    QTEST(entry.mountPoint, "mountPoint");
    QTEST(entry.fsType, "fsType");
    QTEST(entry.source, "source");
}

void TestUnmountPlan::resolvesDiskMembers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QStringList>("members");
    QTest::addColumn<bool>("isLoop");

    const QStringList tvxa = {QStringLiteral("tvxa"), QStringLiteral("tvxa1"), QStringLiteral("tvxa2"), QStringLiteral("dm-7"), QStringLiteral("dm-8")};
    QTest::newRow("disk with partitions and a holder stack") << QStringLiteral("tvxa") << QStringLiteral("tvxa") << tvxa << false;
    QTest::newRow("a partition names its whole disk") << QStringLiteral("tvxa2") << QStringLiteral("tvxa") << tvxa << false;
    QTest::newRow("another disk stays apart") << QStringLiteral("tvxb") << QStringLiteral("tvxb") << QStringList{QStringLiteral("tvxb"), QStringLiteral("tvxb1")} << false;
    QTest::newRow("loop disk") << QStringLiteral("loop9p1") << QStringLiteral("loop9") << QStringList{QStringLiteral("loop9"), QStringLiteral("loop9p1")} << true;
    QTest::newRow("unknown name") << QStringLiteral("tvxz") << QString() << QStringList() << false;
    // The name leads back to an existing disk, so merely joining it to a directory could find
    // tvxa; a name with a path in it must give no tree.
    QTest::newRow("path out of the tree") << QStringLiteral("../block/tvxa") << QString() << QStringList() << false;
    QTest::newRow("empty name") << QString() << QString() << QStringList() << false;
}

void TestUnmountPlan::resolvesDiskMembers()
{
    QFETCH(QString, name);
    QFETCH(QString, disk);
    QFETCH(QStringList, members);

    const std::optional<BlockDeviceTree> tree = ResolveBlockDeviceTree(name, roots());
    QCOMPARE(tree.has_value(), !disk.isEmpty());
    if (!tree)
        return;
    QCOMPARE(tree->disk.name, disk);
    QStringList names;
    for (const BlockDevice &member : tree->members)
        names << member.name;
    names.sort();
    members.sort();
    QCOMPARE(names, members);
    QTEST(tree->isLoop, "isLoop");
}

void TestUnmountPlan::plansUnmounts_data()
{
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QByteArray>("mountInfo");
    QTest::addColumn<QList<int>>("unmounts"); // mount ids in order
    QTest::addColumn<QList<int>>("blockers");

    // Both mounts are foreign, yet near misses: 254:0 shares its major number with dm-7 and dm-8,
    // and 8:177 shares one with tvxa's partitions. A match on the major alone would plan to
    // unmount / or /home.
    const QByteArray base = "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                            "2 1 8:177 / /home rw - ext4 /dev/tvxb1 rw\n";

    QTest::newRow("nothing of the disk mounted") << QStringLiteral("tvxa") << base << QList<int>{} << QList<int>{};
    QTest::newRow("two partitions side by side, later first")
        << QStringLiteral("tvxa")
        << base + "10 1 8:161 / /media/u/BOOT rw - ext4 /dev/tvxa1 rw\n"
                  "11 1 8:162 / /media/u/root rw - ext4 /dev/tvxa2 rw\n"
        << QList<int>{11, 10} << QList<int>{};
    QTest::newRow("nested mount comes off first")
        << QStringLiteral("tvxa")
        << base + "10 1 8:162 / /mnt/t rw - ext4 /dev/tvxa2 rw\n"
                  "11 10 8:161 / /mnt/t/boot rw - ext4 /dev/tvxa1 rw\n"
        << QList<int>{11, 10} << QList<int>{};
    // Reversing the table would give 10, 11 here and take the outer mount first; the parent id 10
    // of mount 11 puts it ahead.
    QTest::newRow("nested listed before its parent")
        << QStringLiteral("tvxa")
        << base + "11 10 8:161 / /mnt/t/boot/efi rw - ext4 /dev/tvxa1 rw\n"
                  "10 1 8:162 / /mnt/t rw - ext4 /dev/tvxa2 rw\n"
        << QList<int>{11, 10} << QList<int>{};
    // The paths are equal, so neither their depth nor their length can settle the order; mount 12
    // names 10 as its parent and so lies on top.
    QTest::newRow("stacked on one mount point, upper first")
        << QStringLiteral("tvxa")
        << base + "10 1 8:161 / /mnt/s rw - ext4 /dev/tvxa1 rw\n"
                  "12 10 8:161 / /mnt/s rw - ext4 /dev/tvxa1 rw\n"
        << QList<int>{12, 10} << QList<int>{};
    // A partition name still plans for its disk. Mount 13 shows the subdirectory /sub elsewhere
    // but has the same device 8:161, so it keeps the disk in use too.
    QTest::newRow("bind mount of a partition elsewhere")
        << QStringLiteral("tvxa1")
        << base + "10 1 8:161 / /mnt/a rw - ext4 /dev/tvxa1 rw\n"
                  "13 1 8:161 /sub /srv/x/y rw - ext4 /dev/tvxa1 rw\n"
        << QList<int>{13, 10} << QList<int>{};
    // The resolver in the body does not know /dev/mapper/vault, so the match has to come from
    // 254:8, the number of dm-8.
    QTest::newRow("device-mapper holder of a partition")
        << QStringLiteral("tvxa")
        << base + "20 1 254:8 / /srv/data rw - ext4 /dev/mapper/vault rw\n"
        << QList<int>{20} << QList<int>{};
    // 0:52 belongs to no member; the mount is found because the resolver turns /dev/tvxa2 into
    // 8:162.
    QTest::newRow("btrfs shows an anonymous device, the source names the partition")
        << QStringLiteral("tvxa")
        << base + "21 1 0:52 / /mnt/b rw - btrfs /dev/tvxa2 rw\n"
        << QList<int>{21} << QList<int>{};
    // Mount 30 is not the disk's own, so it is not planned, but 10 cannot come off while 30 lies
    // in it. It is reported as a blocker and 10 stays in the plan.
    QTest::newRow("foreign mount inside one of ours blocks")
        << QStringLiteral("tvxa")
        << base + "10 1 8:161 / /mnt/t rw - ext4 /dev/tvxa1 rw\n"
                  "30 10 0:60 / /mnt/t/cache rw - tmpfs tmpfs rw\n"
        << QList<int>{10} << QList<int>{30};
    QTest::newRow("foreign mount covering ours blocks")
        << QStringLiteral("tvxa")
        << base + "10 1 8:161 / /mnt/t rw - ext4 /dev/tvxa1 rw\n"
                  "31 10 8:177 / /mnt/t rw - ext4 /dev/tvxb1 rw\n"
        << QList<int>{10} << QList<int>{31};
    QTest::newRow("our mount inside a foreign one is fine")
        << QStringLiteral("tvxa")
        << base + "32 1 0:61 / /run/media rw - tmpfs tmpfs rw\n"
                  "10 32 8:161 / /run/media/BOOT rw - ext4 /dev/tvxa1 rw\n"
        << QList<int>{10} << QList<int>{};
    QTest::newRow("whole loop disk mounted without partitions")
        << QStringLiteral("loop9")
        << base + "40 1 7:9 / /mnt/image rw - ext4 /dev/loop9 rw\n"
        << QList<int>{40} << QList<int>{};
}

void TestUnmountPlan::plansUnmounts()
{
    QFETCH(QString, disk);
    QFETCH(QByteArray, mountInfo);

    const std::optional<BlockDeviceTree> tree = ResolveBlockDeviceTree(disk, roots());
    QVERIFY(tree);
    // Sources resolve as the fake tree's nodes would.
    const MountSourceResolver resolve = [](const QByteArray &source) -> std::optional<DeviceNumber> {
        // No other source resolves, so rows without this one must match by device number.
        if (source == "/dev/tvxa2")
            return DeviceNumber{8, 162};
        return std::nullopt;
    };
    const UnmountPlan plan = PlanUnmount(*tree, ParseMountInfo(mountInfo), resolve);

    QList<int> unmounts;
    for (const PlannedUnmount &unmount : plan.unmounts)
        unmounts << unmount.mount.mountId;
    QList<int> blockers;
    for (const MountEntry &blocker : plan.blockers)
        blockers << blocker.mountId;
    QTEST(unmounts, "unmounts");
    QTEST(blockers, "blockers");
}

// Runs on a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestUnmountPlan)
#include "test_unmountplan.moc"
