// The unprivileged road: unmount and eject through a stand-in UDisks2 service
// on a private bus, over a fake sysfs tree and a mount table the stand-in
// keeps up to date as a real service's unmounts would.

#include "diskoperation.h"
#include "fakedbusservice.h"
#include "fakeblocktree.h"
#include "privatedbusdaemon.h"
#include "udisks2diskcontrol.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace olvn_obrel;

namespace {

// The trailing slash matters: dropMountsOf() cuts kBlocks.size() characters off an object path and
// takes what is left as the escaped device name.
const QString kBlocks = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
const QString kDrive = QStringLiteral("/org/freedesktop/UDisks2/drives/Tavix_Stick_1234");

// The stand-in's state: the mount table it serves and how it answers.
struct UDisksState {
    // Has to be set before writeTable() runs; init() does so right after it resets the state.
    QString mountInfoPath;
    // A QMap hands its lines out sorted by mount point, so the table's order doesn't depend on the
    // order in which a test mounts.
    QMap<QString, QByteArray> lines; // mount point -> mountinfo line
    // The NotMounted error is the exception among these: the entry still leaves the table before
    // the error is returned.
    QString unmountError;            // answer every Unmount with this error
    bool answerUnmount = true;
    QString drive = kDrive;
    bool ejectable = true;
    bool canPowerOff = true;
    // Applies to Eject alone. PowerOff and Loop.Delete are answered with success whatever is set
    // here.
    QString ejectError;

    // Rewrites the whole table from `lines`. The root file system comes first, on 254:0, a number
    // that initTestCase() gives to none of its fake disks, so no test's disk owns it.
    void writeTable() const
    {
        QFile file(mountInfoPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write("1 0 254:0 / / rw - ext4 /dev/vda rw\n");
            for (const QByteArray &line : lines)
                file.write(line + '\n');
        }
    }

    // Takes every mount point of one device out of the table. For ".../dm_2d7" the name is
    // "dm_2d7"; the "_" at index 2 is followed by "2d", which is the byte for "-", so the name
    // becomes "dm-7" and the source "/dev/dm-7".
    void dropMountsOf(const QString &blockPath)
    {
        // Object paths carry the kernel name with "_" and two hex digits for other bytes.
        QByteArray name = blockPath.mid(kBlocks.size()).toUtf8();
        // The search resumes one past the byte just decoded, so an underscore that came out of
        // "_5f" isn't taken for the start of another escape. The bound on i makes sure two digits
        // follow.
        for (qsizetype i = name.indexOf('_'); i >= 0 && i + 2 < name.size(); i = name.indexOf('_', i + 1))
            name.replace(i, 3, QByteArray(1, char(name.mid(i + 1, 2).toInt(nullptr, 16))));
        const QByteArray source = "/dev/" + name;
        for (auto it = lines.begin(); it != lines.end();) {
            // The space in front and the " rw" behind make this a match of the whole source field:
            // "/dev/tvxa" doesn't take the line of "/dev/tvxa1" with it. It depends on the line
            // ending that mount() writes.
            if (it->endsWith(" " + source + " rw"))
                it = lines.erase(it);
            else
                ++it;
        }
        writeTable();
    }

    // Handles each call the fake service passes on, going by member name and not by interface.
    // Members without a branch of their own, such as PowerOff and Delete, get an empty success
    // reply.
    QDBusMessage answer(const QDBusMessage &call)
    {
        const QString member = call.member();
        if (member == QLatin1String("Unmount")) {
            // A default-constructed message is of the invalid type and stands for no reply. The
            // table stays as it is, since nothing was unmounted.
            if (!answerUnmount)
                return {};
            // A refusal returns before the table is touched, so the mount is still listed
            // afterwards.
            if (!unmountError.isEmpty() && unmountError != QLatin1String("org.freedesktop.UDisks2.Error.NotMounted"))
                return call.createErrorReply(unmountError, QStringLiteral("refused by the stand-in"));
            // The table is rewritten before the reply goes out, so a client that reads it again
            // after the reply finds the mount gone.
            dropMountsOf(call.path());
            if (!unmountError.isEmpty())
                return call.createErrorReply(unmountError, QStringLiteral("not mounted"));
            return call.createReply();
        }
        // Properties.Get returns a variant, hence the QDBusVariant around the object path.
        // Whichever property is asked for, the answer is the drive.
        if (member == QLatin1String("Get"))
            return call.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(drive)))));
        // The same two properties are returned for whatever interface is named in the call.
        if (member == QLatin1String("GetAll")) {
            const QVariantMap properties{{QStringLiteral("Ejectable"), ejectable}, {QStringLiteral("CanPowerOff"), canPowerOff}};
            return call.createReply(properties);
        }
        if (member == QLatin1String("Eject") && !ejectError.isEmpty())
            return call.createErrorReply(ejectError, QStringLiteral("refused by the stand-in"));
        return call.createReply();
    }
};

} // namespace

// One bus and one sysfs tree serve the whole run, while the state and the service are made anew
// for each test and data row. The service's handler reads m_state through `this`; m_service is
// declared after m_state and m_bus, so it is destroyed before them.
class TestUDisks2DiskControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void unmountsEveryMountThroughTheService();
    void unmountErrorsMapToResults_data();
    void unmountErrorsMapToResults();
    void noAnswerWithinTheLimitIsBusy();
    void diskSwappedDuringAnUnmountKeepsTheRestMounted_data();
    void diskSwappedDuringAnUnmountKeepsTheRestMounted();
    void missingServiceIsError();
    void ejectDeletesLoopDisk();
    void ejectsDrive_data();
    void ejectsDrive();
    void refusedUnmountIsNotEjected();

private:
    // An empty stillTheDisk leaves the operation without a check of the disk's identity.
    DiskOperationResult unmount(const QString &device, std::chrono::milliseconds limit = std::chrono::seconds(20),
                                std::function<bool()> stillTheDisk = {});
    DiskOperationResult eject(const QString &device);
    void mount(const QString &mountPoint, const QByteArray &number, const QString &device);
    // Each call's a{sv} options.
    QList<QVariantMap> optionsOfCalls() const;

    FakeBlockTree m_sysfs;
    QTemporaryDir m_tables;
    std::unique_ptr<PrivateDBusDaemon> m_bus;
    UDisksState m_state;
    std::unique_ptr<FakeDBusService> m_service;
    // Runs on across tests, which need distinct ids and no particular values. Starting at 100
    // keeps clear of the root line's id 1, which each line written by mount() names as its parent.
    int m_nextMountId = 100;
};

void TestUDisks2DiskControl::initTestCase()
{
    m_sysfs.addDisk(QStringLiteral("tvxa"), QStringLiteral("8:160"));
    m_sysfs.addPartition(QStringLiteral("tvxa"), QStringLiteral("tvxa1"), QStringLiteral("8:161"));
    m_sysfs.addPartition(QStringLiteral("tvxa"), QStringLiteral("tvxa2"), QStringLiteral("8:162"));
    m_sysfs.addDisk(QStringLiteral("dm-7"), QStringLiteral("254:7"));
    // dm-7 lies on tvxa2, so work on /dev/tvxa has to include dm-7's mounts too, although neither
    // its name nor its number points to that disk.
    m_sysfs.addHolder(QStringLiteral("tvxa2"), QStringLiteral("dm-7"));
    m_sysfs.addDisk(QStringLiteral("loop9"), QStringLiteral("7:9"));
    m_sysfs.addPartition(QStringLiteral("loop9"), QStringLiteral("loop9p1"), QStringLiteral("259:4"));

    m_bus = std::make_unique<PrivateDBusDaemon>();
    // A skip in initTestCase() skips every test of the class, so a machine that can't run the bus
    // reports no failures.
    if (!m_bus->isRunning())
        QSKIP(qPrintable(m_bus->errorString()));
}

// Runs before each test and each data row. The state is complete and the table written before the
// service registers, so its first answer already comes from the new state.
void TestUDisks2DiskControl::init()
{
    // Drops the mounts, errors and drive properties that the previous row had set.
    m_state = UDisksState();
    m_state.mountInfoPath = m_tables.filePath(QStringLiteral("mountinfo"));
    m_state.writeTable();
    m_service = std::make_unique<FakeDBusService>(m_bus->connect(QStringLiteral("udisks")), QStringLiteral("org.freedesktop.UDisks2"),
                                                  QStringLiteral("/org/freedesktop/UDisks2"),
                                                  [this](const QDBusMessage &call) { return m_state.answer(call); });
    QVERIFY(m_service->isRegistered());
}

void TestUDisks2DiskControl::cleanup()
{
    // Gives up the service before the next init() registers the same bus name again. After
    // missingServiceIsError() the pointer is already empty, and the reset does nothing.
    m_service.reset();
}

// Adds a line in mountinfo form and publishes it at once. mount("/media/u/a", "8:161", "tvxa1")
// gives "100 1 8:161 / /media/u/a rw - ext4 /dev/tvxa1 rw" when the next id is 100. A second mount
// on the same mount point replaces the first.
void TestUDisks2DiskControl::mount(const QString &mountPoint, const QByteArray &number, const QString &device)
{
    m_state.lines.insert(mountPoint, QByteArray::number(m_nextMountId++) + " 1 " + number + " / " + mountPoint.toUtf8() + " rw - ext4 /dev/"
                                         + device.toUtf8() + " rw");
    m_state.writeTable();
}

// Builds a new control and operation for each run, so nothing is carried over from one to the
// next. The operation reads the fake table and tree, and its D-Bus calls go to the private bus.
DiskOperationResult TestUDisks2DiskControl::unmount(const QString &device, std::chrono::milliseconds limit,
                                                    std::function<bool()> stillTheDisk)
{
    UDisks2DiskControl control(m_bus->connect(QStringLiteral("client")));
    return DiskOperation(control, {m_state.mountInfoPath, {m_sysfs.root(), m_sysfs.devRoot()}, limit, std::move(stillTheDisk)})
        .Unmount(device);
}

DiskOperationResult TestUDisks2DiskControl::eject(const QString &device)
{
    UDisks2DiskControl control(m_bus->connect(QStringLiteral("client")));
    return DiskOperation(control, {m_state.mountInfoPath, {m_sysfs.root(), m_sysfs.devRoot()}, std::chrono::seconds(20), {}})
        .Eject(device);
}

// Property reads are left out because their first argument is an interface name and not an options
// map.
QList<QVariantMap> TestUDisks2DiskControl::optionsOfCalls() const
{
    QList<QVariantMap> options;
    for (const FakeDBusService::Call &call : m_service->calls()) {
        if (call.member != QLatin1String("Get") && call.member != QLatin1String("GetAll"))
            options << qdbus_cast<QVariantMap>(call.arguments.value(0));
    }
    return options;
}

void TestUDisks2DiskControl::unmountsEveryMountThroughTheService()
{
    // The table lists "/media/u/root" before "/media/u/root/boot", yet the calls are expected the
    // other way round: a file system can't be unmounted while another is mounted below it.
    mount(QStringLiteral("/media/u/root"), "8:162", QStringLiteral("tvxa2"));
    mount(QStringLiteral("/media/u/root/boot"), "8:161", QStringLiteral("tvxa1"));
    mount(QStringLiteral("/srv/vault"), "254:7", QStringLiteral("dm-7"));

    QCOMPARE(unmount(QStringLiteral("/dev/tvxa")), DiskOperationResult::Success);
    const QString fs = QStringLiteral("org.freedesktop.UDisks2.Filesystem.Unmount ");
    // "-" isn't allowed in a D-Bus object path, so dm-7 appears as "dm_2d7", 2d being the hex code
    // of the dash.
    QCOMPARE(m_service->callSummary(), QStringList({fs + kBlocks + QStringLiteral("tvxa1"), fs + kBlocks + QStringLiteral("tvxa2"),
                                                    fs + kBlocks + QStringLiteral("dm_2d7")}));
    // The service's "force" is a lazy detach: never asked for.
    for (const QVariantMap &options : optionsOfCalls())
        QVERIFY(!options.contains(QStringLiteral("force")));
}

// Two partitions are mounted in each row, so the call count shows whether the operation went on: 1
// means it stopped at the first error, 2 that it asked for both.
void TestUDisks2DiskControl::unmountErrorsMapToResults_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<DiskOperationResult>("expected");
    QTest::addColumn<int>("calls");

    QTest::newRow("busy") << QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy") << DiskOperationResult::Busy << 1;
    // The three authorisation errors differ in whether a prompt was possible or was dismissed; all
    // of them come out as AccessDenied.
    QTest::newRow("not authorized") << QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorized") << DiskOperationResult::AccessDenied << 1;
    QTest::newRow("prompt dismissed") << QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed") << DiskOperationResult::AccessDenied << 1;
    QTest::newRow("could obtain") << QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain") << DiskOperationResult::AccessDenied << 1;
    QTest::newRow("no file system object") << QStringLiteral("org.freedesktop.DBus.Error.UnknownObject") << DiskOperationResult::InvalidDrive << 1;
    QTest::newRow("other failure") << QStringLiteral("org.freedesktop.UDisks2.Error.Failed") << DiskOperationResult::Error << 1;
    // Someone else unmounted it meanwhile: carry on with the next one.
    QTest::newRow("already unmounted") << QStringLiteral("org.freedesktop.UDisks2.Error.NotMounted") << DiskOperationResult::Success << 2;
}

void TestUDisks2DiskControl::unmountErrorsMapToResults()
{
    QFETCH(QString, error);
    m_state.unmountError = error;
    mount(QStringLiteral("/media/u/a"), "8:161", QStringLiteral("tvxa1"));
    mount(QStringLiteral("/media/u/b"), "8:162", QStringLiteral("tvxa2"));

    // QTEST compares with the value in the named column of the current row.
    QTEST(unmount(QStringLiteral("/dev/tvxa")), "expected");
    // The first refusal ends the operation.
    QTEST(int(m_service->calls().size()), "calls");
}

// The service gets the Unmount call and doesn't reply, so the operation has to end by its own
// limit and report Busy.
void TestUDisks2DiskControl::noAnswerWithinTheLimitIsBusy()
{
    m_state.answerUnmount = false;
    mount(QStringLiteral("/media/u/a"), "8:161", QStringLiteral("tvxa1"));

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(unmount(QStringLiteral("/dev/tvxa"), std::chrono::milliseconds(400)), DiskOperationResult::Busy);
    // The 50 ms below the limit leave room for timers that fire slightly early. The upper bound
    // lies far below the helper's default of 20 seconds, so passing shows that the 400 ms were
    // what counted.
    QVERIFY2(timer.elapsed() >= 350, "waited for the limit");
    QVERIFY2(timer.elapsed() < 5000, "and not much longer");
}

void TestUDisks2DiskControl::diskSwappedDuringAnUnmountKeepsTheRestMounted_data()
{
    QTest::addColumn<int>("swappedAfter"); // unmounts asked before the path leads elsewhere; -1: never
    QTest::addColumn<DiskOperationResult>("expected");
    QTest::addColumn<int>("calls");
    // All three mounts of the disk go when the path keeps leading to it, which makes 3 the full
    // count that the other rows fall short of.
    QTest::newRow("the same disk throughout") << -1 << DiskOperationResult::Success << 3;
    QTest::newRow("swapped before the first") << 0 << DiskOperationResult::InvalidDrive << 0;
    // The first unmount waited for a prompt; meanwhile another card took the path.
    QTest::newRow("swapped during the first") << 1 << DiskOperationResult::InvalidDrive << 1;
}

// Each unmount may wait for the system's authorisation prompt, and another
// medium may take the path meanwhile: the path is checked right before each
// unmount, and nothing of the other medium is unmounted.
void TestUDisks2DiskControl::diskSwappedDuringAnUnmountKeepsTheRestMounted()
{
    QFETCH(int, swappedAfter);
    mount(QStringLiteral("/media/u/root"), "8:162", QStringLiteral("tvxa2"));
    mount(QStringLiteral("/media/u/root/boot"), "8:161", QStringLiteral("tvxa1"));
    mount(QStringLiteral("/srv/vault"), "254:7", QStringLiteral("dm-7"));

    int checks = 0;
    const auto stillTheDisk = [&] {
        ++checks;
        // The number of calls tells how far the operation has come. With swappedAfter 1 the first
        // check sees 0 < 1 and passes; after one Unmount the next sees 1 < 1 and fails, so the
        // count stays at 1. With 0 the very first check fails.
        return swappedAfter < 0 || m_service->calls().size() < swappedAfter;
    };
    QTEST(unmount(QStringLiteral("/dev/tvxa"), std::chrono::seconds(20), stillTheDisk), "expected");
    QTEST(int(m_service->calls().size()), "calls");
    // At least one check for each call is required; further checks are allowed.
    QVERIFY2(checks >= m_service->calls().size(), "checked before each unmount");
}

void TestUDisks2DiskControl::missingServiceIsError()
{
    // Takes the name off the bus after init() has registered it. The mount gives the operation
    // something to ask the missing service for.
    m_service.reset();
    mount(QStringLiteral("/media/u/a"), "8:161", QStringLiteral("tvxa1"));
    QCOMPARE(unmount(QStringLiteral("/dev/tvxa")), DiskOperationResult::Error);
}

void TestUDisks2DiskControl::ejectDeletesLoopDisk()
{
    mount(QStringLiteral("/media/u/image"), "259:4", QStringLiteral("loop9p1"));
    QCOMPARE(eject(QStringLiteral("/dev/loop9")), DiskOperationResult::Success);
    // The order is part of the test: the partition's file system is unmounted first, and the loop
    // device is deleted after it. No call to a drive may appear.
    QCOMPARE(m_service->callSummary(), QStringList({QStringLiteral("org.freedesktop.UDisks2.Filesystem.Unmount ") + kBlocks + QStringLiteral("loop9p1"),
                                                    QStringLiteral("org.freedesktop.UDisks2.Loop.Delete ") + kBlocks + QStringLiteral("loop9")}));
}

// Two properties decide the calls: Ejectable asks for Eject, CanPowerOff for PowerOff, in that
// order when both are set.
void TestUDisks2DiskControl::ejectsDrive_data()
{
    QTest::addColumn<QString>("drive");
    QTest::addColumn<bool>("ejectable");
    QTest::addColumn<bool>("canPowerOff");
    QTest::addColumn<QString>("ejectError");
    QTest::addColumn<DiskOperationResult>("expected");
    QTest::addColumn<QStringList>("driveCalls");

    const QString eject = QStringLiteral("org.freedesktop.UDisks2.Drive.Eject");
    const QString powerOff = QStringLiteral("org.freedesktop.UDisks2.Drive.PowerOff");
    QTest::newRow("card reader: eject, then power off") << kDrive << true << true << QString() << DiskOperationResult::Success << QStringList{eject, powerOff};
    QTest::newRow("stick: power off") << kDrive << false << true << QString() << DiskOperationResult::Success << QStringList{powerOff};
    QTest::newRow("eject only") << kDrive << true << false << QString() << DiskOperationResult::Success << QStringList{eject};
    // With neither property set there is nothing left to do, and that counts as success.
    QTest::newRow("nothing to eject") << kDrive << false << false << QString() << DiskOperationResult::Success << QStringList{};
    // The refused Eject decides the result and PowerOff isn't tried, although the drive could do
    // it.
    QTest::newRow("refused eject, no power off") << kDrive << true << true << QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy")
                                                 << DiskOperationResult::Busy << QStringList{eject};
    // UDisks2 gives "/" as the drive of a block device that has none, so no drive method may be
    // called.
    QTest::newRow("no drive behind the block device") << QStringLiteral("/") << true << true << QString() << DiskOperationResult::Error << QStringList{};
}

void TestUDisks2DiskControl::ejectsDrive()
{
    QFETCH(QString, drive);
    QFETCH(QStringList, driveCalls);
    m_state.drive = drive;
    QFETCH(bool, ejectable);
    QFETCH(bool, canPowerOff);
    QFETCH(QString, ejectError);
    m_state.ejectable = ejectable;
    m_state.canPowerOff = canPowerOff;
    m_state.ejectError = ejectError;

    // Nothing is mounted here, so what is tested is the part that follows the unmounting.
    QTEST(eject(QStringLiteral("/dev/tvxa")), "expected");

    QStringList actions;
    for (const FakeDBusService::Call &call : m_service->calls()) {
        // Reading the drive's properties makes calls too; they belong to another interface and
        // aren't counted as actions.
        if (call.interface == QLatin1String("org.freedesktop.UDisks2.Drive")) {
            // Compared with the constant and not with the row's drive: in the "/" row no such call
            // is expected, so the line isn't reached.
            QCOMPARE(call.path, kDrive);
            actions << call.interface + QLatin1Char('.') + call.member;
        }
    }
    QCOMPARE(actions, driveCalls);
}

void TestUDisks2DiskControl::refusedUnmountIsNotEjected()
{
    m_state.unmountError = QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy");
    mount(QStringLiteral("/media/u/a"), "8:161", QStringLiteral("tvxa1"));
    QCOMPARE(eject(QStringLiteral("/dev/tvxa")), DiskOperationResult::Busy);
    // The complete list is compared, so any call after the refused Unmount would fail the test.
    QCOMPARE(m_service->callSummary(), QStringList{QStringLiteral("org.freedesktop.UDisks2.Filesystem.Unmount ") + kBlocks + QStringLiteral("tvxa1")});
}

QTEST_GUILESS_MAIN(TestUDisks2DiskControl)
#include "test_udisks2diskcontrol.moc"
