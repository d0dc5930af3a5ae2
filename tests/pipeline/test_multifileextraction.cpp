// The multi-file mode of the download worker: archives made at test time
// unpacked onto a file system that the test mounted from a loop disk of its
// own, found through the drive enumeration like the system's own mount.
// The test thread plays the download loop's part: it hands the archive to the
// worker's data sink and ends the transfer.
#include "byte_pattern.h"
#include "downloadextractthread.h"
#include "downloadtestworker.h"
#include "imagefixtures.h"
#include "partitionedloopdisk.h"
#include "run_command.h"
#include "testhttpserver.h"
#include "workerharness.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace imagefixtures;

namespace {

class MultiFileWorker : public DownloadExtractThread
{
public:
    MultiFileWorker(const QString &device, const QByteArray &expectedHash)
        : DownloadExtractThread("https://images.invalid/files.tar", device.toUtf8(), expectedHash)
    {
        enableMultipleFileExtraction();
    }

    // What the data sink took, as libcurl would see it.
    qsizetype deliver(const QByteArray &data)
    {
        qsizetype taken = 0;
        for (qsizetype offset = 0; offset < data.size(); offset += 16 * 1024) {
            const QByteArray piece = data.mid(offset, 16 * 1024);
            taken += qsizetype(_writeData(piece.constData(), size_t(piece.size())));
        }
        return taken;
    }
    // Returns once the extract thread has ended.
    void endTransfer() { _onDownloadSuccess(); }
};

struct Outcome {
    int successes = 0;
    QStringList errors;
    qsizetype taken = 0; // bytes of the download the worker took
};

// Collects the end signals, which the extract thread sends to this thread.
class OutcomeRecorder : public QObject
{
public:
    explicit OutcomeRecorder(DownloadThread &worker)
    {
        connect(&worker, &DownloadThread::success, this, [this] { ++outcome.successes; });
        connect(&worker, &DownloadThread::error, this, [this](const QString &m) { outcome.errors << m; });
    }
    Outcome settled()
    {
        QCoreApplication::processEvents();
        QTest::qWait(50);
        return outcome;
    }
    Outcome outcome;
};

// Hands the whole archive to a worker for `device` that expects just that
// download, ends the transfer and returns how the run ended.
Outcome extractWhole(const QString &device, const QByteArray &archive)
{
    MultiFileWorker worker(device, sha256Hex(archive));
    OutcomeRecorder recorder(worker);
    const qsizetype taken = worker.deliver(archive);
    worker.endTransfer();
    Outcome outcome = recorder.settled();
    outcome.taken = taken;
    return outcome;
}

struct Entry {
    enum Kind { File, Directory, Symlink, Hardlink, Fifo, CharDevice, BlockDevice } kind;
    QByteArray name;
    QByteArray contents; // a link's target for links
    dev_t device = 0;    // for device nodes
    QByteArray linkData = {}; // data that a hard link's entry carries, as pax allows
};

// An archive with names and entries exactly as given, which the archiving tools
// would clean or refuse to store: pax by default, or zip.
QByteArray makeTar(const QString &path, const QList<Entry> &entries, bool zip = false)
{
    struct archive *a = archive_write_new();
    if (zip)
        archive_write_set_format_zip(a);
    else
        archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK)
        return {};
    for (const Entry &e : entries) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.constData());
        archive_entry_set_mtime(entry, 1000000000, 0);
        switch (e.kind) {
        case Entry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, e.contents.size());
            break;
        case Entry::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            break;
        case Entry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.contents.constData());
            break;
        case Entry::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_hardlink(entry, e.contents.constData());
            archive_entry_set_size(entry, e.linkData.size());
            break;
        case Entry::Fifo:
        case Entry::CharDevice:
        case Entry::BlockDevice:
            archive_entry_set_filetype(entry, e.kind == Entry::Fifo ? AE_IFIFO
                                                  : e.kind == Entry::CharDevice ? AE_IFCHR : AE_IFBLK);
            archive_entry_set_perm(entry, 0666);
            archive_entry_set_rdev(entry, e.device);
            break;
        }
        archive_write_header(a, entry);
        if (e.kind == Entry::File)
            archive_write_data(a, e.contents.constData(), size_t(e.contents.size()));
        if (e.kind == Entry::Hardlink)
            archive_write_data(a, e.linkData.constData(), size_t(e.linkData.size()));
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return readFile(path);
}

// Every path below dir, relative to it, directories with a trailing "/".
QStringList treeOf(const QString &dir)
{
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const bool directory = info.isDir() && !info.isSymLink();
        paths << QDir(dir).relativeFilePath(path) + (directory ? QStringLiteral("/") : QString());
    }
    paths.sort();
    return paths;
}

const QByteArray bigFile = patternBytes(300 * 1024, 5);

// The files of the archives below, and how they are packed.
struct SourceTree {
    QTemporaryDir dir;
    qint64 fileBytes = 0;

    SourceTree()
    {
        write(QStringLiteral("top.txt"), "top level\n");
        write(QStringLiteral("docs/readme.txt"), "read me\n");
        write(QStringLiteral("docs/deep/data.bin"), bigFile);
        write(QStringLiteral("empty.txt"), QByteArray());
        // After the files, which change their directories' times.
        runCommand(QStringLiteral("touch"),
                   {"-h", "-d", "@1000000000", dir.filePath("docs"), dir.filePath("docs/deep")});
    }
    void write(const QString &name, const QByteArray &contents)
    {
        QDir(dir.path()).mkpath(QFileInfo(name).path());
        writeFile(dir.filePath(name), contents);
        fileBytes += contents.size();
    }
    QByteArray pack(const QString &format) const
    {
        const QStringList names = {"docs", "empty.txt", "top.txt"};
        const QString out = dir.filePath(QStringLiteral("archive.") + format);
        QFile::remove(out);
        CommandResult result;
        if (format == QLatin1String("zip")) {
            const QString script = QStringLiteral("cd '%1' && zip -q -r '%2' ").arg(dir.path(), out) + names.join(' ');
            result = runCommand(QStringLiteral("sh"), {"-c", script});
        } else {
            const QString create = format == QLatin1String("tar.gz") ? QStringLiteral("-czf") : QStringLiteral("-cf");
            result = runCommand(QStringLiteral("tar"), QStringList{create, out, "-C", dir.path()} + names);
        }
        return result.succeeded() ? readFile(out) : QByteArray();
    }
};

} // namespace

class TestMultiFileExtraction : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    // A loop disk with ext4 on the whole disk, mounted once, or skips.
    static std::unique_ptr<PartitionedLoopDisk> mountedDisk(const QString &tag)
    {
        if (const QString reason = PartitionedLoopDisk::unavailableReason(); !reason.isEmpty())
            return nullptr;
        auto disk = std::make_unique<PartitionedLoopDisk>(tag);
        if (!disk->create(0) || !disk->mount(disk->device(), QStringLiteral("m"))) {
            qWarning() << disk->errorString();
            return nullptr;
        }
        return disk;
    }

private slots:
    void initTestCase()
    {
        if (const QString reason = PartitionedLoopDisk::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        // Eject off: the loop disk stays attached for the checks after a run.
        QVERIFY(prepareWorkerEnvironment(m_home));
    }

    void extractsTheArchive_data()
    {
        QTest::addColumn<QString>("format");
        // Bytes of the download handed over only after the last entry is out
        // (a gzip stream's last entries come out only at the end of input).
        QTest::addColumn<int>("heldBack");
        QTest::newRow("tar, the end padding late") << "tar" << 512;
        QTest::newRow("tar.gz") << "tar.gz" << 0;
        QTest::newRow("zip, the central directory's end late") << "zip" << 100;
    }

    // The files land below the mount point as the archive has them, and the
    // run ends in one success once the whole download is hashed.
    void extractsTheArchive()
    {
        QFETCH(QString, format);
        QFETCH(int, heldBack);
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        const SourceTree source;
        const QByteArray archive = source.pack(format);
        QVERIFY(!archive.isEmpty());

        MultiFileWorker worker(disk->device(), sha256Hex(archive).toUpper());
        OutcomeRecorder recorder(worker);
        // Seen from the extract thread at the moment it reports.
        qint64 docsTimeAtSuccess = 0;
        QString directoryAtSuccess;
        connect(
            &worker, &DownloadThread::success, &worker,
            [&] {
                docsTimeAtSuccess = QFileInfo(root + QStringLiteral("/docs")).lastModified().toSecsSinceEpoch();
                directoryAtSuccess = QDir::currentPath();
            },
            Qt::DirectConnection);
        QCOMPARE(worker.deliver(archive.left(archive.size() - heldBack)), archive.size() - heldBack);
        if (heldBack > 0) {
            QTRY_COMPARE_WITH_TIMEOUT(worker._bytesWritten.load(), source.fileBytes, 20000);
            QTest::qWait(300);
            QCOMPARE(worker.deliver(archive.right(heldBack)), qsizetype(heldBack));
        }
        worker.endTransfer();

        const Outcome outcome = recorder.settled();
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(treeOf(root), QStringList({"docs/", "docs/deep/", "docs/deep/data.bin", "docs/readme.txt",
                                            "empty.txt", "lost+found/", "top.txt"}));
        QCOMPARE(readFile(root + QStringLiteral("/docs/deep/data.bin")), bigFile);
        QCOMPARE(readFile(root + QStringLiteral("/top.txt")), QByteArray("top level\n"));
        QCOMPARE(docsTimeAtSuccess, qint64(1000000000));
        // The process's current directory belongs to every thread.
        QCOMPARE(directoryAtSuccess, QDir::currentPath());
    }

    // The whole road: the download loop fetches the archive over loopback HTTP,
    // broken off halfway and resumed, without touching the device itself; the
    // hash covers every byte once.
    void downloadsAndExtracts()
    {
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        const SourceTree source;
        const QByteArray archive = source.pack(QStringLiteral("zip"));
        tavix::testing::TestHttpServer http;
        QVERIFY(http.start());
        auto served = std::make_shared<std::atomic<int>>(0);
        http.setHandler([=](const tavix::testing::TestHttpRequest &request) {
            const QByteArray range = request.header("Range");
            const qint64 from = range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : 0;
            std::optional<tavix::testing::TestHttpResponse> response(std::in_place);
            response->body = archive;
            if (served->fetch_add(1) == 0)
                response->dropAfterBytes = archive.size() / 2 - from;
            return response;
        });

        DownloadExtractThread worker(http.url("/files.zip").toEncoded(), disk->device().toUtf8(), sha256Hex(archive));
        worker.enableMultipleFileExtraction();
        const WorkerOutcome outcome = runWorker(worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(served->load(), 2);
        QCOMPARE(treeOf(root), QStringList({"docs/", "docs/deep/", "docs/deep/data.bin", "docs/readme.txt",
                                            "empty.txt", "lost+found/", "top.txt"}));
        QCOMPARE(readFile(root + QStringLiteral("/docs/deep/data.bin")), bigFile);
    }

    // A download that does not hash as expected takes back what it wrote,
    // emptied directories included; what was there before stays.
    void hashMismatchRemovesWhatItWrote()
    {
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        QVERIFY(writeFile(root + QStringLiteral("/keep.txt"), "there before\n"));
        QTemporaryDir scratch;
        const QByteArray archive =
            makeTar(scratch.filePath(QStringLiteral("a.tar")),
                    {{Entry::File, "keep.txt", "from the archive\n"},
                     {Entry::Directory, "docs", {}},
                     {Entry::File, "docs/deep/data.bin", bigFile},
                     {Entry::File, "docs/readme.txt", "read me\n"},
                     {Entry::File, "top.txt", "top level\n"},
                     {Entry::File, "nested/a/b/c.bin", bigFile},
                     {Entry::File, "empty.txt", {}}});
        QVERIFY(!archive.isEmpty());

        MultiFileWorker worker(disk->device(), sha256Hex("another archive"));
        OutcomeRecorder recorder(worker);
        QCOMPARE(worker.deliver(archive), archive.size());
        worker.endTransfer();

        const Outcome outcome = recorder.settled();
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList{"Error extracting archive: Download corrupt. SHA256 does not match"});
        QCOMPARE(treeOf(root), QStringList({"empty.txt", "keep.txt", "lost+found/"}));
        QCOMPARE(readFile(root + QStringLiteral("/keep.txt")), QByteArray("there before\n"));
    }

    // Names that are absolute or climb out with "..", and links that lead out,
    // leave everything outside the mount point as it was.
    void hostileArchiveStaysInside()
    {
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        // The loop disk's own directory: its image and the mount points below "mnt".
        const QString around = QFileInfo(QFileInfo(root).path()).path();
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.filePath(QStringLiteral("victim.txt")), "victim\n"));
        const QByteArray outsidePath = QFile::encodeName(outside.path());
        QTemporaryDir scratch;
        const QByteArray archive = makeTar(
            scratch.filePath(QStringLiteral("hostile.tar")),
            {{Entry::File, outsidePath + "/absolute.txt", "absolute\n"},
             {Entry::File, "../escape.txt", "escape\n"},
             {Entry::File, "docs/../../escape-nested.txt", "escape\n"},
             {Entry::Symlink, "out", outsidePath},
             {Entry::File, "out/through-absolute-link.txt", "through\n"},
             {Entry::File, "out/victim.txt", "overwritten\n"},
             {Entry::Symlink, "up", ".."},
             {Entry::File, "up/through-relative-link.txt", "through\n"},
             {Entry::Hardlink, "linked.txt", outsidePath + "/victim.txt"},
             {Entry::Hardlink, "linked-up.txt", "../victim.txt"},
             {Entry::File, "fine.txt", "fine\n"}});
        QVERIFY(!archive.isEmpty());

        const Outcome outcome = extractWhole(disk->device(), archive);
        QCOMPARE(outcome.taken, archive.size());
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(readFile(root + QStringLiteral("/fine.txt")), QByteArray("fine\n"));
        QCOMPARE(treeOf(outside.path()), QStringList{"victim.txt"});
        QCOMPARE(readFile(outside.filePath(QStringLiteral("victim.txt"))), QByteArray("victim\n"));
        struct stat victim {};
        QCOMPARE(::stat(QFile::encodeName(outside.filePath(QStringLiteral("victim.txt"))).constData(), &victim), 0);
        QCOMPARE(victim.st_nlink, nlink_t(1));
        for (const QString &path : treeOf(around)) {
            const bool expected = path == QLatin1String("disk.img") || path == QLatin1String("mnt/")
                                  || path.startsWith(QLatin1String("mnt/m/"));
            QVERIFY2(expected, qPrintable(path));
        }
        // The links themselves were never made: what was to pass through them
        // went into plain directories of the same names, inside.
        for (const QString &path : treeOf(root))
            QVERIFY2(!QFileInfo(root + QLatin1Char('/') + path).isSymLink(), qPrintable(path));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/linked.txt")));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/linked-up.txt")));
    }

    void makesOnlyFilesAndDirectories_data()
    {
        QTest::addColumn<QString>("maker");
        QTest::newRow("tar by GNU tar") << "tar";
        QTest::newRow("zip by Info-ZIP") << "zip";
        QTest::newRow("pax with device entries by libarchive") << "pax";
        QTest::newRow("zip with device entries by libarchive") << "libarchive zip";
    }

    // Archives of a tree with every kind of entry a file system has: only the
    // regular files and directories come out, owned by the process and not by
    // whom the archive names; no symbolic link, device node or FIFO is made, and
    // nothing outside the mount point changes.
    void makesOnlyFilesAndDirectories()
    {
        QFETCH(QString, maker);
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        struct stat diskNode {};
        QCOMPARE(::stat(QFile::encodeName(disk->device()).constData(), &diskNode), 0);
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.filePath(QStringLiteral("victim.txt")), "victim\n"));

        QTemporaryDir scratch;
        const QString tree = scratch.filePath(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
        QVERIFY(writeFile(tree + QStringLiteral("/fine.txt"), "fine\n"));
        QVERIFY(writeFile(tree + QStringLiteral("/sub/inner.txt"), "inner\n"));
        QVERIFY(writeFile(tree + QStringLiteral("/owned.txt"), "owned\n"));
        QByteArray archive;
        if (maker == QLatin1String("tar") || maker == QLatin1String("zip")) {
            const auto run = [&tree](const QString &program, const QStringList &arguments) {
                return runCommand(program, arguments).succeeded();
            };
            QVERIFY(run(QStringLiteral("chown"), {"4242:4343", tree + "/owned.txt"}));
            QVERIFY(QFile::link(outside.path(), tree + QStringLiteral("/out")));
            QVERIFY(QFile::link(QStringLiteral("../.."), tree + QStringLiteral("/up")));
            QVERIFY(run(QStringLiteral("mkfifo"), {tree + "/fifo"}));
            QVERIFY(run(QStringLiteral("mknod"), {tree + "/null", "c", "1", "3"}));
            // A node for the loop disk itself: made by the run, it would open the disk.
            QVERIFY(run(QStringLiteral("mknod"), {tree + "/disk", "b", QString::number(major(diskNode.st_rdev)),
                                                  QString::number(minor(diskNode.st_rdev))}));
            const QString out = scratch.filePath(QStringLiteral("hostile.") + maker);
            // Info-ZIP reads what a device node gives: those stay out of its archive.
            const QString command = maker == QLatin1String("tar")
                ? QStringLiteral("cd '%1' && tar -cf '%2' .").arg(tree, out)
                : QStringLiteral("cd '%1' && zip -q -y -r '%2' . -x disk null fifo || [ $? -eq 18 ]").arg(tree, out);
            QVERIFY(run(QStringLiteral("sh"), {"-c", command}));
            archive = readFile(out);
        } else {
            const QByteArray outsidePath = QFile::encodeName(outside.path());
            archive = makeTar(scratch.filePath(QStringLiteral("hostile")),
                              {{Entry::File, "fine.txt", "fine\n"},
                               {Entry::Directory, "sub", {}},
                               {Entry::File, "sub/inner.txt", "inner\n"},
                               {Entry::File, "owned.txt", "owned\n"},
                               {Entry::Symlink, "out", outsidePath},
                               {Entry::Symlink, "up", "../.."},
                               {Entry::Fifo, "fifo", {}},
                               {Entry::CharDevice, "null", {}, makedev(1, 3)},
                               {Entry::BlockDevice, "disk", {}, diskNode.st_rdev}},
                              maker == QLatin1String("libarchive zip"));
        }
        QVERIFY(!archive.isEmpty());

        const Outcome outcome = extractWhole(disk->device(), archive);
        QCOMPARE(outcome.taken, archive.size());
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        // A zip read as a stream keeps no file types: its links arrive as plain
        // files holding the name of their target.
        QStringList expected{"fine.txt", "lost+found/", "owned.txt", "sub/", "sub/inner.txt"};
        if (maker.contains(QLatin1String("zip")))
            expected << "out" << "up";
        expected.sort();
        QCOMPARE(treeOf(root), expected);
        for (const QString &path : expected) {
            struct stat entry {};
            QCOMPARE(::lstat(QFile::encodeName(root + QLatin1Char('/') + path).constData(), &entry), 0);
            QVERIFY2(S_ISREG(entry.st_mode) || S_ISDIR(entry.st_mode), qPrintable(path));
        }
        QCOMPARE(readFile(root + QStringLiteral("/sub/inner.txt")), QByteArray("inner\n"));
        struct stat owned {};
        QCOMPARE(::stat(QFile::encodeName(root + QStringLiteral("/owned.txt")).constData(), &owned), 0);
        QCOMPARE(owned.st_uid, ::geteuid());
        QCOMPARE(owned.st_gid, ::getegid());
        QCOMPARE(treeOf(outside.path()), QStringList{"victim.txt"});
        QCOMPARE(readFile(outside.filePath(QStringLiteral("victim.txt"))), QByteArray("victim\n"));
    }

    // A hard link is only made to a file of the same run, and never carries data
    // to its target: one to a file that was there before is refused.
    void hardLinksStayWithTheirOwnFiles()
    {
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        QVERIFY(writeFile(root + QStringLiteral("/keep.txt"), "there before\n"));
        QTemporaryDir scratch;
        Entry ontoOld{Entry::Hardlink, "onto-old.txt", "keep.txt"};
        ontoOld.linkData = "hijacked\n";
        Entry withData{Entry::Hardlink, "second-name.txt", "new.txt"};
        withData.linkData = "hijacked\n";
        const QByteArray archive = makeTar(scratch.filePath(QStringLiteral("links.tar")),
                                           {{Entry::File, "new.txt", "new\n"}, ontoOld, withData});
        const Outcome outcome = extractWhole(disk->device(), archive);
        QCOMPARE(outcome.taken, archive.size());
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(treeOf(root), QStringList({"keep.txt", "lost+found/", "new.txt", "second-name.txt"}));
        QCOMPARE(readFile(root + QStringLiteral("/keep.txt")), QByteArray("there before\n"));
        QCOMPARE(readFile(root + QStringLiteral("/new.txt")), QByteArray("new\n"));
        struct stat linked {};
        QCOMPARE(::stat(QFile::encodeName(root + QStringLiteral("/second-name.txt")).constData(), &linked), 0);
        QCOMPARE(linked.st_nlink, nlink_t(2));
    }

    void fullFileSystemFailsTheRun_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("zip") << "zip";
        QTest::newRow("tar.gz") << "tar.gz";
    }

    // A file larger than the free space (64 MiB of zeros, a few hundred KiB
    // packed) fails the run once with the writer's reason, and what it wrote
    // goes; what was there before stays.
    void fullFileSystemFailsTheRun()
    {
        QFETCH(QString, format);
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        QVERIFY(writeFile(root + QStringLiteral("/keep.txt"), "there before\n"));
        QTemporaryDir scratch;
        const QString tree = scratch.filePath(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/data")));
        QVERIFY(writeFile(tree + QStringLiteral("/first.txt"), "first\n"));
        QFile big(tree + QStringLiteral("/data/big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(64 * 1024 * 1024));
        big.close();
        const QString out = scratch.filePath(QStringLiteral("big.") + format);
        const QString command = format == QLatin1String("zip")
            ? QStringLiteral("cd '%1' && zip -q -r '%2' first.txt data").arg(tree, out)
            : QStringLiteral("tar -czf '%2' -C '%1' first.txt data").arg(tree, out);
        QVERIFY(runCommand(QStringLiteral("sh"), {"-c", command}).succeeded());
        const QByteArray archive = readFile(out);
        QVERIFY(archive.size() > 0 && archive.size() < 1024 * 1024);

        const Outcome outcome = extractWhole(disk->device(), archive);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList{"Error extracting archive: Write failed: No space left on device"});
        QCOMPARE(treeOf(root), QStringList({"keep.txt", "lost+found/"}));
        QCOMPARE(readFile(root + QStringLiteral("/keep.txt")), QByteArray("there before\n"));
    }

    // A file system that refuses every new file (here: mounted read-only) fails the
    // run instead of ending in a success with nothing written.
    void readOnlyFileSystemFailsTheRun()
    {
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        const CommandResult remount = runCommand(QStringLiteral("mount"), {"-o", "remount,ro", root});
        QVERIFY2(remount.succeeded(), qPrintable(remount.describe()));
        QTemporaryDir scratch;
        const QByteArray archive = makeTar(scratch.filePath(QStringLiteral("a.tar")), {{Entry::File, "a.txt", "a\n"}});

        const Outcome outcome = extractWhole(disk->device(), archive);
        QCOMPARE(outcome.taken, archive.size());
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        QVERIFY2(outcome.errors.first().startsWith(QStringLiteral("Error extracting archive: "))
                     && outcome.errors.first().endsWith(QStringLiteral(": Read-only file system")),
                 qPrintable(outcome.errors.first()));
        QCOMPARE(treeOf(root), QStringList{"lost+found/"});
    }

    void cachesTheDownload_data()
    {
        QTest::addColumn<bool>("hashMatches");
        QTest::newRow("matching download") << true;
        QTest::newRow("corrupt download") << false;
    }

    // The download is kept in the cache under the name it was given only when
    // it hashed as expected; otherwise its partial file goes.
    void cachesTheDownload()
    {
        QFETCH(bool, hashMatches);
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        QTemporaryDir cacheDir;
        const SourceTree source;
        const QByteArray archive = source.pack(QStringLiteral("zip"));
        const QByteArray hash = sha256Hex(archive);
        const QString cacheFile = cacheDir.filePath(QString::fromLatin1(hash) + QStringLiteral(".cache"));

        MultiFileWorker worker(disk->device(), hashMatches ? hash : sha256Hex("another archive"));
        worker.setCacheFile(cacheFile, archive.size());
        OutcomeRecorder recorder(worker);
        QList<QByteArray> cached;
        connect(&worker, &DownloadThread::cacheFileUpdated, &recorder,
                [&cached](const QByteArray &downloadHash) { cached << downloadHash; });
        QCOMPARE(worker.deliver(archive), archive.size());
        worker.endTransfer();

        const Outcome outcome = recorder.settled();
        QCOMPARE(outcome.successes, hashMatches ? 1 : 0);
        QCOMPARE(outcome.errors.size(), hashMatches ? 0 : 1);
        if (hashMatches) {
            QCOMPARE(cached, QList<QByteArray>{hash});
            QCOMPARE(readFile(cacheFile), archive);
        } else {
            QCOMPARE(cached, QList<QByteArray>());
            QCOMPARE(QDir(cacheDir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        }
    }

    void refusesTheMount_data()
    {
        QTest::addColumn<int>("mountedPartitions");
        QTest::newRow("not mounted") << 0;
        QTest::newRow("two mount points") << 2;
    }

    // Without exactly one mount point the run fails before it writes
    // anything, and the transfer is told to stop.
    void refusesTheMount()
    {
        QFETCH(int, mountedPartitions);
        if (const QString reason = PartitionedLoopDisk::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        PartitionedLoopDisk disk(QStringLiteral("multifile"));
        QVERIFY2(disk.create(mountedPartitions), qPrintable(disk.errorString()));
        for (int i = 1; i <= mountedPartitions; ++i)
            QVERIFY2(disk.mount(disk.partition(i), QString::number(i)), qPrintable(disk.errorString()));

        QTemporaryDir scratch;
        const QByteArray archive = makeTar(scratch.filePath(QStringLiteral("a.tar")), {{Entry::File, "a.txt", "a\n"}});
        MultiFileWorker worker(disk.device(), sha256Hex(archive));
        OutcomeRecorder recorder(worker);
        QCOMPARE(worker.deliver(archive.left(1024)), qsizetype(1024));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.outcome.errors.size(), 1, 20000);
        QCOMPARE(recorder.outcome.errors.first(), QStringLiteral("Operating system did not mount FAT32 partition"));
        QCOMPARE(worker.deliver(archive.mid(1024)), qsizetype(0));
        worker.endTransfer();

        const Outcome outcome = recorder.settled();
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        for (int i = 1; i <= mountedPartitions; ++i)
            QCOMPARE(treeOf(disk.mountPath(QString::number(i))), QStringList{"lost+found/"});
    }

    // An entry whose data the reader cannot give (here: encrypted) ends the
    // run with the reader's text instead of asking again for ever.
    void unreadableEntryFailsTheRun()
    {
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const QString root = disk->mountPath(QStringLiteral("m"));
        QTemporaryDir scratch;
        QVERIFY(writeFile(scratch.filePath(QStringLiteral("secret.txt")), "secret\n"));
        const QString zip = scratch.filePath(QStringLiteral("locked.zip"));
        QVERIFY(runCommand(QStringLiteral("sh"), {"-c", QStringLiteral("cd '%1' && zip -q -P pass '%2' secret.txt")
                                                            .arg(scratch.path(), zip)})
                    .succeeded());
        const QByteArray archive = readFile(zip);

        const Outcome outcome = extractWhole(disk->device(), archive);
        QCOMPARE(outcome.taken, archive.size());
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList{"Error extracting archive: Passphrase required for this entry"});
        QCOMPARE(treeOf(root), QStringList{"lost+found/"});
    }

    // A cancel ends the run without either report.
    void cancelEndsWithoutAReport()
    {
        const auto disk = mountedDisk(QStringLiteral("multifile"));
        QVERIFY(disk);
        const SourceTree source;
        const QByteArray archive = source.pack(QStringLiteral("tar"));
        MultiFileWorker worker(disk->device(), sha256Hex(archive));
        OutcomeRecorder recorder(worker);
        QCOMPARE(worker.deliver(archive.left(archive.size() / 2)), archive.size() / 2);
        worker.cancelDownload();
        QCOMPARE(worker.deliver(archive.mid(archive.size() / 2)), qsizetype(0));
        worker.endTransfer();

        const Outcome outcome = recorder.settled();
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList());
    }
};

QTEST_GUILESS_MAIN(TestMultiFileExtraction)
#include "test_multifileextraction.moc"
