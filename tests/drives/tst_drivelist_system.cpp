// The enumeration and the drive list on this machine: its own system disk,
// and a disk image attached with losetup while the poll thread runs.

#include "drivelist.h"
#include "drivelistmodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using Drivelist::DeviceDescriptor;

namespace {

// One poll takes a second plus the scan; a machine under load may stretch both.
constexpr int kPollWaitMs = 30000;

bool hasMount(const DeviceDescriptor &d, const char *mountPoint)
{
    return std::find(d.mountpoints.begin(), d.mountpoints.end(), mountPoint) != d.mountpoints.end();
}

QStringList rowDevices(const DriveListModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row), model.roleNames().key("device")).toString();
    return out;
}

struct Run {
    int exitCode = -1;
    QString output;
};

Run run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(600000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll()).trimmed()};
}

// Every loop device attached to one backing file, detached when this goes,
// whatever the test did in between.
class LoopAttachment
{
public:
    explicit LoopAttachment(QString backingFile)
        : _backingFile(std::move(backingFile))
    {
    }
    ~LoopAttachment() { detachAll(); }

    QStringList devices() const
    {
        const Run r = run(QStringLiteral("losetup"), {QStringLiteral("-j"), _backingFile});
        QStringList found;
        for (const QString &line : r.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            found << line.section(QLatin1Char(':'), 0, 0);
        return found;
    }

    void detachAll() const
    {
        for (const QString &device : devices())
            run(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
    }

private:
    const QString _backingFile;
};

QString loopUnavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("attaching a loop device with losetup needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("losetup")).isEmpty()
        && !QFileInfo::exists(QStringLiteral("/usr/sbin/losetup")))
        return QStringLiteral("losetup is not installed");
    return {};
}

// A sparse image file whose name and size tell its loop device apart from every
// other one on the machine: other tests attach images too, and the kernel hands a
// freed loop number out again.
struct ScratchImage {
    ScratchImage(const QTemporaryDir &dir, const QString &tag)
        : path(dir.filePath(QStringLiteral("tavix-drivelist-%1-%2.img").arg(QCoreApplication::applicationPid()).arg(tag)))
    {
        QFile file(path);
        created = file.open(QIODevice::WriteOnly) && file.resize(size);
    }

    bool isValid() const { return created; }

    // The row of this image on `loop`, or -1.
    int rowIn(const DriveListModel &model, const QString &loop) const
    {
        const QString name = QFileInfo(path).fileName();
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            if (model.data(index, model.roleNames().key("device")).toString() == loop
                && model.data(index, model.roleNames().key("description")).toString().contains(name)
                && model.data(index, model.roleNames().key("size")).toULongLong() == quint64(size))
                return row;
        }
        return -1;
    }

    const QString path;
    // Not a whole number of MiB, as the images of other tests are, and different for each process.
    const qint64 size = 40 * 1024 * 1024 + (2 * (QCoreApplication::applicationPid() % 2048) + 1) * 4096;
    bool created = false;
};

} // namespace

class TestDrivelistSystem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The disk holding "/" is enumerated with "/" among its mount points and
    // the drive list never offers it.
    void systemDiskCarriesRootAndIsNotOffered()
    {
        struct stat rootStat {};
        QVERIFY(::stat("/", &rootStat) == 0);
        if (major(rootStat.st_dev) == 0)
            QSKIP("the root file system has no block device of its own here (overlay, tmpfs or btrfs)");

        const std::vector<DeviceDescriptor> list = Drivelist::ListStorageDevices();
        QVERIFY(!list.empty());
        QVERIFY2(list.front().device != "__error__", list.front().error.c_str());

        // The whole disk behind "/", read from sysfs independently of the enumeration.
        const QString devPath = QStringLiteral("/sys/dev/block/%1:%2").arg(major(rootStat.st_dev)).arg(minor(rootStat.st_dev));
        QString wholeDir = QFileInfo(devPath).canonicalFilePath();
        if (QFileInfo::exists(wholeDir + QStringLiteral("/partition")))
            wholeDir = QFileInfo(wholeDir).path();
        const QString wholeDevice = QStringLiteral("/dev/") + QFileInfo(wholeDir).fileName();
        const bool onHolder = !QDir(wholeDir + QStringLiteral("/slaves")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot);

        QStringList rootOwners;
        for (const DeviceDescriptor &d : list) {
            if (hasMount(d, "/"))
                rootOwners << QString::fromStdString(d.device);
        }
        QVERIFY2(!rootOwners.isEmpty(), "no disk carries /");
        if (!onHolder)
            QCOMPARE(rootOwners, QStringList{wholeDevice});

        DriveListModel model;
        model.processDriveList(list);
        for (const QString &owner : rootOwners)
            QVERIFY2(!rowDevices(model).contains(owner), qPrintable(owner));
    }

    void attachedImageComesAndGoes()
    {
        if (const QString reason = loopUnavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const ScratchImage image(dir, QStringLiteral("comes-and-goes"));
        QVERIFY(image.isValid());
        LoopAttachment attachment(image.path);

        DriveListModel model;
        QSignalSpy polls(&model, &DriveListModel::eventDriveListPoll);
        model.startPolling();
        QVERIFY(polls.wait(kPollWaitMs));

        const Run attach = run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image.path});
        if (attach.exitCode != 0)
            QSKIP(qPrintable(QStringLiteral("losetup could not attach an image here: ") + attach.output));
        const QString loop = attach.output;
        QCOMPARE(attachment.devices(), QStringList{loop});

        // A scan under way while attaching may miss it; the next one must not.
        polls.clear();
        while (image.rowIn(model, loop) < 0 && polls.size() < 2)
            QVERIFY(polls.wait(kPollWaitMs));
        const int row = image.rowIn(model, loop);
        QVERIFY2(row >= 0, qPrintable(loop + QStringLiteral(" not listed after one full poll")));
        QCOMPARE(model.data(model.index(row), model.roleNames().key("isSystem")).toBool(), true);

        // The kernel may defer the detach while something else holds the
        // device open for a moment; the polls count from when it is gone.
        attachment.detachAll();
        QTRY_VERIFY_WITH_TIMEOUT(attachment.devices().isEmpty(), 20000);
        polls.clear();
        while (image.rowIn(model, loop) >= 0 && polls.size() < 3)
            QVERIFY(polls.wait(kPollWaitMs));
        QVERIFY2(image.rowIn(model, loop) < 0, qPrintable(loop + QStringLiteral(" still listed two full polls after detaching")));
    }

    // An image of the same size attached to the node another one left between two
    // snapshots is a new disk: its own row, the old one gone.
    void nextImageOnTheFreedNodeIsANewRow()
    {
        if (const QString reason = loopUnavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const ScratchImage first(dir, QStringLiteral("first"));
        const ScratchImage second(dir, QStringLiteral("second"));
        QVERIFY(first.isValid() && second.isValid());
        QCOMPARE(first.size, second.size);
        LoopAttachment firstAttachment(first.path);
        LoopAttachment secondAttachment(second.path);

        const Run attach = run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), first.path});
        if (attach.exitCode != 0)
            QSKIP(qPrintable(QStringLiteral("losetup could not attach an image here: ") + attach.output));
        const QString loop = attach.output;

        DriveListModel model;
        model.processDriveList(Drivelist::ListStorageDevices());
        QVERIFY2(first.rowIn(model, loop) >= 0, qPrintable(loop));

        firstAttachment.detachAll();
        QTRY_VERIFY_WITH_TIMEOUT(firstAttachment.devices().isEmpty(), 20000);
        // Someone else may take the freed number first; then there is nothing to compare.
        const Run reattach = run(QStringLiteral("losetup"), {loop, second.path});
        if (reattach.exitCode != 0)
            QSKIP(qPrintable(QStringLiteral("another process took %1 first: ").arg(loop) + reattach.output));
        QCOMPARE(secondAttachment.devices(), QStringList{loop});

        QSignalSpy removed(&model, &DriveListModel::deviceRemoved);
        model.processDriveList(Drivelist::ListStorageDevices());
        QVERIFY2(first.rowIn(model, loop) < 0, qPrintable(loop + QStringLiteral(" still shows the detached image")));
        QVERIFY2(second.rowIn(model, loop) >= 0, qPrintable(loop + QStringLiteral(" does not show the new image")));
        // Other processes' disks come and go between the snapshots too: count ours.
        const auto removals = int(std::count_if(removed.begin(), removed.end(),
                                            [&loop](const QList<QVariant> &signal) { return signal.first().toString() == loop; }));
        QCOMPARE(removals, 1);
    }
};

QTEST_GUILESS_MAIN(TestDrivelistSystem)
#include "tst_drivelist_system.moc"
