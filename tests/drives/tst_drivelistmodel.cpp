// The drive list model fed with snapshots directly, as the poll thread's
// queued signal delivers them, and fed by a running poll thread.

#include "countingenumerator.h"
#include "drivelistitem.h"
#include "drivelistmodel.h"

#include <QAbstractItemModelTester>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using Drivelist::DeviceDescriptor;
using Snapshot = std::vector<DeviceDescriptor>;

namespace {

// A removable USB disk, the most ordinary write target.
DeviceDescriptor disk(const char *device, uint64_t size = 32000000000ULL)
{
    // The remaining fields keep their defaults, so a test overrides just the ones it is about. The
    // identity is among them: two plain disks with the same device path and size look alike to the
    // model.
    DeviceDescriptor d;
    d.device = device;
    d.rawDevice = device;
    d.description = "Stick";
    d.size = size;
    d.busType = "USB";
    d.isUsb = true;
    d.isRemovable = true;
    return d;
}

// A failed scan reaches the model as an ordinary snapshot with a single entry. The device name
// "__error__" marks it, and the text in the error field is what lastError() later returns.
DeviceDescriptor errorEntry(const char *message)
{
    DeviceDescriptor d;
    d.device = "__error__";
    d.description = "Drive enumeration failed";
    d.error = message;
    return d;
}

// Reads the paths top to bottom, so comparing the result checks row order as well as content.
// Qt::UserRole + 1 is the device role, which rowCarriesEveryRole pins down.
QStringList devices(const DriveListModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row), Qt::UserRole + 1).toString();
    return out;
}

// The role number is looked up by name in roleNames(). A name the model lacks gives key 0, which
// is Qt::DisplayRole, and data() answers that with an invalid QVariant; toBool() or toInt() then
// yields false or 0 rather than a failure.
QVariant role(const DriveListModel &model, int row, const char *name)
{
    return model.data(model.index(row), model.roleNames().key(name));
}

// Shared by the two tests that run a real poll thread. They wait for two or three scans with
// QTRY_VERIFY, which gives up after five seconds by default, so these times have to stay well
// below that.
constexpr DriveListModelPollThread::Timings kQuick{20ms, 500ms};

// Reaches indexes the model itself would never hand out.
class IndexProbe : public DriveListModel
{
public:
    using QAbstractItemModel::createIndex;
};

} // namespace

// Lets a descriptor travel inside a QVariant, as the data table's column and QFETCH need. The
// macro specialises a template of the global namespace, so it has to stand outside the anonymous
// one.
Q_DECLARE_METATYPE(DeviceDescriptor)

class TestDriveListModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this table with filtersAndFlagsDisks by the _data suffix. Where listed is
    // false, the two flag columns are mere fillers, because there is no row to read them from.
    void filtersAndFlagsDisks_data()
    {
        QTest::addColumn<DeviceDescriptor>("descriptor");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("isSystem");
        QTest::addColumn<bool>("isScsi");

        QTest::newRow("USB disk") << disk("/dev/sdb") << true << false << false;
        {
            // Each row stores a copy of d as it is at that moment, so d can be changed for the
            // next row without touching the earlier ones.
            DeviceDescriptor d = disk("/dev/sda");
            // The root mount stands second on purpose: one matching mount point anywhere in the
            // list keeps the disk out, not just a match in first place.
            d.mountpoints = {"/boot/efi", "/"};
            QTest::newRow("root file system on it") << d << false << false << false;
            d.mountpoints = {"C://"};
            QTest::newRow("a Windows system drive") << d << false << false << false;
            d.mountpoints = {"/media/user/data"};
            QTest::newRow("other mounts only") << d << true << false << false;
        }
        // Apart from its size this is the same kind of disk as the first row, so the zero size
        // alone keeps it out.
        QTest::newRow("size 0") << disk("/dev/sdc", 0) << false << false << false;
        {
            // A virtual disk is listed only if it is writable, removable and not a system disk.
            // The three rows after the first each break one of these conditions and restore the
            // one before, so each shows a single cause. The listed one is flagged as system
            // although nothing here sets that in its descriptor.
            DeviceDescriptor d = disk("/dev/loop0");
            d.isVirtual = true;
            d.isUsb = false;
            QTest::newRow("writable removable image, listed as system") << d << true << true << false;
            d.isReadOnly = true;
            QTest::newRow("read-only image") << d << false << false << false;
            d.isReadOnly = false;
            d.isSystem = true;
            QTest::newRow("system virtual disk") << d << false << false << false;
            d.isSystem = false;
            d.isRemovable = false;
            QTest::newRow("fixed virtual disk") << d << false << false << false;
        }
        {
            // Being a system disk does not hide a physical drive, unlike the virtual one above: it
            // is listed and its row carries the flag.
            DeviceDescriptor d = disk("/dev/sda");
            d.isUsb = false;
            d.isSystem = true;
            d.isScsi = true;
            QTest::newRow("internal SATA disk") << d << true << true << true;
            // With the descriptor's own flag off, the row's isScsi has to come from the bus type,
            // which is matched in whatever case it is spelled.
            d.isScsi = false;
            for (const char *bus : {"nvme", "NVMe", "NvMe"}) {
                d.busType = bus;
                QTest::addRow("bus type %s", bus) << d << true << true << true;
            }
            d.busType = "";
            d.device = "/dev/nvme0n1";
            QTest::newRow("nvme device path") << d << true << true << true;
            // Only the letter case of the path differs from the row before, and isScsi turns
            // false: the path is compared exactly, the bus type is not.
            d.device = "/dev/NVME0n1";
            QTest::newRow("device path prefix is case-sensitive") << d << true << true << false;
        }
    }

    void filtersAndFlagsDisks()
    {
        QFETCH(DeviceDescriptor, descriptor);
        QFETCH(bool, listed);
        QFETCH(bool, isSystem);
        QFETCH(bool, isScsi);

        // No polling is started, so the snapshot passed in is the only one the model handles and
        // the result does not depend on the drives of the machine.
        DriveListModel model;
        model.processDriveList({descriptor});
        QCOMPARE(model.rowCount(), listed ? 1 : 0);
        if (listed) {
            QCOMPARE(role(model, 0, "isSystem").toBool(), isSystem);
            QCOMPARE(role(model, 0, "isScsi").toBool(), isScsi);
        }
    }

    void rowCarriesEveryRole()
    {
        DeviceDescriptor d = disk("/dev/sdb", 31900000000ULL);
        d.description = "SanDisk Ultra";
        d.isReadOnly = true;
        d.mountpoints = {"/media/a", "/media/b"};
        d.childDevices = {"/dev/dm-2"};
        // The probe is needed for the out-of-range checks below: the public index() returns an
        // invalid index for a row that does not exist, so data() would never see such a row
        // number.
        IndexProbe model;
        model.processDriveList({d});
        QCOMPARE(model.rowCount(), 1);

        const QHash<int, QByteArray> names = model.roleNames();
        QCOMPARE(names.size(), 14);
        // The order of this table is part of the check. Entries are matched to consecutive role
        // numbers from Qt::UserRole + 1, so "device" is + 1, "mountpoints" + 8 and "driveId" + 14.
        // A new role has to be added here at its place, and the count of 14 above changed with it.
        // The driveId is 1 because this is the first row of a fresh model.
        const std::pair<const char *, QVariant> expected[] = {
            {"device", QStringLiteral("/dev/sdb")},
            {"description", QStringLiteral("SanDisk Ultra")},
            {"size", QVariant::fromValue<quint64>(31900000000ULL)},
            {"isUsb", true},
            {"isScsi", false},
            {"isReadOnly", true},
            {"isSystem", false},
            {"mountpoints", QStringList{"/media/a", "/media/b"}},
            {"childDevices", QStringList{"/dev/dm-2"}},
            {"isOlvnboot", false},
            {"isFastbootStorage", false},
            {"fastbootBlockDevice", QString()},
            {"fastbootStorageType", QString()},
            {"driveId", 1},
        };
        int number = Qt::UserRole + 1;
        for (const auto &[name, value] : expected) {
            QCOMPARE(names.value(number), QByteArray(name));
            QCOMPARE(model.data(model.index(0), number), value);
            ++number;
        }
        QVERIFY(!model.data(model.index(0), Qt::DisplayRole).isValid());
        // The last role is + 14, so + 15 is the first number past the end.
        QVERIFY(!model.data(model.index(0), Qt::UserRole + 15).isValid());
        // The model holds one row, so 1 is just past the end and -1 just before the start; data()
        // has to check both bounds itself.
        QVERIFY(!model.data(model.createIndex(1, 0), Qt::UserRole + 1).isValid());
        QVERIFY(!model.data(model.createIndex(-1, 0), Qt::UserRole + 1).isValid());

        // Items can be found this way because the model is their QObject parent.
        auto *item = model.findChild<DriveListItem *>();
        QVERIFY(item);
        // Gigabytes are decimal and cut off, not rounded: 31900000000 / 1000000000 is 31.9, which
        // gives 31. Units of 1024 would give 29.
        QCOMPARE(item->sizeInGb(), 31);
        QCOMPARE(model.getChildDevices(QStringLiteral("/dev/sdb")), QStringList{"/dev/dm-2"});
        // The path is matched with its case, and an unknown path gives an empty list.
        QCOMPARE(model.getChildDevices(QStringLiteral("/dev/SDB")), QStringList());
    }

    void rowsSortNaturally_data()
    {
        QTest::addColumn<QStringList>("first");  // the first snapshot
        QTest::addColumn<QStringList>("later");  // disks that come with the next one
        QTest::addColumn<QStringList>("order");
        // The row of each insertion in the order it happens, over both snapshots. Disks are
        // inserted one by one in snapshot order, so these numbers depend on how the snapshot is
        // arranged as well as on the final order.
        QTest::addColumn<QList<int>>("insertedAt");
        // loop2 goes in at 0 and loop10 at 1; loop3 then goes in at 1 and pushes loop10 down to 2.
        // A plain text comparison would put loop10 first.
        QTest::newRow("numbers by their value") << QStringList{"/dev/loop2", "/dev/loop10", "/dev/loop3"} << QStringList{}
                                                << QStringList{"/dev/loop2", "/dev/loop3", "/dev/loop10"}
                                                << QList<int>{0, 1, 1};
        // The kernel numbers new devices upwards: they come below the rows already shown.
        QTest::newRow("a new disk goes last") << QStringList{"/dev/loop2", "/dev/loop9"} << QStringList{"/dev/loop10"}
                                              << QStringList{"/dev/loop2", "/dev/loop9", "/dev/loop10"}
                                              << QList<int>{0, 1, 2};
        // First snapshot: sdb at 0, mmcblk0 above it at 0, sda between them at 1. Second one:
        // mmcblk10 at 1, right after mmcblk0, then mmcblk2 also at 1, pushing mmcblk10 down.
        QTest::newRow("letters, then numbers") << QStringList{"/dev/sdb", "/dev/mmcblk0", "/dev/sda"}
                                               << QStringList{"/dev/mmcblk10", "/dev/mmcblk2"}
                                               << QStringList{"/dev/mmcblk0", "/dev/mmcblk2", "/dev/mmcblk10", "/dev/sda", "/dev/sdb"}
                                               << QList<int>{0, 0, 1, 1, 1};
        // 010 counts as ten, so x9 goes above it. x010 and x10 have the same value but remain two
        // rows, with x10 below.
        QTest::newRow("leading zeros") << QStringList{"/dev/x010", "/dev/x9", "/dev/x10"} << QStringList{}
                                       << QStringList{"/dev/x9", "/dev/x010", "/dev/x10"} << QList<int>{0, 0, 2};
    }

    // Rows sort as a person reads device paths, and each insertion is announced at its final row.
    void rowsSortNaturally()
    {
        QFETCH(QStringList, first);
        QFETCH(QStringList, later);
        QFETCH(QStringList, order);
        QFETCH(QList<int>, insertedAt);
        DriveListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Attached before the first snapshot, so that the insertions of both snapshots are
        // recorded.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        std::vector<DeviceDescriptor> snapshot;
        for (const QString &device : first)
            snapshot.push_back(disk(device.toLatin1().constData()));
        model.processDriveList(snapshot);
        // The second snapshot is the first one plus the later disks, since a disk missing from a
        // snapshot loses its row. Where later is empty the same snapshot is sent twice, and the
        // second must insert nothing.
        for (const QString &device : later)
            snapshot.push_back(disk(device.toLatin1().constData()));
        model.processDriveList(snapshot);
        QCOMPARE(devices(model), order);
        // Argument 1 of rowsInserted is the first row of the inserted range; argument 0 is the
        // parent index.
        QList<int> rows;
        for (const QList<QVariant> &signal : inserted)
            rows << signal.at(1).toInt();
        QCOMPARE(rows, insertedAt);
    }

    void snapshotsChangeOnlyWhatChanged()
    {
        DriveListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        DeviceDescriptor a = disk("/dev/sda");
        a.mountpoints = {"/media/a"};
        // a and c carry a disk sequence number and b does not, so both kinds of disk go through
        // the steps below.
        a.identity.diskSeq = 7;
        const DeviceDescriptor b = disk("/dev/sdb");
        DeviceDescriptor c = disk("/dev/sdc");
        c.identity.diskSeq = 40;
        model.processDriveList({a, b, c});

        // The spies are created after the first snapshot, so its three insertions are not counted.
        QSignalSpy removed(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy deviceRemoved(&model, &DriveListModel::deviceRemoved);

        // New mount points keep the row and show in it, announced for that row alone.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        const int idOfA = role(model, 0, "driveId").toInt();
        DeviceDescriptor remounted = a;
        remounted.mountpoints = {"/media/elsewhere", "/media/more"};
        model.processDriveList({remounted, b, c});
        QCOMPARE(removed.size(), 0);
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(role(model, 0, "mountpoints").toStringList(), (QStringList{"/media/elsewhere", "/media/more"}));
        QCOMPARE(role(model, 0, "driveId").toInt(), idOfA);
        // One signal whose top-left and bottom-right corners are both row 0: the neighbours are
        // not announced.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), 0);
        // The same snapshot again changes nothing.
        model.processDriveList({remounted, b, c});
        QCOMPARE(changed.size(), 1);

        // Turning read-only changes the key: the row goes and a new one comes.
        DeviceDescriptor readOnly = b;
        readOnly.isReadOnly = true;
        model.processDriveList({remounted, readOnly, c});
        QCOMPARE(removed.size(), 1);
        QCOMPARE(inserted.size(), 1);
        // Taking the entry out leaves this spy empty again, so the count of two further down
        // covers the last removal alone.
        QCOMPARE(deviceRemoved.takeFirst().at(0).toString(), QStringLiteral("/dev/sdb"));
        QCOMPARE(role(model, 1, "isReadOnly").toBool(), true);
        removed.clear();
        inserted.clear();

        // Another medium in the same node with the same size (a card swapped between two
        // polls, a freed loop number given to the next image) is another disk.
        DeviceDescriptor swapped = c;
        // Path, size and read-only state stay as they were; only the sequence number going from 40
        // to 41 makes this a different key.
        swapped.identity.diskSeq = 41;
        swapped.description = "Other card";
        model.processDriveList({remounted, readOnly, swapped});
        QCOMPARE(removed.size(), 1);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(deviceRemoved.takeFirst().at(0).toString(), QStringLiteral("/dev/sdc"));
        QCOMPARE(role(model, 2, "description").toString(), QStringLiteral("Other card"));
        removed.clear();

        // Two disks gone in one snapshot: the later row first.
        model.processDriveList({readOnly});
        QCOMPARE(removed.size(), 2);
        // The rows are sda, sdb, sdc. Removing row 2 first leaves the number of row 0 valid; going
        // upwards, the removal of row 0 would shift sdc to 1. The deviceRemoved signals keep the
        // same order.
        QCOMPARE(removed.at(0).at(1).toInt(), 2);
        QCOMPARE(removed.at(1).at(1).toInt(), 0);
        QCOMPARE(deviceRemoved.size(), 2);
        QCOMPARE(deviceRemoved.at(0).at(0).toString(), QStringLiteral("/dev/sdc"));
        QCOMPARE(deviceRemoved.at(1).at(0).toString(), QStringLiteral("/dev/sda"));
        QCOMPARE(devices(model), QStringList{"/dev/sdb"});

        // A snapshot with no disks and no error empties the list.
        model.processDriveList({});
        QCOMPARE(model.rowCount(), 0);
    }

    // The identity the writer checks is the one of the disk the row was made
    // for. Where the kernel numbers its media, another medium is another row
    // with its own identity; where it does not, a later snapshot with another
    // disk under the same key changes nothing, and only a row that went and
    // came back is the new disk.
    void identityStaysWithItsRow()
    {
        DriveListModel model;
        // Turns a failed lookup into the text "none", so that a missing row and a wrong serial can
        // be checked with the same comparison.
        const auto serialOf = [&model](const char *device, uint64_t size) -> QString {
            const auto id = model.diskIdentity(QString::fromLatin1(device), size);
            return id ? QString::fromStdString(id->serial) : QStringLiteral("none");
        };

        DeviceDescriptor first = disk("/dev/sdb");
        first.identity.serial = "AAA";
        DeviceDescriptor second = first;
        second.identity.serial = "BBB";
        model.processDriveList({first});
        const auto listed = model.diskIdentity(QStringLiteral("/dev/sdb"), first.size);
        QVERIFY(listed);
        // The test sets the size on the descriptor only, so the size in the identity is filled in
        // by the model.
        QCOMPARE(listed->size, first.size);
        QCOMPARE(serialOf("/dev/sdb", first.size), QStringLiteral("AAA"));
        // Path and size must both match: a size one sector of 512 bytes smaller finds nothing,
        // even though the path is listed.
        QCOMPARE(serialOf("/dev/sdb", first.size - 512), QStringLiteral("none"));
        QCOMPARE(serialOf("/dev/sdc", first.size), QStringLiteral("none"));

        // Neither descriptor has a sequence number and the serial is not part of the key, so the
        // row stays and keeps AAA. The empty snapshot below drops the row, and only then does the
        // same descriptor bring in BBB.
        model.processDriveList({second});
        QCOMPARE(serialOf("/dev/sdb", first.size), QStringLiteral("AAA"));
        model.processDriveList({});
        QCOMPARE(serialOf("/dev/sdb", first.size), QStringLiteral("none"));
        model.processDriveList({second});
        QCOMPARE(serialOf("/dev/sdb", first.size), QStringLiteral("BBB"));

        DeviceDescriptor numbered = second;
        numbered.identity.diskSeq = 5;
        DeviceDescriptor renumbered = numbered;
        renumbered.identity.diskSeq = 6;
        renumbered.identity.serial = "CCC";
        model.processDriveList({numbered});
        QCOMPARE(serialOf("/dev/sdb", first.size), QStringLiteral("BBB"));
        const int chosen = role(model, 0, "driveId").toInt();
        QVERIFY(model.diskIdentityOfDrive(chosen, QStringLiteral("/dev/sdb"), first.size));
        // The sequence number goes from 5 to 6, so the old row is replaced rather than updated and
        // the count stays at 1.
        model.processDriveList({renumbered});
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(serialOf("/dev/sdb", first.size), QStringLiteral("CCC"));

        // A choice holds on to its row: the medium that took the row's path is not the one chosen.
        QVERIFY(!model.diskIdentityOfDrive(chosen, QStringLiteral("/dev/sdb"), first.size));
        const int next = role(model, 0, "driveId").toInt();
        QVERIFY(next != chosen);
        const auto identity = model.diskIdentityOfDrive(next, QStringLiteral("/dev/sdb"), first.size);
        QVERIFY(identity);
        QCOMPARE(QString::fromStdString(identity->serial), QStringLiteral("CCC"));
        // The id is not enough by itself: with a valid id, a different path or a size off by 512
        // still gives no identity.
        QVERIFY(!model.diskIdentityOfDrive(next, QStringLiteral("/dev/sdc"), first.size));
        QVERIFY(!model.diskIdentityOfDrive(next, QStringLiteral("/dev/sdb"), first.size + 512));
    }

    // Two descriptors with one key in a snapshot make one row, not a row
    // announced twice under one key.
    void duplicateKeyMakesOneRow()
    {
        DriveListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.processDriveList({disk("/dev/sdb"), disk("/dev/sdb"), disk("/dev/sda")});
        QCOMPARE(devices(model), (QStringList{"/dev/sda", "/dev/sdb"}));
        // Counting the child items as well shows that no third item was left behind for the
        // duplicate, which the row count would not reveal.
        QCOMPARE(model.findChildren<DriveListItem *>().size(), 2);
        model.processDriveList({});
        QCOMPARE(model.rowCount(), 0);
    }

    void removedItemsAreDeletedLater()
    {
        DriveListModel model;
        model.processDriveList({disk("/dev/sdb")});
        // QPointer turns null when the object is destroyed, so the test can tell the moment of
        // deletion without touching freed memory.
        QPointer<DriveListItem> item = model.findChild<DriveListItem *>();
        QVERIFY(item);
        model.processDriveList({});
        QVERIFY(item); // a view may still hold it until the event loop runs
        // No event loop runs inside a test function, so the deferred deletion has to be delivered
        // by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!item);
    }

    void errorEntryKeepsRowsAndReportsOnce()
    {
        DriveListModel model;
        model.processDriveList({disk("/dev/sdb")});
        QSignalSpy changed(&model, &DriveListModel::lastErrorChanged);
        QSignalSpy reported(&model, &DriveListModel::enumerationError);

        // Qt Test fails the test if an announced message does not arrive, so this also checks that
        // the warning is written. The quotes are there because a QString is logged in quotes.
        QTest::ignoreMessage(QtWarningMsg, "Drive enumeration failed: \"Failed to enumerate drives: cannot read /sys/block\"");
        model.processDriveList({errorEntry("Failed to enumerate drives: cannot read /sys/block")});
        model.processDriveList({errorEntry("Failed to enumerate drives: cannot read /sys/block")});
        QCOMPARE(model.lastError(), QStringLiteral("Failed to enumerate drives: cannot read /sys/block"));
        // Two identical failures in a row count as one: the second changes neither the text nor
        // the rows, and emits nothing.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(reported.size(), 1);
        QCOMPARE(reported.at(0).at(0).toString(), model.lastError());
        QCOMPARE(devices(model), QStringList{"/dev/sdb"});

        // A different text is a new error even without a good scan in between, so both signals go
        // to 2.
        QTest::ignoreMessage(QtWarningMsg, "Drive enumeration failed: \"Failed to enumerate drives: cannot read /proc/self/mountinfo\"");
        model.processDriveList({errorEntry("Failed to enumerate drives: cannot read /proc/self/mountinfo")});
        QCOMPARE(changed.size(), 2);
        QCOMPARE(reported.size(), 2);

        model.processDriveList({disk("/dev/sdc")});
        QCOMPARE(model.lastError(), QString());
        QCOMPARE(changed.size(), 3);
        QCOMPARE(reported.size(), 3);
        // Recovery is reported through the same signal with an empty text, which is how a listener
        // learns that the error is over.
        QCOMPARE(reported.at(2).at(0).toString(), QString());
        QCOMPARE(devices(model), QStringList{"/dev/sdc"});

        // A good scan when all was well already says nothing.
        model.processDriveList({disk("/dev/sdc")});
        QCOMPARE(changed.size(), 3);
        QCOMPARE(reported.size(), 3);
    }

    // A run of snapshots of every kind under the model checker.
    void passesModelTester()
    {
        DriveListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        DeviceDescriptor ro = disk("/dev/sdd");
        ro.isReadOnly = true;
        // The order matters. Disks are added out of order, then joined by a read-only one; next
        // sdb changes its size while two others go. The error keeps those rows, so the empty
        // snapshot has something to remove, and the last two steps sort by number and then remove
        // rows on both sides of the one that stays.
        const std::vector<Snapshot> snapshots = {
            {disk("/dev/sdb"), disk("/dev/sda")},
            {disk("/dev/sdb"), disk("/dev/sda"), disk("/dev/sdc"), ro},
            {disk("/dev/sdb", 64000000000ULL), ro},
            {errorEntry("Failed to enumerate drives: cannot read /sys/block")},
            {},
            {disk("/dev/disk10"), disk("/dev/disk2"), disk("/dev/disk1")},
            {disk("/dev/disk2")},
        };
        QTest::ignoreMessage(QtWarningMsg, "Drive enumeration failed: \"Failed to enumerate drives: cannot read /sys/block\"");
        for (const Snapshot &s : snapshots) {
            model.processDriveList(s);
            // A failure found by the tester is only recorded and does not leave this function, so
            // the loop stops here before later snapshots add follow-up failures.
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(devices(model), QStringList{"/dev/disk2"});
    }

    // Snapshots cross to the GUI thread as copies through queued signals.
    // (Not under ThreadSanitizer: Debian's Qt hands queued events over inside
    // its uninstrumented core library, which it reports as races.)
    void deliversEachSnapshotToTheGuiThread()
    {
        // Declared before the thread and therefore destroyed after it, so it outlives the thread
        // that scans through it.
        CountingEnumerator enumerator;
        DriveListModelPollThread thread(enumerator.function(), kQuick);
        QObject receiver;
        std::vector<uint64_t> sizes;
        int durations = 0;
        // The receiver lives in the test's thread, which makes the connection queued when the poll
        // thread emits. Without it the lambda would run in the poll thread and change sizes while
        // the test reads it.
        connect(&thread, &DriveListModelPollThread::newDriveList, &receiver,
                [&](const std::vector<DeviceDescriptor> &list) {
                    QCOMPARE(QThread::currentThread(), receiver.thread());
                    QCOMPARE(list.size(), size_t(1));
                    sizes.push_back(list.front().size);
                });
        connect(&thread, &DriveListModelPollThread::eventDriveListPoll, &receiver, [&](uint) { ++durations; });

        thread.startPolling();
        // QTRY_VERIFY runs the event loop while it waits, and that is what delivers the queued
        // snapshots.
        QTRY_VERIFY(sizes.size() >= 3);
        // Each scan reports a disk 8000000000 bytes larger than the last, so these three values
        // show that no snapshot was lost, repeated or overtaken.
        QCOMPARE(sizes[0], 8000000000ULL);
        QCOMPARE(sizes[1], 16000000000ULL);
        QCOMPARE(sizes[2], 24000000000ULL);
        QTRY_VERIFY(durations >= 3);
    }

    void modelShowsWhatThePollThreadFinds()
    {
        CountingEnumerator enumerator;
        // Held by pointer so that the test can destroy the model, and with it the thread, at a
        // chosen point while the enumerator still exists.
        auto model = std::make_unique<DriveListModel>(enumerator.function(), kQuick);
        QSignalSpy polled(model.get(), &DriveListModel::eventDriveListPoll);
        QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
        model->startPolling();
        QTRY_VERIFY(inserted.size() >= 2); // the size changes every scan, so the key does
        // Each new size replaces the row of the scan before, so the rows do not pile up however
        // many scans have run.
        QCOMPARE(model->rowCount(), 1);
        QVERIFY(polled.size() >= 1);

        model->pollThread()->setScanMode(DriveListModelPollThread::Paused);
        QCOMPARE(model->pollThread()->scanMode(), DriveListModelPollThread::Paused);
        model.reset(); // joins the thread before the rows go
    }
};

// Creates a QCoreApplication, which the queued signals and deferred deletions need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestDriveListModel)
#include "tst_drivelistmodel.moc"
