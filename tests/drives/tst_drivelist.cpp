// The disk enumeration over fake machines laid out like the kernel's sysfs,
// mount table and udev's label links.

#include "drivelist.h"
#include "fakesysfs.h"

#include <QTest>

#include <algorithm>
#include <memory>

using Drivelist::DeviceDescriptor;

namespace {

// Keeps the order of the entries, so the comparisons below check order as well as content.
QStringList toQt(const std::vector<std::string> &list)
{
    QStringList out;
    for (const std::string &s : list)
        out << QString::fromStdString(s);
    return out;
}

// Returns a pointer into the caller's vector, or null when no entry has that device path. The
// pointer holds as long as the vector lives unchanged, so callers keep the list in a variable and
// check for null before they read through it.
const DeviceDescriptor *find(const std::vector<DeviceDescriptor> &list, const QString &device)
{
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const DeviceDescriptor &d) { return d.device == device.toStdString(); });
    return it == list.end() ? nullptr : &*it;
}

// A desktop with one of every kind of disk the enumeration tells apart.
void buildMachine(FakeSysfs &fs)
{
    // SATA system disk: EFI partition, and the root file system on an LVM
    // volume over its second partition.
    fs.addDisk(QStringLiteral("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda"), QStringLiteral("8:0"), 976773168);
    // Padded with blanks to eight characters. The expected description is the model alone, so this
    // vendor has to be dropped, while the stick's "SanDisk " is kept and trimmed.
    fs.setAttribute(QStringLiteral("sda"), QStringLiteral("device/vendor"), "ATA     ");
    fs.setAttribute(QStringLiteral("sda"), QStringLiteral("device/model"), "Samsung SSD 870 EVO 500GB");
    fs.setAttribute(QStringLiteral("sda"), QStringLiteral("removable"), "0");
    fs.setAttribute(QStringLiteral("sda"), QStringLiteral("ro"), "0");
    fs.setAttribute(QStringLiteral("sda"), QStringLiteral("queue/logical_block_size"), "512");
    fs.addPartition(QStringLiteral("sda"), QStringLiteral("sda1"), QStringLiteral("8:1"), 1);
    fs.addPartition(QStringLiteral("sda"), QStringLiteral("sda2"), QStringLiteral("8:2"), 2);
    fs.addDisk(QStringLiteral("virtual/block/dm-0"), QStringLiteral("253:0"), 950000000);
    fs.setAttribute(QStringLiteral("dm-0"), QStringLiteral("dm/name"), "vg0-root");
    fs.setAttribute(QStringLiteral("dm-0"), QStringLiteral("removable"), "0");
    // This link is what ties the volume to the disk: "/" is mounted from 253:0, and going from
    // dm-0 to sda2 to sda puts the mount point, its label and the child device on sda's entry.
    fs.addSlave(QStringLiteral("dm-0"), QStringLiteral("sda2"));
    fs.addMount(QStringLiteral("253:0"), QStringLiteral("/"), QStringLiteral("ext4"), QStringLiteral("/dev/mapper/vg0-root"));
    // Device number 0:21 belongs to no disk and the source is not a device path, so this mount
    // must not turn up on any entry.
    fs.addMount(QStringLiteral("0:21"), QStringLiteral("/proc"), QStringLiteral("proc"), QStringLiteral("proc"));
    fs.addMount(QStringLiteral("8:1"), QStringLiteral("/boot/efi"), QStringLiteral("vfat"), QStringLiteral("/dev/sda1"));
    // The two links are added in the order of the mounts above. The sda row expects labels "root",
    // "EFI" beside mount points "/", "/boot/efi", entry for entry.
    fs.addLabel(QStringLiteral("root"), QStringLiteral("dm-0"));
    fs.addLabel(QStringLiteral("EFI"), QStringLiteral("sda1"));

    // USB stick that calls itself a fixed disk, mounted at a path with a blank.
    fs.addDisk(QStringLiteral("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb"), QStringLiteral("8:16"), 60063744);
    fs.setAttribute(QStringLiteral("sdb"), QStringLiteral("device/vendor"), "SanDisk ");
    fs.setAttribute(QStringLiteral("sdb"), QStringLiteral("device/model"), "Ultra Fit       ");
    // The kernel's flag says fixed, yet the row for this stick expects R, so being removable
    // cannot rest on this attribute alone.
    fs.setAttribute(QStringLiteral("sdb"), QStringLiteral("removable"), "0");
    fs.setAttribute(QStringLiteral("sdb"), QStringLiteral("ro"), "0");
    fs.setAttribute(QStringLiteral("sdb"), QStringLiteral("queue/logical_block_size"), "512");
    // The line break at the end is part of the test: the sequence has to be read as 23 in spite of
    // it.
    fs.setAttribute(QStringLiteral("sdb"), QStringLiteral("diskseq"), "23\n");
    fs.addPartition(QStringLiteral("sdb"), QStringLiteral("sdb1"), QStringLiteral("8:17"), 1);
    fs.addMount(QStringLiteral("8:17"), QStringLiteral("/media/user/My Stick"), QStringLiteral("vfat"), QStringLiteral("/dev/sdb1"));
    // The doubled backslash is C++ escaping, so the link name holds \x20, udev's spelling of a
    // blank. The expected label is the decoded "My Stick".
    fs.addLabel(QStringLiteral("My\\x20Stick"), QStringLiteral("sdb1"));

    // SD card with its write-protect switch on, in the board's own slot.
    fs.addDisk(QStringLiteral("platform/fe300000.mmc/mmc_host/mmc1/mmc1:aaaa/block/mmcblk1"), QStringLiteral("179:32"), 62333952);
    fs.setAttribute(QStringLiteral("mmcblk1"), QStringLiteral("device/type"), "SD");
    // No device/model is set for this card, so its description has to come from here.
    fs.setAttribute(QStringLiteral("mmcblk1"), QStringLiteral("device/name"), "SD32G");
    fs.setAttribute(QStringLiteral("mmcblk1"), QStringLiteral("removable"), "0");
    fs.setAttribute(QStringLiteral("mmcblk1"), QStringLiteral("ro"), "1");
    fs.setAttribute(QStringLiteral("mmcblk1"), QStringLiteral("queue/logical_block_size"), "512");

    // eMMC with its boot areas and replay-protected area as disks of their own.
    fs.addDisk(QStringLiteral("platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0"), QStringLiteral("179:0"), 30535680);
    fs.setAttribute(QStringLiteral("mmcblk0"), QStringLiteral("device/type"), "MMC");
    // As with the SD card, the name stands in for a model. No logical block size is set for this
    // disk either, and its row still expects 512.
    fs.setAttribute(QStringLiteral("mmcblk0"), QStringLiteral("device/name"), "BJTD4R");
    fs.setAttribute(QStringLiteral("mmcblk0"), QStringLiteral("removable"), "0");
    fs.setAttribute(QStringLiteral("mmcblk0"), QStringLiteral("ro"), "0");
    // The first entry spells out std::pair and fixes the element type as two const char pointers;
    // the other braces convert to it. Dropping the type from the first entry would stop the loop
    // from compiling.
    for (const auto &[area, majMin] : {std::pair{"mmcblk0boot0", "179:8"}, {"mmcblk0boot1", "179:16"}, {"mmcblk0rpmb", "179:24"}}) {
        // These areas sit inside mmcblk0's own directory yet are added as disks, not partitions.
        // The name-order test expects none of them in the list.
        fs.addDisk(QStringLiteral("platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0/") + QLatin1String(area),
                   QLatin1String(majMin), 8192);
        fs.setAttribute(QLatin1String(area), QStringLiteral("ro"), "1");
    }

    // NVMe disk with 4 KiB blocks; its data partition is btrfs, which reports an
    // anonymous device number, so only the mount source names the disk.
    fs.addDisk(QStringLiteral("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1"), QStringLiteral("259:0"), 1953525168);
    fs.setAttribute(QStringLiteral("nvme0n1"), QStringLiteral("device/model"), "WD Blue SN570 1TB");
    fs.setAttribute(QStringLiteral("nvme0n1"), QStringLiteral("removable"), "0");
    fs.setAttribute(QStringLiteral("nvme0n1"), QStringLiteral("ro"), "0");
    // Changes the expected block size but not the disk size, which counts 512-byte sectors:
    // 1953525168 * 512 = 1000204886016 bytes.
    fs.setAttribute(QStringLiteral("nvme0n1"), QStringLiteral("queue/logical_block_size"), "4096");
    fs.addPartition(QStringLiteral("nvme0n1"), QStringLiteral("nvme0n1p2"), QStringLiteral("259:2"), 2);
    fs.addDevNode(QStringLiteral("nvme0n1p2"));
    // 0:45 matches no disk added here, so the way to nvme0n1 leads through the source path and its
    // partition. No label is added for it, which the row shows as one empty string.
    fs.addMount(QStringLiteral("0:45"), QStringLiteral("/data"), QStringLiteral("btrfs"), QStringLiteral("/dev/nvme0n1p2"));

    // An attached disk image, and a loop device with nothing attached.
    fs.addDisk(QStringLiteral("virtual/block/loop0"), QStringLiteral("7:0"), 4194304);
    // The expected description is the last part of this path, "robot image.img", with its blank
    // kept.
    fs.setAttribute(QStringLiteral("loop0"), QStringLiteral("loop/backing_file"), "/var/tmp/robot image.img");
    fs.setAttribute(QStringLiteral("loop0"), QStringLiteral("removable"), "0");
    fs.setAttribute(QStringLiteral("loop0"), QStringLiteral("ro"), "0");
    fs.setAttribute(QStringLiteral("loop0"), QStringLiteral("diskseq"), "118\n");
    fs.setAttribute(QStringLiteral("loop0"), QStringLiteral("queue/logical_block_size"), "512");
    // Size 0 and no backing file: this is the device that must be missing from the list.
    fs.addDisk(QStringLiteral("virtual/block/loop1"), QStringLiteral("7:1"), 0);
    fs.setAttribute(QStringLiteral("loop1"), QStringLiteral("removable"), "0");

    // A virtual machine's disk whose queue directory is missing.
    fs.addDisk(QStringLiteral("pci0000:00/0000:00:05.0/virtio3/block/vdb"), QStringLiteral("254:16"), 2097152);
    // Neither a model, a read-only flag nor a block size is set. The row expects an empty
    // description, a writable disk and 512-byte blocks.
    fs.setAttribute(QStringLiteral("vdb"), QStringLiteral("removable"), "0");
}

} // namespace

// Most checks read one list, enumerated once from the shared fake machine. Tests that need another
// layout or break a source build a machine of their own, so the shared list stays the same
// whatever order they run in.
class TestDrivelist : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeSysfs> _machine;
    std::vector<DeviceDescriptor> _list;

private Q_SLOTS:
    // Qt Test calls this once before the other slots. If the check in it fails, the remaining
    // tests are not run, so they can rely on the list having been filled.
    void initTestCase()
    {
        _machine = std::make_unique<FakeSysfs>();
        QVERIFY(_machine->isValid());
        buildMachine(*_machine);
        _list = Drivelist::ListStorageDevices(_machine->roots());
    }

    void describesEachDisk_data()
    {
        // Column names and types must match the QFETCH lines of the test. The values in a row must
        // have the exact column type too, hence the quint64(...) casts and the u suffix on block
        // sizes.
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("description");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<uint>("blockSize");
        QTest::addColumn<QString>("busType");
        QTest::addColumn<QString>("busPath"); // empty: none
        // flags: U usb, S scsi, C card, V virtual, R removable, O read-only, Y system
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QStringList>("mountpoints");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("childDevices");
        QTest::addColumn<QString>("physicalStore");

        // The size is 976773168 * 512 = 500107862016 bytes. "/" counts here although it is mounted
        // from the volume on top, and that makes the volume a child device.
        QTest::newRow("SATA system disk under LVM root")
            << "/dev/sda" << "Samsung SSD 870 EVO 500GB" << quint64(976773168) * 512 << 512u << "SATA"
            << "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0" << "SY"
            << QStringList{"/", "/boot/efi"} << QStringList{"root", "EFI"} << QStringList{"/dev/dm-0"} << "";
        // Its own mount points and labels are empty because they are credited to the disk beneath.
        // The physical store is a bare kernel name, unlike the child devices, which are full /dev
        // paths.
        QTest::newRow("LVM volume")
            << "/dev/dm-0" << "vg0-root" << quint64(950000000) * 512 << 512u << "Virtual Interface" << "" << "VY"
            << QStringList() << QStringList() << QStringList() << "sda";
        QTest::newRow("USB stick claiming to be fixed")
            << "/dev/sdb" << "SanDisk Ultra Fit" << quint64(60063744) * 512 << 512u << "USB"
            << "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0" << "UR"
            << QStringList{"/media/user/My Stick"} << QStringList{"My Stick"} << QStringList() << "";
        QTest::newRow("read-only SD card")
            << "/dev/mmcblk1" << "SD32G" << quint64(62333952) * 512 << 512u << "SD"
            << "/sys/devices/platform/fe300000.mmc/mmc_host/mmc1/mmc1:aaaa" << "CO"
            << QStringList() << QStringList() << QStringList() << "";
        // Expected to be a system disk although nothing is mounted from it, so the flag cannot
        // depend on mounts alone.
        QTest::newRow("eMMC")
            << "/dev/mmcblk0" << "BJTD4R" << quint64(30535680) * 512 << 512u << "MMC"
            << "/sys/devices/platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001" << "Y"
            << QStringList() << QStringList() << QStringList() << "";
        // The single empty label keeps the label list as long as the mount point list, so an index
        // means the same mount in both.
        QTest::newRow("NVMe with btrfs data partition")
            << "/dev/nvme0n1" << "WD Blue SN570 1TB" << quint64(1953525168) * 512 << 4096u << "NVMe"
            << "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0" << "SY"
            << QStringList{"/data"} << QStringList{""} << QStringList() << "";
        // Expected to be removable although its attribute says 0, and not a system disk although
        // it is virtual, unlike the LVM volume.
        QTest::newRow("attached disk image")
            << "/dev/loop0" << "robot image.img" << quint64(4194304) * 512 << 512u << "Virtual Interface" << "" << "VR"
            << QStringList() << QStringList() << QStringList() << "";
        QTest::newRow("missing logical block size")
            << "/dev/vdb" << "" << quint64(2097152) * 512 << 512u << "VirtIO"
            << "/sys/devices/pci0000:00/0000:00:05.0/virtio3" << "Y"
            << QStringList() << QStringList() << QStringList() << "";
    }

    void describesEachDisk()
    {
        QFETCH(QString, device);
        QFETCH(QString, description);
        QFETCH(quint64, size);
        QFETCH(uint, blockSize);
        QFETCH(QString, busType);
        QFETCH(QString, busPath);
        QFETCH(QString, flags);
        QFETCH(QStringList, mountpoints);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, childDevices);
        QFETCH(QString, physicalStore);

        const DeviceDescriptor *d = find(_list, device);
        // A failed check returns from the test, so the lines below never read through a null
        // pointer.
        QVERIFY2(d, qPrintable(device + QStringLiteral(" not enumerated")));
        QCOMPARE(QString::fromStdString(d->rawDevice), device);
        QCOMPARE(QString::fromStdString(d->description), description);
        QCOMPARE(d->size, size);
        QCOMPARE(d->blockSize, blockSize);
        QCOMPARE(d->logicalBlockSize, blockSize);
        QCOMPARE(QString::fromStdString(d->busType), busType);
        QCOMPARE(QString::fromStdString(d->busPath), busPath);
        // The flag has to agree with the path: set for the virtual disks, whose expected path is
        // empty, and clear for the others.
        QCOMPARE(d->busPathAbsent, busPath.isEmpty());

        QString actualFlags;
        // The order of this table fixes the order of the letters, so a row must list its flags as
        // U, S, C, V, R, O, Y. For sda, isScsi and isSystem give "SY"; "YS" in the row would fail.
        const std::pair<char, bool> set[] = {{'U', d->isUsb},     {'S', d->isScsi},       {'C', d->isCard},
                                             {'V', d->isVirtual}, {'R', d->isRemovable}, {'O', d->isReadOnly},
                                             {'Y', d->isSystem}};
        for (const auto &[letter, on] : set) {
            if (on)
                actualFlags += QLatin1Char(letter);
        }
        QCOMPARE(actualFlags, flags);

        QCOMPARE(toQt(d->mountpoints), mountpoints);
        QCOMPARE(toQt(d->mountpointLabels), labels);
        QCOMPARE(toQt(d->childDevices), childDevices);
        QCOMPARE(QString::fromStdString(d->physicalStore), physicalStore);
        // These last checks have no column, as they hold for all the rows: a normal entry carries
        // no error text and neither of the two special flags.
        QVERIFY(d->error.empty());
        QCOMPARE(d->isOlvnboot, false);
        QCOMPARE(d->isFastbootStorage, false);
    }

    // The kernel's number for the medium in the device tells a new medium on an old
    // node apart; kernels without it leave it 0.
    void readsMediumSequence_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<quint64>("sequence");
        QTest::newRow("USB stick") << "/dev/sdb" << quint64(23);
        QTest::newRow("attached disk image") << "/dev/loop0" << quint64(118);
        // buildMachine sets no diskseq on sda, so this row covers the fallback to 0.
        QTest::newRow("no diskseq attribute") << "/dev/sda" << quint64(0);
    }

    void readsMediumSequence()
    {
        QFETCH(QString, device);
        QFETCH(quint64, sequence);
        const DeviceDescriptor *d = find(_list, device);
        QVERIFY2(d, qPrintable(device + QStringLiteral(" not enumerated")));
        QCOMPARE(d->mediumSequence, sequence);
    }

    // Whole disks only, by kernel name without regard to case: partitions,
    // eMMC hardware partitions and loop devices with nothing attached are left out.
    void listsWholeDisksInNameOrder()
    {
        QStringList devices;
        for (const DeviceDescriptor &d : _list)
            devices << QString::fromStdString(d.device);
        // The whole list is compared, so an extra entry such as loop1, sda1 or mmcblk0boot0 fails
        // as surely as a missing one. The parentheses around the list keep the macro from
        // splitting it at its commas.
        QCOMPARE(devices, (QStringList{"/dev/dm-0", "/dev/loop0", "/dev/mmcblk0", "/dev/mmcblk1", "/dev/nvme0n1",
                                       "/dev/sda", "/dev/sdb", "/dev/vdb"}));
    }

    // A file system on LVM on RAID-1 lives on both disks of the array: both
    // must show its mount point, or one would look like a free disk.
    void holderOverSeveralDisksMountsOnEach()
    {
        // A machine of its own, as these disks would change the list the other tests compare in
        // full.
        FakeSysfs fs;
        QVERIFY(fs.isValid());
        // Both disks are built alike and differ in names and numbers alone, so neither has a
        // reason to be treated differently.
        for (const auto &[disk, part, majMin, partMajMin] :
             {std::tuple{"sdx", "sdx1", "8:96", "8:97"}, {"sdy", "sdy1", "8:112", "8:113"}}) {
            fs.addDisk(QStringLiteral("pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/") + QLatin1String(disk),
                       QLatin1String(majMin), 1000000);
            fs.addPartition(QLatin1String(disk), QLatin1String(part), QLatin1String(partMajMin), 1);
        }
        fs.addDisk(QStringLiteral("virtual/block/md0"), QStringLiteral("9:0"), 990000);
        fs.addSlave(QStringLiteral("md0"), QStringLiteral("sdx1"));
        fs.addSlave(QStringLiteral("md0"), QStringLiteral("sdy1"));
        fs.addDisk(QStringLiteral("virtual/block/dm-3"), QStringLiteral("253:3"), 980000);
        // This makes two levels: dm-3 lies on md0, and md0 on sdx1 and sdy1. Following one level,
        // or one slave per level, would miss a disk.
        fs.addSlave(QStringLiteral("dm-3"), QStringLiteral("md0"));
        fs.addMount(QStringLiteral("253:3"), QStringLiteral("/"), QStringLiteral("ext4"), QStringLiteral("/dev/mapper/vg1-root"));

        const std::vector<DeviceDescriptor> list = Drivelist::ListStorageDevices(fs.roots());
        for (const char *disk : {"/dev/sdx", "/dev/sdy"}) {
            const DeviceDescriptor *d = find(list, QLatin1String(disk));
            QVERIFY(d);
            QCOMPARE(toQt(d->mountpoints), QStringList{"/"});
            // Names the volume that is mounted, not md0, the array in between.
            QCOMPARE(toQt(d->childDevices), QStringList{"/dev/dm-3"});
        }
        const DeviceDescriptor *lv = find(list, QStringLiteral("/dev/dm-3"));
        QVERIFY(lv);
        // The field holds one name although two disks lie beneath; sdx, the first one linked to
        // the array, is expected.
        QCOMPARE(lv->physicalStore, std::string("sdx"));
        QVERIFY(lv->mountpoints.empty());
    }

    void unreadableSourcesGiveTheErrorEntry_data()
    {
        // Either a path below the fake root, which is deleted, or one of two phrases the test
        // handles by name. The second column is the path the error must report, which is why the
        // two differ in the last rows.
        QTest::addColumn<QString>("broken"); // which source is broken, and how
        QTest::addColumn<QString>("failedPath");

        QTest::newRow("no /sys/block") << "sys/block" << "sys/block";
        QTest::newRow("no /sys/dev/block") << "sys/dev/block" << "sys/dev/block";
        QTest::newRow("no mount table") << "proc/self/mountinfo" << "proc/self/mountinfo";
        QTest::newRow("empty mount table") << "empty mountinfo" << "proc/self/mountinfo";
        QTest::newRow("mount table is a directory") << "mountinfo directory" << "proc/self/mountinfo";
    }

    void unreadableSourcesGiveTheErrorEntry()
    {
        QFETCH(QString, broken);
        QFETCH(QString, failedPath);

        // Built anew for each row, because the row then damages it. The machine is complete first,
        // so the broken source is the sole reason for the failure.
        FakeSysfs fs;
        QVERIFY(fs.isValid());
        buildMachine(fs);
        const QString root = fs.root() + QLatin1Char('/');
        if (broken == QLatin1String("empty mountinfo")) {
            fs.writeFile(QStringLiteral("proc/self/mountinfo"), QByteArray());
        } else if (broken == QLatin1String("mountinfo directory")) {
            // The file has to go first: a directory cannot be made under a name that a file still
            // holds.
            QVERIFY(QFile::remove(root + QStringLiteral("proc/self/mountinfo")));
            QVERIFY(QDir().mkpath(root + QStringLiteral("proc/self/mountinfo")));
        } else {
            // The sysfs sources are directories and the mount table is a file, which need
            // different calls. The check makes sure something was really deleted, or the test
            // would run on an intact machine.
            const QFileInfo info(root + broken);
            QVERIFY(info.isDir() ? QDir(info.filePath()).removeRecursively() : QFile::remove(info.filePath()));
        }

        // Has to come before the call that logs the message. It also works as a check: Qt Test
        // fails the test if this exact text, path included, does not appear.
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("ListStorageDevices: failed to read ") + root + failedPath));
        const std::vector<DeviceDescriptor> list = Drivelist::ListStorageDevices(fs.roots());
        // One entry and no more: disks found before the failure must not be returned beside the
        // error, as their mount points could be incomplete.
        QCOMPARE(list.size(), size_t(1));
        const DeviceDescriptor &e = list.front();
        // A marker in place of a device path, by which callers tell a failed enumeration from a
        // machine without disks. The reason is in the error text, with the full path of the
        // unreadable source.
        QCOMPARE(e.device, std::string("__error__"));
        QCOMPARE(e.description, std::string("Drive enumeration failed"));
        QCOMPARE(QString::fromStdString(e.error), QStringLiteral("Failed to enumerate drives: cannot read ") + root + failedPath);
        QCOMPARE(e.size, quint64(0));
        QVERIFY(e.mountpoints.empty());
        QVERIFY(e.rawDevice.empty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The include after it brings in
// moc's output, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TestDrivelist)
#include "tst_drivelist.moc"
