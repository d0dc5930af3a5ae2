// The first-boot customisation of a written image: the boot partition's files
// edited on a FAT image made with sfdisk and mkfs.fat, opened like a device,
// and read back with mtools and fsck.fat; then the same step inside whole
// writes, where it writes the held-back first block.
#include "fatimage.h"
#include "forwarding_file_operations.h"
#include "imagefixtures.h"
#include "localfileextractthread.h"
#include "run_command.h"
#include "workerharness.h"

#include <QDateTime>
#include <QMutex>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>

using namespace imagefixtures;

namespace {

// Edits the boot partition of FAT images through a download worker and reads the result back with
// tools that share no code with it. Most tests build a FatImage, seed files, open it as the
// worker's device, run the customisation step on the test's own thread, close it and compare
// files, signals and an fsck result. Two tests run a whole write from a compressed source to a
// disk file instead. Inputs and device wrappers must be in place before the device is opened or
// the worker starts. Settings live in the test's temporary directory, and the secure boot key is
// cleared after each test.
constexpr qint64 MiB = 1024 * 1024;

using Files = QMap<QString, QByteArray>;

// Bundles the inputs so that a data row can carry them as one column. A field left out stays empty
// and flags stays 0, so a row sets only what it is about.
struct Inputs {
    QByteArray config, cmdline, firstrun, cloudinit, cloudinitNetwork, initFormat;
    uint32_t flags = 0;
};

// Gives a worker its customisation inputs, which nothing in the program sets.
template<class Worker>
class Customizable : public Worker
{
public:
    using Worker::Worker;

    // The members are reached through this-> because Worker is a template parameter: unqualified
    // names would not be looked up in a dependent base class and would not compile.
    void setInputs(const Inputs &inputs)
    {
        this->_config = inputs.config;
        this->_cmdline = inputs.cmdline;
        this->_firstrun = inputs.firstrun;
        this->_cloudinit = inputs.cloudinit;
        this->_cloudinitNetwork = inputs.cloudinitNetwork;
        this->_initFormat = inputs.initFormat;
        this->_customisationFlags = inputs.flags;
    }
    // The current device is moved into wrap, and whatever wrap returns takes its place, so the
    // wrapper owns the real device. Call it before the device is opened; otherwise the wrapper
    // misses the open.
    void wrapDevice(const std::function<std::unique_ptr<olvn_obrel::FileOperations>(
                        std::unique_ptr<olvn_obrel::FileOperations>)> &wrap)
    {
        this->_fileOps = wrap(std::move(this->_fileOps));
    }
};

// The customisation step on its own, on an image file opened as the device.
class CustomizingWorker : public Customizable<DownloadThread>
{
public:
    // The source and the hash stay empty because this worker is never started as a thread: the
    // tests call open, customize and close themselves, in that order.
    explicit CustomizingWorker(const QString &disk)
        : Customizable<DownloadThread>(QByteArray(), disk.toUtf8(), QByteArray())
    {
    }
    bool open() { return _fileOps->OpenDevice(_filename.toStdString()) == olvn_obrel::FileError::Success; }
    void close() { _closeFiles(); }
    // Runs synchronously on the caller's thread, so signal spies already hold their final counts
    // when it returns.
    bool customize() { return _customizeImage(); }

    // Holds block back as the block writer does with the image's first write.
    void holdFirstBlock(const QByteArray &block)
    {
        // The buffer is aligned to 4096 bytes, which plain malloc does not promise. If the
        // allocation fails, QVERIFY leaves this helper before the worker's fields are touched.
        void *p = nullptr;
        QVERIFY(posix_memalign(&p, 4096, size_t(block.size())) == 0);
        memcpy(p, block.constData(), size_t(block.size()));
        // The worker owns the buffer from here on and nothing in this class frees it. Pointer and
        // size belong together: the pointer being non-null is what marks a block as still held
        // back.
        _firstBlock = static_cast<char *>(p);
        _firstBlockSize = size_t(block.size());
    }
    bool holdsFirstBlock() const { return _firstBlock != nullptr; }
    void setVerify(bool on) { _verifyEnabled = on; }
};

using CustomizingWrite = Customizable<LocalFileExtractThread>;

// Remembers where each synchronous write started.
class WriteRecorder : public ForwardingFileOperations
{
public:
    using ForwardingFileOperations::ForwardingFileOperations;
    FileError WriteSequential(const uint8_t *data, size_t size) override
    {
        // The position must be read before forwarding, because the write itself moves it on;
        // afterwards it would give the end of the write and not its start.
        offsets.append(inner().Tell());
        return ForwardingFileOperations::WriteSequential(data, size);
    }
    // Kept in the order of the calls, so last() is the start of the final write and count(0) tells
    // how often the start of the device was written.
    QList<quint64> offsets;
};


// Every message of the process while it exists, from any thread.
class MessageRecorder
{
public:
    MessageRecorder()
    {
        // The active recorder is set before the handler is installed, because handle()
        // dereferences it for any message that arrives. The destructor undoes both in reverse
        // order for the same reason. There is a single static slot, so only one recorder may exist
        // at a time.
        s_active = this;
        m_previous = qInstallMessageHandler(&MessageRecorder::handle);
    }
    ~MessageRecorder()
    {
        qInstallMessageHandler(m_previous);
        s_active = nullptr;
    }
    // Returns a copy taken under the lock, so the caller can walk the list while other threads
    // still log. The mutex is mutable because this method is const.
    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }

private:
    // Static, since Qt takes a plain function pointer as message handler; the instance is found
    // through s_active. Messages are not passed on to the previous handler, so they do not show in
    // the test's output while a recorder lives.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        QMutexLocker lock(&s_active->m_mutex);
        s_active->m_messages << message;
    }

    static inline MessageRecorder *s_active = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_messages;
};

// FAT32 needs at least 65525 clusters. With 40 MiB, or 81920 sectors of 512 bytes, and one sector
// per cluster there are enough of them; at 8 sectors per cluster there would be only about 10240.
// FAT16 manages with 16 MiB and the default cluster size.
FatImage::Options fatOptions(int fatBits, bool gpt)
{
    FatImage::Options options;
    options.fatBits = fatBits;
    options.table = gpt ? FatImage::Table::Gpt : FatImage::Table::Mbr;
    options.partitionMiB = fatBits == 32 ? 40 : 16;
    if (fatBits == 32)
        options.sectorsPerCluster = 1;
    return options;
}

// The file's contents on the image, or a null array when it is not there.
QByteArray contentsOn(const FatImage &image, const QString &name)
{
    const ToolRun run = image.type(name);
    // An empty file can come back as a null output, which would look like a missing one. It is
    // turned into an empty but non-null array, so that null is left to mean that the file could
    // not be read from the image.
    return run.exitCode == 0 ? (run.output.isNull() ? QByteArray("") : run.output) : QByteArray();
}

// expected null: the file must not be there (a null and an empty array compare equal).
void verifyContents(const FatImage &image, const QString &name, const QByteArray &expected)
{
    const QByteArray actual = contentsOn(image, name);
    QVERIFY2(actual.isNull() == expected.isNull(), qPrintable(name));
    QCOMPARE(actual, expected);
}

// Begins with a space because it is appended straight to a command line whose trailing white space
// has been cut off.
const QByteArray systemdRun = " systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot "
                              "systemd.unit=kernel-command-line.target";

} // namespace

// Needed for Inputs to be a test data column. It specialises a Qt template and so must stand in
// the global namespace, outside the anonymous one. Files needs no such line, as Qt handles a QMap
// of known types itself.
Q_DECLARE_METATYPE(Inputs)

class TestCustomizeImage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A failing QVERIFY in here returns only from this helper and not from the test. Callers
    // therefore check QTest::currentTestFailed() right after it, or they would go on with a
    // half-filled image.
    static void seed(const FatImage &image, const Files &files)
    {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // Only the part before the first slash is created: "overlays/a.dtbo" makes "overlays".
            // Deeper paths would need their inner directories made as well.
            if (it.key().contains(QLatin1Char('/')))
                QVERIFY(image.makeDirectory(it.key().section(QLatin1Char('/'), 0, 0)));
            QVERIFY2(image.copyIn(it.key(), it.value()), qPrintable(it.key()));
        }
    }

    static void verifyClean(const FatImage &image)
    {
        const ToolRun fsck = image.check();
        QVERIFY2(fsck.exitCode == 0, fsck.output + fsck.errors);
    }

    // A null path removes the setting, which is the state of a user who never chose a key. An
    // empty but non-null string would be stored as a value, so the test is isNull and not isEmpty.
    static void setSecureBootKey(const QString &keyPath)
    {
        QSettings settings;
        if (keyPath.isNull())
            settings.remove(QStringLiteral("secureboot_rsa_key"));
        else
            settings.setValue(QStringLiteral("secureboot_rsa_key"), keyPath);
        settings.sync();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Has to come before the first QSettings object, so that settings are read and written
        // below the temporary directory and the developer's own configuration is left alone. The
        // organisation and application names set next decide the file that a default QSettings
        // uses.
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
        setEjectAfterWrite(false);
    }

    // Qt Test runs this after each data row, also after a failed one, so a key set by one row
    // cannot change the outcome of the next.
    void cleanup() { setSecureBootKey(QString()); }

    void editsTheBootPartition_data()
    {
        QTest::addColumn<int>("fatBits");
        QTest::addColumn<bool>("gpt");
        QTest::addColumn<Files>("before");
        QTest::addColumn<Inputs>("inputs");
        // Expected contents; "@ID@" stands for the cloud-init instance id, a
        // null array for a file that must not be there.
        QTest::addColumn<Files>("after");

        const QByteArray cmdline = "console=serial0,115200 root=PARTUUID=1234-02 rootwait";

        Inputs config;
        // Traced through the first row: both commented dtparam lines lose their "#", the blank
        // input line adds nothing, and gpu_mem=64 is found and not repeated. enable_uart=1 is
        // missing and is appended. arm_64bit=1 is expected twice, once on the image's first line
        // and once appended. The old text ends without an LF, so one is put before the appended
        // lines.
        config.config = "dtparam=audio=on\n\nenable_uart=1\ngpu_mem=64\narm_64bit=1";
        config.initFormat = "systemd";
        QTest::newRow("config.txt: uncommented in place, present kept, missing appended after an added LF")
            << 16 << false
            << Files{{"config.txt", "arm_64bit=1\n#dtparam=audio=on\nkernel=x\n#dtparam=audio=on\ngpu_mem=64"}}
            << config
            << Files{{"config.txt", "arm_64bit=1\ndtparam=audio=on\nkernel=x\ndtparam=audio=on\ngpu_mem=64"
                                    "\nenable_uart=1\narm_64bit=1\n"},
                     {"cmdline.txt", QByteArray()}};

        // A missing file is treated like an empty one, which does not end in an LF either, so the
        // expected text starts with one.
        Inputs newConfig;
        newConfig.config = "enable_uart=1";
        newConfig.initFormat = "systemd";
        QTest::newRow("config.txt missing: created with the line") << 32 << true << Files{} << newConfig
                                                                   << Files{{"config.txt", "\nenable_uart=1\n"}};

        // The two spaces and two LFs after the command line must go before the units are appended:
        // the kernel command line has to stay on one line. The null meta-data entry checks that
        // this format leaves no cloud-init files behind.
        Inputs systemd;
        systemd.firstrun = "#!/bin/bash\nset +e\necho first boot\n";
        systemd.initFormat = "systemd";
        QTest::newRow("systemd: firstrun.sh, its units on a trimmed command line")
            << 16 << false << Files{{"cmdline.txt", cmdline + "  \n\n"}} << systemd
            << Files{{"firstrun.sh", systemd.firstrun}, {"cmdline.txt", cmdline + systemdRun},
                     {"meta-data", QByteArray()}};

        // firstrun is filled on purpose, to show that the cloudinit format ignores it. The user
        // data gains the "#cloud-config" line, which cloud-init needs to recognise it, and the
        // same instance id has to appear in meta-data and on the command line.
        Inputs cloud;
        cloud.firstrun = "#!/bin/bash\necho not for cloud-init\n";
        cloud.cloudinit = "hostname: robot\n";
        cloud.initFormat = "cloudinit";
        QTest::newRow("cloudinit: user data with its header, no firstrun.sh")
            << 32 << false << Files{{"cmdline.txt", cmdline + "\n"}} << cloud
            << Files{{"firstrun.sh", QByteArray()},
                     {"user-data", "#cloud-config\nhostname: robot\n"},
                     {"meta-data", "instance-id: @ID@\n"},
                     {"network-config", QByteArray()},
                     {"cmdline.txt", cmdline + " ds=nocloud;i=@ID@"}};

        // The input starts with its own space because it is added to the command line as it
        // stands. Without user data no user-data file is written, yet meta-data and the data
        // source still are, since the network configuration depends on them.
        Inputs network;
        network.cmdline = " quiet";
        network.cloudinitNetwork = "version: 2\nwifis: {}\n";
        network.initFormat = "cloudinit-olvn";
        QTest::newRow("cloudinit-olvn: network only, command line then the data source")
            << 16 << true << Files{{"cmdline.txt", cmdline}} << network
            << Files{{"user-data", QByteArray()},
                     {"meta-data", "instance-id: @ID@\n"},
                     {"network-config", network.cloudinitNetwork},
                     {"cmdline.txt", cmdline + " quiet ds=nocloud;i=@ID@"}};
    }

    void editsTheBootPartition()
    {
        QFETCH(int, fatBits);
        QFETCH(bool, gpt);
        QFETCH(Files, before);
        QFETCH(Inputs, inputs);
        QFETCH(Files, after);

        const FatImage image(path(QStringLiteral("boot.img")), fatOptions(fatBits, gpt));
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        seed(image, before);
        QVERIFY(!QTest::currentTestFailed());

        // Taken before and after the run: the digits in the instance id must be a time in
        // milliseconds between the two, which shows that it was made during this run.
        const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
        {
            // The worker has a scope of its own, so the device is closed and the worker is gone
            // before the tools below open the same image file.
            CustomizingWorker worker(image.path());
            worker.setInputs(inputs);
            QSignalSpy errors(&worker, &DownloadThread::error);
            QSignalSpy events(&worker, &DownloadThread::eventCustomisation);
            QVERIFY(worker.open());
            QVERIFY(worker.customize());
            worker.close();
            QCOMPARE(errors.count(), 0);
            QCOMPARE(events.count(), 1);
            QCOMPARE(events.first().at(1).toBool(), true);
        }
        const qint64 endMs = QDateTime::currentMSecsSinceEpoch();

        verifyClean(image);
        QByteArray instanceId;
        // Rows that expect no meta-data leave instanceId empty; none of their expected texts
        // contains the placeholder.
        if (const QByteArray metaData = contentsOn(image, QStringLiteral("meta-data")); !metaData.isNull()) {
            const auto match = QRegularExpression(QStringLiteral("^instance-id: (olvn-obrel-(\\d+))\n$"))
                                   .match(QString::fromLatin1(metaData));
            QVERIFY2(match.hasMatch(), metaData.constData());
            QVERIFY(match.captured(2).toLongLong() >= startMs && match.captured(2).toLongLong() <= endMs);
            instanceId = match.captured(1).toLatin1();
        }
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            QByteArray expected = it.value();
            // A null entry skips the replacement and reaches verifyContents still null, where null
            // means that the file must be absent.
            if (!expected.isNull())
                expected.replace("@ID@", instanceId);
            verifyContents(image, it.key(), expected);
        }
    }

    // The held-back first block holds the partition table: the step reads the
    // table from it, and the block reaches the device last, with the edits
    // that fall into it.
    void writesTheHeldBackFirstBlockLast()
    {
        const FatImage image(path(QStringLiteral("held.img")), fatOptions(16, false));
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        seed(image, Files{{"cmdline.txt", "root=/dev/mmcblk0p2"}});
        QVERIFY(!QTest::currentTestFailed());
        // The block writer's first write covers the table and the FAT's start.
        const QByteArray firstBlock = image.readImage().left(2 * MiB);
        // With the first 2 MiB zeroed on the image, the partition table exists only in the held
        // block. A step that read it from the device would find no valid signature and fail.
        QVERIFY(image.writeAt(0, QByteArray(2 * MiB, '\0')));

        CustomizingWorker worker(image.path());
        Inputs inputs;
        inputs.config = "enable_uart=1";
        inputs.firstrun = "#!/bin/sh\n";
        inputs.initFormat = "systemd";
        worker.setInputs(inputs);
        // A plain pointer to an object that the worker owns through its device; it may be used
        // only while the worker keeps that device.
        WriteRecorder *recorder = nullptr;
        worker.wrapDevice([&recorder](std::unique_ptr<olvn_obrel::FileOperations> real) {
            auto wrapped = std::make_unique<WriteRecorder>(std::move(real));
            recorder = wrapped.get();
            return wrapped;
        });
        QVERIFY(worker.open());
        worker.holdFirstBlock(firstBlock);
        QVERIFY(worker.customize());
        QVERIFY(!worker.holdsFirstBlock());
        // The expected count is the held block alone, 2 MiB; the writes made for the edited files
        // are not added to it.
        QCOMPARE(worker._bytesWritten.load(), 2 * MiB);
        QVERIFY(!recorder->offsets.isEmpty());
        // The two checks belong together: the last write starts at 0 and no earlier one did, so
        // the table reached the device only after the writes for the files.
        QCOMPARE(recorder->offsets.last(), quint64(0));
        QCOMPARE(recorder->offsets.count(quint64(0)), 1);
        worker.close();

        verifyClean(image);
        QCOMPARE(contentsOn(image, QStringLiteral("config.txt")), QByteArray("\nenable_uart=1\n"));
        QCOMPARE(contentsOn(image, QStringLiteral("cmdline.txt")), "root=/dev/mmcblk0p2" + systemdRun);
        QCOMPARE(contentsOn(image, QStringLiteral("firstrun.sh")), QByteArray("#!/bin/sh\n"));
    }

    void editedFilesAreBounded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("message");

        // Exactly 1048576 bytes are still accepted and one more is refused. The bound is on what
        // is read, not on the result: the accepted file grows by the 8 bytes of "\n quiet\n" to
        // 1048584. A null message marks the row that must succeed.
        QTest::newRow("config.txt of 1 MiB is edited") << "config.txt" << 1024 * 1024 << QString();
        QTest::newRow("config.txt beyond 1 MiB")
            << "config.txt" << 1024 * 1024 + 1
            << "The file config.txt on the boot partition is too large: 1048577 bytes, at most 1048576 are read";
        QTest::newRow("cmdline.txt beyond 1 MiB")
            << "cmdline.txt" << 3 * 1024 * 1024
            << "The file cmdline.txt on the boot partition is too large: 3145728 bytes, at most 1048576 are read";
    }

    // What the image declares does not decide how much is read into memory:
    // a file to edit beyond the bound is refused before anything is written.
    void editedFilesAreBounded()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(QString, message);

        const FatImage image(path(QStringLiteral("bounded.img")), fatOptions(32, false));
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        const QByteArray contents(size, 'k');
        seed(image, Files{{name, contents}});
        QVERIFY(!QTest::currentTestFailed());
        const QByteArray before = image.readImage();

        CustomizingWorker worker(image.path());
        Inputs inputs;
        (name == QLatin1String("config.txt") ? inputs.config : inputs.cmdline) = " quiet";
        inputs.initFormat = "systemd";
        worker.setInputs(inputs);
        QSignalSpy errors(&worker, &DownloadThread::error);
        QVERIFY(worker.open());
        QCOMPARE(worker.customize(), message.isEmpty());
        worker.close();

        if (message.isEmpty()) {
            QCOMPARE(errors.count(), 0);
            QCOMPARE(contentsOn(image, name), contents + "\n quiet\n");
            verifyClean(image);
        } else {
            QCOMPARE(errors.count(), 1);
            QCOMPARE(errors.first().first().toString(), message);
            // Compares the whole image and not just the file, so even a changed directory entry or
            // FAT sector would show.
            QCOMPARE(image.readImage(), before);
        }
    }

    void failures_data()
    {
        QTest::addColumn<bool>("partitioned");
        QTest::addColumn<QString>("keySetting"); // null: no setting
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("customisationEvent"); // the failure is the step's own, not the signed image's

        // The signed image is asked for in this row too, but the partition table is read first, so
        // its error is the one reported.
        QTest::newRow("no partition table") << false << QString() << "MBR does not have valid signature" << true;
        QTest::newRow("signed image without a key")
            << true << QString() << "No RSA key configured for secure boot. Please select a key in App Options."
            << false;
        const QString missing = path(QStringLiteral("absent.pem"));
        QTest::newRow("signed image, key file missing")
            << true << missing << QStringLiteral("RSA key file not found: %1").arg(missing) << false;
        // The key is generated by the test itself when the path ends in "key.pem". A real key gets
        // past both key checks above, so this row reaches a later failure.
        QTest::newRow("signed image with a key") << true << path(QStringLiteral("key.pem"))
                                                 << "Failed to create boot.img" << false;
    }

    // Each failure is reported once, with its own text, and the partition is
    // left as the step found it when the signed image cannot be made.
    void failures()
    {
        QFETCH(bool, partitioned);
        QFETCH(QString, keySetting);
        QFETCH(QString, message);
        QFETCH(bool, customisationEvent);

        const FatImage image(path(QStringLiteral("fail.img")), fatOptions(16, false));
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        // 70000 bytes take more than one cluster even at 64 KiB each, and the second file lies in
        // a subdirectory, so damage to a cluster chain or to a directory would be noticed.
        const Files files{{"start4.elf", QByteArray(70000, 's')}, {"overlays/a.dtbo", "overlay"}};
        seed(image, files);
        QVERIFY(!QTest::currentTestFailed());
        // Zeroing the first sector removes the MBR signature. The partition can then no longer be
        // found by way of the table, which is why the checks of its contents at the end are
        // skipped for this row.
        if (!partitioned)
            QVERIFY(image.writeAt(0, QByteArray(512, '\0')));
        // "absent.pem" does not match and so stays missing, as its row needs. The existence check
        // avoids the slow key generation when the file is already there.
        if (keySetting.endsWith(QLatin1String("key.pem")) && !QFile::exists(keySetting))
            QVERIFY(runCommand(QStringLiteral("openssl"), {"genrsa", "-out", keySetting, "2048"}).succeeded());
        setSecureBootKey(keySetting);

        CustomizingWorker worker(image.path());
        Inputs inputs;
        inputs.config = "enable_uart=1";
        inputs.initFormat = "systemd";
        // This value makes the step go on to the signed image, which the rows with a partition
        // table rely on; the event text below shows it as "secureboot: enabled".
        inputs.flags = 4;
        worker.setInputs(inputs);
        QSignalSpy errors(&worker, &DownloadThread::error);
        QSignalSpy events(&worker, &DownloadThread::eventCustomisation);
        QSignalSpy finalizing(&worker, &DownloadThread::finalizing);
        QVERIFY(worker.open());
        QVERIFY(!worker.customize());
        worker.close();

        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), message);
        QCOMPARE(events.count(), customisationEvent ? 1 : 0);
        if (customisationEvent) {
            // Argument 1 of the event is the outcome and argument 2 its description, which names
            // the inputs that were set without their contents.
            QCOMPARE(events.first().at(1).toBool(), false);
            QCOMPARE(events.first().at(2).toString(), QStringLiteral("config: set; secureboot: enabled"));
        }
        QCOMPARE(finalizing.count(), 0);
        if (partitioned) {
            verifyClean(image);
            for (auto it = files.cbegin(); it != files.cend(); ++it)
                QCOMPARE(contentsOn(image, it.key()), it.value());
        }
    }

    // Only which inputs are set reaches the log, never what they hold: the
    // first-boot files carry passwords, and the key file is the user's.
    void logsNoFileBodies()
    {
        const FatImage image(path(QStringLiteral("secret.img")), fatOptions(16, false));
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        seed(image, Files{{"cmdline.txt", "root=/dev/x"}, {"kernel.img", "kernel"}});
        QVERIFY(!QTest::currentTestFailed());
        const QString keyPath = path(QStringLiteral("secret-key.pem"));
        QVERIFY(runCommand(QStringLiteral("openssl"), {"genrsa", "-out", keyPath, "2048"}).succeeded());
        QFile keyFile(keyPath);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> keyLines = keyFile.readAll().split('\n');
        setSecureBootKey(keyPath);

        // Each input gets a marker of its own, so a failure message shows which of them leaked.
        const QStringList secrets = {"wpa-psk-CONFIG-7f3a", "user-pass-FIRSTRUN-91c2", "hash-CLOUDINIT-5d0e",
                                     "psk-NETWORK-e48b", "token-CMDLINE-a6f1"};
        Inputs inputs;
        inputs.config = "dtoverlay=" + secrets[0].toLatin1();
        inputs.firstrun = "echo 'pi:" + secrets[1].toLatin1() + "' | chpasswd\n";
        inputs.cloudinit = "password: " + secrets[2].toLatin1() + "\n";
        inputs.cloudinitNetwork = "password: " + secrets[3].toLatin1() + "\n";
        inputs.cmdline = " x=" + secrets[4].toLatin1();
        QStringList messages;
        // Two passes, because neither format uses all inputs: systemd takes the firstrun script,
        // cloudinit the user data and network configuration. The signed image, and with it the key
        // file, is asked for only in the second pass, which works on the image the first has
        // already edited.
        for (const QByteArray &format : {QByteArray("systemd"), QByteArray("cloudinit")}) {
            inputs.initFormat = format;
            inputs.flags = format == "cloudinit" ? 4 : 0;
            // Created before the worker so that messages from its construction are caught as well.
            // It ends with each pass, so two recorders never overlap.
            MessageRecorder recorder;
            CustomizingWorker worker(image.path());
            worker.setInputs(inputs);
            QVERIFY(worker.open());
            // The result is left unchecked because this test is about the messages, and a step
            // that fails logs too.
            worker.customize();
            worker.close();
            messages << recorder.messages();
        }

        // Proves that the recorder really caught the step's messages; with an empty list the loops
        // below would pass without checking anything.
        QVERIFY(messages.contains(QStringLiteral("_customizeImage: _initFormat= \"cloudinit\" initCloud= true "
                                                 "_cloudinit.isEmpty()= false")));
        for (const QString &message : messages) {
            for (const QString &secret : secrets)
                QVERIFY2(!message.contains(secret), qPrintable(message));
            for (const QByteArray &line : keyLines) {
                // Short lines are skipped: splitting after the final LF leaves an empty line, and
                // since any message contains the empty string, the test would fail each time.
                if (line.size() > 16)
                    QVERIFY2(!message.contains(QString::fromLatin1(line)), qPrintable(message));
            }
        }
        verifyClean(image);
    }

    void triggersInAWrite_data()
    {
        QTest::addColumn<Inputs>("inputs");
        QTest::addColumn<bool>("runs");

        Inputs config;
        config.config = "enable_uart=1";
        config.initFormat = "systemd";
        QTest::newRow("config") << config << true;
        // Differs from the first row only in the missing format, so the format alone decides
        // between running and not running.
        Inputs noFormat = config;
        noFormat.initFormat.clear();
        QTest::newRow("config without a first-boot format") << noFormat << false;
        Inputs networkOnly;
        networkOnly.cloudinitNetwork = "version: 2\n";
        networkOnly.initFormat = "cloudinit";
        QTest::newRow("network configuration alone") << networkOnly << false;
    }

    // Inside a whole write, after verification: the step runs only for its
    // inputs, and the image with its first block and the edits ends up on the
    // device.
    void triggersInAWrite()
    {
        QFETCH(Inputs, inputs);
        QFETCH(bool, runs);

        const FatImage image(path(QStringLiteral("write.img")), fatOptions(16, false));
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        seed(image, Files{{"config.txt", "gpu_mem=64\n"}});
        QVERIFY(!QTest::currentTestFailed());
        const QByteArray written = image.readImage();
        const QString source = path(QStringLiteral("write.img.gz"));
        QVERIFY(writeFile(source, compress(written, QStringLiteral("gz"))));
        const QString disk = path(QStringLiteral("disk.bin"));
        QFile::remove(disk);
        // The disk is larger than the image and filled with 0xAA, so a stretch that was never
        // written does not pass for the zeros of an empty image area.
        QVERIFY(writeFile(disk, QByteArray(40 * MiB, '\xAA')));

        // The hash is that of the uncompressed image, although the source is the gz file.
        CustomizingWrite worker(source.toUtf8(), disk.toUtf8(), sha256Hex(written));
        worker.setInputs(inputs);
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(outcome.statuses.contains(QStringLiteral("Customising OS...")), runs);
        // The same total is expected whether or not the step runs: the first block is counted
        // once, no matter which of the two paths writes it, and the edits are not counted.
        QCOMPARE(worker._bytesWritten.load(), qint64(written.size()));

        // Copies the start of the disk back into the image file, as far as the image reaches, so
        // that the FAT tools can look at what the device holds.
        QVERIFY(image.writeImage(readFile(disk, 0, written.size())));
        verifyClean(image);
        QCOMPARE(contentsOn(image, QStringLiteral("config.txt")),
                 runs ? QByteArray("gpu_mem=64\nenable_uart=1\n") : QByteArray("gpu_mem=64\n"));
        // Holds for all rows: two have no network configuration, and in the third the step must
        // not have run.
        verifyContents(image, QStringLiteral("network-config"), QByteArray());
    }

    // The customisation writes the first block itself; with verification on,
    // a device that garbles it still fails the write.
    void customisedFirstBlockIsVerified()
    {
        const FatImage image(path(QStringLiteral("verify.img")), fatOptions(16, false));
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        const QByteArray written = image.readImage();
        const QString source = path(QStringLiteral("verify.img.gz"));
        QVERIFY(writeFile(source, compress(written, QStringLiteral("gz"))));
        const QString disk = path(QStringLiteral("disk.bin"));
        QFile::remove(disk);
        QVERIFY(writeFile(disk, QByteArray(40 * MiB, '\xAA')));

        CustomizingWrite worker(source.toUtf8(), disk.toUtf8(), sha256Hex(written));
        Inputs inputs;
        inputs.config = "enable_uart=1";
        inputs.initFormat = "systemd";
        worker.setInputs(inputs);
        // The wrapper has to be in place before the worker starts, since the worker opens its
        // device during the run.
        worker.wrapDevice([](std::unique_ptr<olvn_obrel::FileOperations> real) {
            return std::make_unique<FirstBlockCorrupter>(std::move(real));
        });
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QVERIFY(outcome.finished);
        // No success may be reported next to the error: the customised block has to be read back
        // and compared like the rest of the image.
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors,
                 QStringList{"Verifying write failed. Contents of SD card is different from what was written to it."});
    }
};

// Sets up a QCoreApplication without a GUI, so the tests run without a display. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestCustomizeImage)
#include "test_customizeimage.moc"
