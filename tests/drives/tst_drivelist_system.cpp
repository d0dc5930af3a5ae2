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

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using Drivelist::DeviceDescriptor;

namespace {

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
    if (!process.waitForFinished(30000))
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
        if (::geteuid() != 0)
            QSKIP("attaching a loop device with losetup needs root");
        if (QStandardPaths::findExecutable(QStringLiteral("losetup")).isEmpty()
            && !QFileInfo::exists(QStringLiteral("/usr/sbin/losetup")))
            QSKIP("losetup is not installed");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString image = dir.filePath(QStringLiteral("tavix-drivelist-%1.img").arg(QCoreApplication::applicationPid()));
        constexpr qint64 imageSize = 48 * 1024 * 1024;
        {
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(imageSize));
        }
        LoopAttachment attachment(image);

        DriveListModel model;
        QSignalSpy polls(&model, &DriveListModel::eventDriveListPoll);
        model.startPolling();
        QVERIFY(polls.wait(10000));

        const Run attach = run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image});
        if (attach.exitCode != 0)
            QSKIP(qPrintable(QStringLiteral("losetup could not attach an image here: ") + attach.output));
        const QString loop = attach.output;
        QCOMPARE(attachment.devices(), QStringList{loop});

        // A scan under way while attaching may miss it; the next one must not.
        // The row is ours by device and backing file: other tests on this machine
        // attach loop devices too, and the kernel hands a freed number out again.
        polls.clear();
        const QString imageName = QFileInfo(image).fileName();
        const auto rowOf = [&] {
            for (int row = 0; row < model.rowCount(); ++row) {
                const QModelIndex index = model.index(row);
                if (model.data(index, model.roleNames().key("device")).toString() == loop
                    && model.data(index, model.roleNames().key("description")).toString().contains(imageName))
                    return row;
            }
            return -1;
        };
        while (rowOf() < 0 && polls.size() < 2)
            QVERIFY(polls.wait(10000));
        const int row = rowOf();
        QVERIFY2(row >= 0, qPrintable(loop + QStringLiteral(" not listed after one full poll")));
        QCOMPARE(model.data(model.index(row), model.roleNames().key("size")).toULongLong(), quint64(imageSize));
        QCOMPARE(model.data(model.index(row), model.roleNames().key("isSystem")).toBool(), true);

        // The kernel may defer the detach while something else holds the
        // device open for a moment; the polls count from when it is gone.
        attachment.detachAll();
        QTRY_VERIFY_WITH_TIMEOUT(attachment.devices().isEmpty(), 20000);
        polls.clear();
        while (rowOf() >= 0 && polls.size() < 3)
            QVERIFY(polls.wait(10000));
        QVERIFY2(rowOf() < 0, qPrintable(loop + QStringLiteral(" still listed two full polls after detaching")));
    }
};

QTEST_GUILESS_MAIN(TestDrivelistSystem)
#include "tst_drivelist_system.moc"
