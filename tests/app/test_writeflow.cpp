// Whole writes as the wizard starts them: the writer downloads an image from a
// server in the test process, decompresses, writes, verifies and ends in one
// state, on a regular file or (as root) on a loop device.
#include "drivelist.h"
#include "drivelistmodel.h"
#include "downloadthread.h"
#include "frozen_file_system.h"
#include "imagefixtures.h"
#include "loop_at_node.h"
#include "run_command.h"
#include "scratch_loop_device.h"
#include "scratch_mount.h"
#include "taviximagewriter.h"
#include "testhttpserver.h"

#include <QDir>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

using namespace imagefixtures;
using tavix::testing::TestHttpResponse;
using tavix::testing::TestHttpServer;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Everything a write reported, in order.
struct WriteRecord {
    QStringList states;
    int succeeded = 0;
    QStringList failures;
    int cancelled = 0;
};

void record(TavixImageWriter &writer, WriteRecord &into)
{
    QObject::connect(&writer, &TavixImageWriter::stateChanged, &writer,
                     [&writer, &into] { into.states << writer.state(); });
    QObject::connect(&writer, &TavixImageWriter::writeSucceeded, &writer, [&into] { ++into.succeeded; });
    QObject::connect(&writer, &TavixImageWriter::writeFailed, &writer, [&into](const QString &m) { into.failures << m; });
    QObject::connect(&writer, &TavixImageWriter::writeCancelled, &writer, [&into] { ++into.cancelled; });
}

bool ended(const TavixImageWriter &writer)
{
    return !writer.busy() && writer.state() != QLatin1String("idle");
}

// Whether the worker of the last write is gone, its thread ended and its device closed.
bool workerGone(const TavixImageWriter &writer)
{
    return writer.findChildren<DownloadThread *>(Qt::FindDirectChildrenOnly).isEmpty();
}

// Whether something is mounted at `point`, as this process's mount table says.
bool isMountedAt(const QString &point)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QFile::encodeName(point);
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields.at(4) == wanted)
            return true;
    }
    return false;
}

// The worker's refusal of a device that is no longer the disk confirmed.
bool isNotTheChosenDisk(const QString &message, const QString &device)
{
    return message.startsWith(QStringLiteral("The storage device '%1' is no longer the disk that was chosen").arg(device));
}

// The machine's own enumeration, narrowed to one device this test made.
std::vector<Drivelist::DeviceDescriptor> snapshotOf(const QString &device)
{
    std::vector<Drivelist::DeviceDescriptor> only;
    for (const Drivelist::DeviceDescriptor &d : Drivelist::ListStorageDevices()) {
        if (d.device == device.toStdString())
            only.push_back(d);
    }
    return only;
}

// Every open, read or write of the watched files since the watch began, as the
// kernel reports them: "name:open", "name:read", "name:write".
class FileAccessWatch
{
public:
    FileAccessWatch()
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
    }
    ~FileAccessWatch() { ::close(m_fd); }
    FileAccessWatch(const FileAccessWatch &) = delete;
    FileAccessWatch &operator=(const FileAccessWatch &) = delete;

    bool watch(const QString &path)
    {
        const int wd = inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS | IN_MODIFY);
        if (wd < 0)
            return false;
        m_names.insert(wd, QFileInfo(path).fileName());
        return true;
    }

    QStringList accesses() const
    {
        QStringList seen;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                const QString name = m_names.value(event->wd);
                if (event->mask & IN_OPEN)
                    seen << name + QStringLiteral(":open");
                if (event->mask & IN_ACCESS)
                    seen << name + QStringLiteral(":read");
                if (event->mask & IN_MODIFY)
                    seen << name + QStringLiteral(":write");
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        seen.removeDuplicates();
        return seen;
    }

private:
    int m_fd;
    QHash<int, QString> m_names;
};

} // namespace

class TestWriteFlow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestHttpServer m_server;

    QString fileTarget(qint64 size)
    {
        const QString path = m_dir.filePath(QStringLiteral("disk.img"));
        QFile::remove(path);
        writeFile(path, QByteArray(size, '\x5A'));
        return path;
    }

    QUrl serve(const QByteArray &body, TestHttpResponse response = {})
    {
        response.body = body;
        m_server.setResponse("/image", response);
        return m_server.url("/image?signature=secret");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CACHE_HOME", m_dir.filePath(QStringLiteral("cache")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
        QSettings().setValue(QStringLiteral("eject"), false);
        QVERIFY(m_server.start());
    }

    void cleanup()
    {
        QDir(m_dir.filePath(QStringLiteral("cache"))).removeRecursively();
        m_server.clearResponses();
    }

    void writesEveryFormat_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("onLoopDevice");
        const QStringList formats = {"raw", "gz", "bz2", "xz", "xz-multiblock", "zst", "zip"};
        for (bool loop : {false, true}) {
            for (const QString &format : formats) {
                const char *target = loop ? "loop device" : "file";
                QTest::addRow("%s, two write slots, %s", qPrintable(format), target) << format << 16 * MiB << loop;
                QTest::addRow("%s, 1 MiB + 100, %s", qPrintable(format), target) << format << MiB + 100 << loop;
            }
        }
    }

    void writesEveryFormat()
    {
        QFETCH(QString, format);
        QFETCH(qint64, size);
        QFETCH(bool, onLoopDevice);
        const QByteArray image = makeImage(size, uint32_t(size) + uint32_t(format.size()));
        const QByteArray written = padTo512(image);
        const QByteArray download = compress(image, format);
        QVERIFY(!download.isEmpty());

        std::unique_ptr<ScratchLoopDevice> loop;
        QString device;
        QString medium;
        if (onLoopDevice) {
            const QString reason = ScratchLoopDevice::unavailableReason();
            if (!reason.isEmpty())
                QSKIP(qPrintable(reason));
            medium = m_dir.filePath(QStringLiteral("writeflow-loop.img"));
            loop = std::make_unique<ScratchLoopDevice>(medium, 40 * MiB);
            QVERIFY2(loop->isValid(), qPrintable(loop->error()));
            device = loop->devicePath();
        } else {
            device = medium = fileTarget(40 * MiB);
        }

        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        writer.setSrc(serve(download).toString(), download.size(), written.size(), QString::fromLatin1(sha256Hex(written)));
        writer.setDst(device, 40 * MiB);
        writer.startWrite();
        QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 120000);
        QCOMPARE(rec.failures, QStringList());
        QCOMPARE(rec.succeeded, 1);
        QCOMPARE(writer.state(), QStringLiteral("succeeded"));
        QVERIFY(readFile(medium, 0, written.size()) == written);
    }

    // A write large enough to be seen in each of its states walks through them
    // in order, and only forward.
    void statesRunInOrder()
    {
        const QByteArray image = makeImage(160 * MiB, 77);
        const QByteArray download = compress(image, QStringLiteral("zst"));
        TestHttpResponse slow;
        slow.stalls = {{download.size() / 2, std::chrono::milliseconds(400)}};
        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        writer.setSrc(serve(download, slow).toString(), download.size(), image.size(), QString::fromLatin1(sha256Hex(image)));
        writer.setDst(fileTarget(200 * MiB), 200 * MiB);
        writer.startWrite();
        QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 120000);
        QCOMPARE(rec.states, (QStringList{"preparing", "downloading", "writing", "verifying", "finalizing", "succeeded"}));
        QCOMPARE(rec.succeeded, 1);
    }

    void downloadFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("messageStart");
        QTest::newRow("404") << 404 << "Error downloading: ";
        QTest::newRow("500") << 500 << "Error downloading: ";
    }

    void downloadFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, messageStart);
        TestHttpResponse response = TestHttpResponse::text(status, "nope");
        m_server.setResponse("/image", response);
        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        writer.setSrc(m_server.url("/image").toString(), 1000, 4000, QString::fromLatin1(sha256Hex("x")));
        writer.setDst(fileTarget(8 * MiB), 8 * MiB);
        writer.startWrite();
        QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 60000);
        QCOMPARE(rec.succeeded, 0);
        QCOMPARE(rec.failures.size(), 1);
        QVERIFY2(rec.failures.first().startsWith(messageStart), qPrintable(rec.failures.first()));
        QCOMPARE(writer.statusText(), rec.failures.first());
    }

    // A server that goes silent mid-download ends the write after 30 seconds
    // with the download-stall text, even though the transfer itself would wait longer.
    void silentServerStalls()
    {
        const QByteArray image = makeImage(24 * MiB, 31);
        const QByteArray download = compress(image, QStringLiteral("gz"));
        TestHttpResponse silent;
        silent.stalls = {{download.size() / 3, TestHttpResponse::never}};
        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        writer.setSrc(serve(download, silent).toString(), download.size(), image.size(), QString::fromLatin1(sha256Hex(image)));
        writer.setDst(fileTarget(32 * MiB), 32 * MiB);
        writer.startWrite();
        QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 90000);
        QCOMPARE(rec.succeeded, 0);
        QCOMPARE(rec.failures.size(), 1);
        QVERIFY2(rec.failures.first().startsWith(QStringLiteral("The download has stalled.")),
                 qPrintable(rec.failures.first()));
    }

    // A device that completes no write for 30 seconds ends the write with the
    // write-stall text. The image is larger than the writes the queue holds, so
    // the stall is met while blocks are still being handed over.
    void frozenDeviceStalls()
    {
        const QString reason = ScratchLoopDevice::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        ScratchLoopDevice hostDisk(m_dir.filePath(QStringLiteral("writeflow-host.img")), 640 * MiB);
        QVERIFY2(hostDisk.isValid(), qPrintable(hostDisk.error()));
        QVERIFY(runCommand(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), hostDisk.devicePath()}).succeeded());
        ScratchMount host(hostDisk.devicePath(), QStringLiteral("ext4"));
        QVERIFY2(host.isValid(), qPrintable(host.error()));
        const QByteArray image = makeImage(384 * MiB, 41);
        const QByteArray download = compress(image, QStringLiteral("zst"));
        TestHttpResponse slow;
        slow.stalls = {{download.size() / 4, std::chrono::milliseconds(1500)}};
        {
            ScratchLoopDevice target(host.filePath(QStringLiteral("target.img")), 512 * MiB);
            QVERIFY2(target.isValid(), qPrintable(target.error()));
            TavixImageWriter writer;
            WriteRecord rec;
            record(writer, rec);
            writer.setSrc(serve(download, slow).toString(), download.size(), image.size(),
                          QString::fromLatin1(sha256Hex(image)));
            writer.setDst(target.devicePath(), 512 * MiB);
            writer.startWrite();
            QTRY_VERIFY_WITH_TIMEOUT(writer.state() == QLatin1String("writing"), 60000);
            FrozenFileSystem frozen(host.mountPoint(), 120);
            QVERIFY2(frozen.isFrozen(), qPrintable(frozen.error()));
            QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 90000);
            QCOMPARE(rec.succeeded, 0);
            QCOMPARE(rec.failures.size(), 1);
            QVERIFY2(rec.failures.first().contains(QStringLiteral("The write operation has stalled.")),
                     qPrintable(rec.failures.first()));
            frozen.thaw();
        }
    }

    // The download fills the cache; the second write of the same image reads it
    // and asks the server for nothing.
    void secondWriteComesFromTheCache()
    {
        const QByteArray image = makeImage(20 * MiB, 61);
        const QByteArray download = compress(image, QStringLiteral("xz-multiblock"));
        const QString sha = QString::fromLatin1(sha256Hex(image));
        const QUrl url = serve(download);
        for (int round = 0; round < 2; ++round) {
            m_server.clearRequests();
            const QString disk = fileTarget(32 * MiB);
            TavixImageWriter writer;
            WriteRecord rec;
            record(writer, rec);
            writer.setSrc(url.toString(), download.size(), image.size(), sha);
            writer.setDst(disk, 32 * MiB);
            writer.startWrite();
            QCOMPARE(writer.readingFromCache(), round == 1);
            QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 120000);
            QCOMPARE(rec.failures, QStringList());
            QCOMPARE(rec.succeeded, 1);
            QVERIFY(readFile(disk, 0, image.size()) == image);
            QCOMPARE(m_server.requests().isEmpty(), round == 1);
            const QFileInfo cached(writer.cacheDir() + QLatin1Char('/') + sha + QStringLiteral(".cache"));
            QVERIFY(cached.exists());
            QCOMPARE(cached.size(), qint64(download.size()));
        }
    }

    void hostileSourcesAreRefusedUntouched_data()
    {
        QTest::addColumn<QString>("source"); // "%secret" is the secret file's path, "%port" the server's port
        QTest::addColumn<bool>("cached"); // the image is in the cache, where a hit would read it
        QTest::addColumn<bool>("accepted");
        QTest::newRow("file URL of a root-only file") << "file://%secret" << false << false;
        QTest::newRow("file URL, the image in the cache") << "file://%secret" << true << false;
        QTest::newRow("file URL naming localhost") << "file://localhost%secret" << false << false;
        QTest::newRow("file URL in capitals") << "FILE://%secret" << false << false;
        QTest::newRow("bare path") << "%secret" << false << false;
        QTest::newRow("ftp to the test server") << "ftp://127.0.0.1:%port/image" << false << false;
        // Linux connects 0.0.0.0 to this machine: a request would reach the test server.
        QTest::newRow("http to 0.0.0.0") << "http://0.0.0.0:%port/image" << false << false;
        QTest::newRow("http to a private address") << "http://192.168.1.2:%port/image" << false << false;
        QTest::newRow("http to a look-alike of loopback") << "http://127.0.0.1.example.net:%port/image" << false << false;
        QTest::newRow("javascript") << "javascript:alert(document.cookie)" << false << false;
        QTest::newRow("https without a host") << "https://%secret" << false << false;
        // The watch sees what an accepted write touches.
        QTest::newRow("http to loopback, accepted") << "http://127.0.0.1:%port/image?signature=secret" << false << true;
        QTest::newRow("http to loopback from the cache, accepted") << "http://127.0.0.1:%port/image" << true << true;
    }

    // A source that is no HTTPS download (nor HTTP from this machine) ends the
    // write before anything is asked or opened: no request, no read of the named
    // file, none of the cache that holds this very image, none of the target.
    void hostileSourcesAreRefusedUntouched()
    {
        QFETCH(QString, source);
        QFETCH(bool, cached);
        QFETCH(bool, accepted);
        const QByteArray image = makeImage(2 * MiB, 5);
        const QString secret = m_dir.filePath(QStringLiteral("secret"));
        QVERIFY(writeFile(secret, image));
        QVERIFY(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QString sha = QString::fromLatin1(sha256Hex(image));
        const QString disk = fileTarget(8 * MiB);
        source.replace(QStringLiteral("%secret"), secret).replace(QStringLiteral("%port"), QString::number(m_server.port()));
        m_server.setResponse("/image", TestHttpResponse::text(200, image));
        m_server.clearRequests();

        WriteRecord rec; // outlives the writer, which still reports while it goes
        TavixImageWriter writer;
        const QString cache = writer.cacheDir() + QLatin1Char('/') + sha + QStringLiteral(".cache");
        FileAccessWatch watch;
        QVERIFY(watch.watch(secret) && watch.watch(disk));
        if (cached) {
            QVERIFY(QDir().mkpath(writer.cacheDir()));
            QVERIFY(writeFile(cache, image));
            QVERIFY(watch.watch(cache));
        }

        record(writer, rec);
        writer.setSrc(source, image.size(), image.size(), sha);
        writer.setDst(disk, 8 * MiB);
        if (!accepted)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^startWrite\\(\\) refused: insecure")));
        writer.startWrite();
        if (accepted) {
            QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 60000);
            QCOMPARE(rec.failures, QStringList());
            QCOMPARE(rec.succeeded, 1);
            const QStringList seen = watch.accesses();
            if (cached)
                QVERIFY2(seen.contains(QFileInfo(cache).fileName() + QStringLiteral(":read")), qPrintable(seen.join(' ')));
            QVERIFY2(seen.contains(QStringLiteral("disk.img:write")), qPrintable(seen.join(' ')));
            QCOMPARE(m_server.requests().size(), cached ? 0 : 1);
            return;
        }
        // Refused on the spot, as the writer's other refusals: no state was entered.
        QVERIFY(!writer.busy());
        QCOMPARE(writer.state(), QStringLiteral("idle"));
        QCOMPARE(rec.states, QStringList());
        QCOMPARE(watch.accesses(), QStringList());
        QCOMPARE(m_server.requests().size(), 0);
        QCOMPARE(rec.failures.size(), 1);
        QVERIFY2(rec.failures.first().startsWith(QStringLiteral("Refused image source ")), qPrintable(rec.failures.first()));
        QVERIFY2(rec.failures.first().endsWith(QStringLiteral(": images are only downloaded over HTTPS.")),
                 qPrintable(rec.failures.first()));
        QVERIFY(!rec.failures.first().contains(QStringLiteral("signature")));
        // No worker was made that could still touch anything later.
        QCOMPARE(writer.findChildren<QThread *>(), QList<QThread *>());
        QVERIFY(readFile(disk) == QByteArray(8 * MiB, '\x5A'));
    }

    void corruptCacheFileIsRemoved_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("messageStart");
        QTest::newRow("undecodable") << "gz" << "Error extracting archive: ";
        QTest::newRow("another image") << "raw"
                                       << "Cached file is corrupt. SHA256 hash does not match expected value.<br>The "
                                          "cache file will be removed and the download will restart.";
    }

    // A cache file that does not hold the image it is named for fails that
    // write and is removed, so the next write downloads again.
    void corruptCacheFileIsRemoved()
    {
        QFETCH(QString, format);
        QFETCH(QString, messageStart);
        const QByteArray image = makeImage(6 * MiB, 67);
        const QByteArray download = compress(image, format);
        const QString sha = QString::fromLatin1(sha256Hex(image));
        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        const QString cachePath = writer.cacheDir() + QLatin1Char('/') + sha + QStringLiteral(".cache");
        QDir().mkpath(writer.cacheDir());
        QVERIFY(writeFile(cachePath, compress(makeImage(6 * MiB, 68), format).left(download.size())
                                         .leftJustified(download.size(), '\0')));
        writer.setSrc(serve(download).toString(), download.size(), image.size(), sha);
        writer.setDst(fileTarget(16 * MiB), 16 * MiB);
        writer.startWrite();
        QVERIFY(writer.readingFromCache());
        QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 60000);
        QCOMPARE(rec.succeeded, 0);
        QCOMPARE(rec.failures.size(), 1);
        QVERIFY2(rec.failures.first().startsWith(messageStart), qPrintable(rec.failures.first()));
        QVERIFY(!QFile::exists(cachePath));

        QTRY_VERIFY_WITH_TIMEOUT(workerGone(writer), 10000);
        m_server.clearRequests();
        writer.startWrite();
        QVERIFY(!writer.readingFromCache());
        QTRY_VERIFY_WITH_TIMEOUT(writer.state() == QLatin1String("succeeded"), 60000);
        QVERIFY(!m_server.requests().isEmpty());
    }

    // A file of another size than the one confirmed is not the chosen disk:
    // the worker refuses before the preparation writes anything.
    void targetOfAnotherSizeIsLeftAlone()
    {
        const QByteArray image = makeImage(2 * MiB, 83);
        const QString disk = fileTarget(8 * MiB);
        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        writer.setSrc(serve(image).toString(), image.size(), image.size(), QString::fromLatin1(sha256Hex(image)));
        writer.setDst(disk, 16 * MiB);
        writer.startWrite();
        QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 60000);
        QCOMPARE(rec.succeeded, 0);
        QCOMPARE(rec.failures.size(), 1);
        QVERIFY2(isNotTheChosenDisk(rec.failures.first(), disk), qPrintable(rec.failures.first()));
        QVERIFY(readFile(disk) == QByteArray(8 * MiB, '\x5A'));
    }

    void swappedDiskIsNeverWritten_data()
    {
        QTest::addColumn<qint64>("otherSize"); // of the image attached in its place; 0: no swap
        QTest::addColumn<bool>("listRefreshed"); // the drive list saw the swap before the start
        QTest::addColumn<QString>("refusedBy");  // "writer", "worker", or empty: written
        QTest::addColumn<bool>("otherMounted");  // the other disk holds a mounted file system
        QTest::newRow("no swap") << qint64(0) << false << "" << false;
        QTest::newRow("same size") << 32 * MiB << false << "worker" << false;
        // The kernel numbers each medium: the list shows the other disk as a new row.
        QTest::newRow("same size, list refreshed") << 32 * MiB << true << "writer" << false;
        QTest::newRow("same size, mounted") << 32 * MiB << false << "worker" << true;
        QTest::newRow("other size") << 48 * MiB << false << "worker" << false;
        QTest::newRow("other size, list refreshed") << 48 * MiB << true << "writer" << false;
    }

    // The disk behind the confirmed path is swapped (the loop device detached
    // and another image attached to the same node) between the confirmation
    // and the write: the write is refused and the other disk keeps every byte.
    void swappedDiskIsNeverWritten()
    {
        QFETCH(qint64, otherSize);
        QFETCH(bool, listRefreshed);
        QFETCH(QString, refusedBy);
        QFETCH(bool, otherMounted);
        const QString reason = ScratchLoopDevice::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));

        const QByteArray image = makeImage(3 * MiB, 89);
        const QByteArray download = compress(image, QStringLiteral("gz"));
        const QString otherFile = m_dir.filePath(QStringLiteral("writeflow-swap-other.img"));
        QVERIFY(writeFile(otherFile, makeImage(otherSize > 0 ? otherSize : MiB, 97)));
        if (otherMounted) {
            const CommandResult made = runCommand(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), otherFile});
            QVERIFY2(made.succeeded(), made.output.constData());
        }
        const QByteArray otherContent = readFile(otherFile);
        const auto removeOther = qScopeGuard([&otherFile] { QFile::remove(otherFile); });
        // The disks outlive the writer, so a write that a failed check leaves running ends first.
        std::unique_ptr<ScratchLoopDevice> confirmed;
        std::unique_ptr<LoopAtNode> other;

        DriveListModel drives([] { return std::vector<Drivelist::DeviceDescriptor>{}; }, {});
        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        writer.setDriveListModel(&drives);
        const auto forgetDrives = qScopeGuard([&writer] { writer.setDriveListModel(nullptr); });
        writer.setSrc(serve(download).toString(), download.size(), image.size(), QString::fromLatin1(sha256Hex(image)));

        // Another process may take the node in the moment it is free: then try again on a new one.
        QString node;
        for (int attempt = 0; attempt < 5 && !(other && other->isAttached()); ++attempt) {
            other.reset();
            confirmed = std::make_unique<ScratchLoopDevice>(m_dir.filePath(QStringLiteral("writeflow-swap-confirmed.img")),
                                                            32 * MiB);
            QVERIFY2(confirmed->isValid(), qPrintable(confirmed->error()));
            node = confirmed->devicePath();
            drives.processDriveList(snapshotOf(node));
            QCOMPARE(drives.rowCount(), 1);
            writer.setDst(node, 32 * MiB); // the user confirms this disk
            if (otherSize == 0)
                break;
            confirmed->detach();
            other = std::make_unique<LoopAtNode>(node, otherFile);
        }
        if (otherSize > 0)
            QVERIFY2(other && other->isAttached(), "no loop node could be swapped in five attempts");
        // Read-only and without the journal, so that mounting writes nothing to the other disk.
        std::unique_ptr<ScratchMount> otherMount;
        if (otherMounted) {
            otherMount = std::make_unique<ScratchMount>(node, QStringLiteral("ext4"), QStringLiteral("ro,noload"));
            QVERIFY2(otherMount->isValid(), qPrintable(otherMount->error()));
        }
        if (listRefreshed)
            drives.processDriveList(snapshotOf(node));

        writer.startWrite();
        if (refusedBy == QLatin1String("writer")) {
            QCOMPARE(rec.failures.size(), 1);
            QVERIFY2(rec.failures.first().startsWith(QStringLiteral("The storage device '%1' is no longer available")
                                                         .arg(node)),
                     qPrintable(rec.failures.first()));
            QVERIFY(workerGone(writer));
            QCOMPARE(writer.state(), QStringLiteral("idle"));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 120000);
            QTRY_VERIFY_WITH_TIMEOUT(workerGone(writer), 30000);
        }
        if (refusedBy.isEmpty()) {
            QCOMPARE(rec.failures, QStringList());
            QCOMPARE(rec.succeeded, 1);
            QVERIFY(readFile(confirmed->backingFile(), 0, image.size()) == image);
            return;
        }
        QCOMPARE(rec.succeeded, 0);
        QCOMPARE(rec.failures.size(), 1);
        if (refusedBy == QLatin1String("worker")) {
            QVERIFY2(isNotTheChosenDisk(rec.failures.first(), node), qPrintable(rec.failures.first()));
        }
        // Refused before the unmount: the other disk's file system stays where its user put it.
        if (otherMount)
            QVERIFY(isMountedAt(otherMount->mountPoint()));
        otherMount.reset();
        QVERIFY(readFile(otherFile) == otherContent);
    }

    void cacheUnavailable_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cache directory is a file") << "file";
        QTest::newRow("cache disk full") << "full";
    }

    // Without a usable cache the write still succeeds, and leaves no cache file.
    void cacheUnavailable()
    {
        QFETCH(QString, how);
        const QByteArray image = makeImage(12 * MiB, 71);
        const QByteArray download = compress(image, QStringLiteral("raw"));
        TavixImageWriter writer;
        const QString cacheDir = writer.cacheDir();
        std::unique_ptr<ScratchMount> tinyDisk;
        if (how == QLatin1String("file")) {
            QDir().mkpath(QFileInfo(cacheDir).absolutePath());
            QVERIFY(writeFile(cacheDir, "not a directory"));
        } else {
            const QString reason = ScratchLoopDevice::unavailableReason();
            if (!reason.isEmpty())
                QSKIP(qPrintable(reason));
            tinyDisk = std::make_unique<ScratchMount>(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"),
                                                      QStringLiteral("size=1m"));
            QVERIFY2(tinyDisk->isValid(), qPrintable(tinyDisk->error()));
            QDir().mkpath(QFileInfo(cacheDir).absolutePath());
            QVERIFY(QFile::link(tinyDisk->mountPoint(), cacheDir));
        }
        WriteRecord rec;
        record(writer, rec);
        const QString sha = QString::fromLatin1(sha256Hex(image));
        writer.setSrc(serve(download).toString(), download.size(), image.size(), sha);
        const QString disk = fileTarget(16 * MiB);
        writer.setDst(disk, 16 * MiB);
        writer.startWrite();
        QTRY_VERIFY_WITH_TIMEOUT(ended(writer), 60000);
        QCOMPARE(rec.failures, QStringList());
        QCOMPARE(rec.succeeded, 1);
        QVERIFY(readFile(disk, 0, image.size()) == image);
        QVERIFY(!QFile::exists(cacheDir + QLatin1Char('/') + sha + QStringLiteral(".cache")));
        QFile::remove(cacheDir);
    }

    void cancelInEachState_data()
    {
        QTest::addColumn<QString>("cancelIn");
        QTest::newRow("downloading") << "downloading";
        QTest::newRow("writing") << "writing";
        QTest::newRow("verifying") << "verifying";
    }

    // A cancel ends the write as cancelled whatever it was doing, and nothing
    // reported afterwards changes that.
    void cancelInEachState()
    {
        QFETCH(QString, cancelIn);
        const QByteArray image = makeImage(160 * MiB, 53);
        const QByteArray download = compress(image, QStringLiteral("zst"));
        TestHttpResponse slow;
        if (cancelIn == QLatin1String("downloading"))
            slow.stalls = {{download.size() / 8, std::chrono::milliseconds(3000)}};
        TavixImageWriter writer;
        WriteRecord rec;
        record(writer, rec);
        bool sent = false;
        connect(&writer, &TavixImageWriter::stateChanged, &writer, [&] {
            if (!sent && writer.state() == cancelIn) {
                sent = true;
                writer.cancelWrite();
            }
        });
        writer.setSrc(serve(download, slow).toString(), download.size(), image.size(), QString::fromLatin1(sha256Hex(image)));
        const QString disk = fileTarget(200 * MiB);
        writer.setDst(disk, 200 * MiB);
        writer.startWrite();
        QTRY_VERIFY_WITH_TIMEOUT(sent, 60000);
        QTest::qWait(3000);
        QCOMPARE(writer.state(), QStringLiteral("cancelled"));
        QCOMPARE(rec.cancelled, 1);
        QCOMPARE(rec.succeeded, 0);
        QCOMPARE(rec.failures, QStringList());
        // The first block, with the partition table, was never written: the start is
        // as the preparation left it, or untouched when the cancel came before the
        // source had answered and the device was prepared.
        const QByteArray start = readFile(disk, 0, MiB);
        QVERIFY(start == QByteArray(MiB, 0) || start == QByteArray(MiB, '\x5A'));
    }
};

QTEST_GUILESS_MAIN(TestWriteFlow)
#include "test_writeflow.moc"
