// The cache writer on its own, against real directories: a temporary one, a
// tiny tmpfs that fills up, unwritable ones, and an ext4 disk whose writes are
// held to play a cache disk that stops answering.
#include "asynccachewriter.h"

#include "byte_pattern.h"
#include "scratch_mount.h"
#include "stallable_disk.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;
const QString Sha = QStringLiteral("3b7c1f0e9a2d4c6b8e0f1a3c5d7e9f1b2c4d6e8f0a1b3c5d7e9f0a2b4c6d8e0f");
const QString OtherSha = QStringLiteral("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");
const char *const ChildModeArgument = "--write-until-killed";

// The first number bounds the queued chunks, the second the queued bytes. In 64 KiB pieces the
// chunk count is reached first: 32 of them are only 2 MiB.
const SystemMemoryManager::CacheQueueLimits RoomyLimits{32, 64 * MiB};

// The name does not depend on the bytes a test writes, so tests check the content and the reported
// hash separately.
QString cachePathIn(const QString &dir, const QString &sha = Sha)
{
    return dir + QLatin1Char('/') + sha + QStringLiteral(".cache");
}

// Hidden files are listed too, so a staging file cannot escape the checks by a leading dot. A
// directory that does not exist gives an empty list, which the missing-directory row relies on.
QStringList stagingFilesIn(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.cache.part-*")}, QDir::Files | QDir::Hidden);
}

// The orchestrator's look-up: a file of the cache name whose size is the download size.
bool isCacheHit(const QString &path, qint64 downloadSize)
{
    // Only existence and size count here, not content. A half-written file that already has its
    // full length would therefore pass, which is why such a file must not carry the cache name.
    const QFileInfo info(path);
    return info.exists() && info.size() == downloadSize;
}

// A file that cannot be opened reads as empty, so a comparison with non-empty expected bytes fails
// instead of passing unnoticed.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Hands `data` to the writer in pieces of `chunkSize`; false when one was refused.
bool writeAll(AsyncCacheWriter &writer, const QByteArray &data, qsizetype chunkSize)
{
    // The last piece may be short: 3 MiB + 123 bytes in 64 KiB pieces makes 48 full ones and one
    // of 123 bytes. Empty data makes no write at all and counts as success. `chunkSize` must be
    // above zero or the loop would not advance.
    for (qsizetype at = 0; at < data.size(); at += chunkSize) {
        const qsizetype n = std::min(chunkSize, data.size() - at);
        if (!writer.write(data.constData() + at, static_cast<size_t>(n)))
            return false;
    }
    return true;
}

// The effective user counts, since that is what decides whether a mount is allowed.
bool isRoot()
{
    return ::geteuid() == 0;
}

// The child of killedWriterLeavesNoHit: fills a cache file to half its size,
// says so, and goes on writing slowly until it is killed.
int writeUntilKilled(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Needs the mode flag, the path and the size. The parent does not read the exit codes 2 and 3;
    // it notices an early exit because the process stops running without having said "ready".
    if (argc < 4)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[2]);
    const qint64 size = QByteArray(argv[3]).toLongLong();
    AsyncCacheWriter writer(RoomyLimits);
    if (!writer.open(path, size))
        return 3;
    const QByteArray chunk = patternBytes(64 * KiB, 7);
    qint64 queued = 0;
    // For the 8 MiB the parent passes, this hands over 64 chunks, or 4 MiB. That is twice the 32
    // chunks the queue holds, so the writing thread has to take chunks off while the loop runs.
    while (queued < size / 2) {
        writer.write(chunk.constData(), static_cast<size_t>(chunk.size()));
        queued += chunk.size();
    }
    std::fputs("ready\n", stdout);
    // Standard output is a pipe here and therefore fully buffered. Without the flush the parent
    // would not see the line and would wait until its time runs out.
    std::fflush(stdout);
    for (;;) {
        QThread::msleep(10);
        // The strict comparison keeps the total below the announced size: with 8 MiB it stops at
        // 127 of 128 chunks. After that the loop only sleeps, so the file stays incomplete however
        // late the kill comes.
        if (queued + chunk.size() < size) {
            writer.write(chunk.constData(), static_cast<size_t>(chunk.size()));
            queued += chunk.size();
        }
    }
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name and a `_data` suffix, or just
// once where there is none. The slots share no members; each builds its own directory or disk and
// its own writer, so they do not depend on their order.
class TestAsyncCacheWriter : public QObject
{
    Q_OBJECT

private slots:
    void finishPublishesTheDownload_data();
    void finishPublishesTheDownload();
    void incompleteDownloadIsNotPublished_data();
    void incompleteDownloadIsNotPublished();
    void cancelRemovesOnlyTheUnfinishedFile_data();
    void cancelRemovesOnlyTheUnfinishedFile();
    void killedWriterLeavesNoHit();
    void fullDiskTurnsCachingOff_data();
    void fullDiskTurnsCachingOff();
    void unwritableDirectoryTurnsCachingOff_data();
    void unwritableDirectoryTurnsCachingOff();
    void backPressureGivesUpAfterHalfASecond();
    void loweredQueueBoundHoldsOnAStalledDisk();
    void smallChunksBehindASlowDiskKeepTheirOrder();
    void finishOnAStalledDiskIsBounded();
    void stuckWriterDoesNotHoldUpItsOwner_data();
    void stuckWriterDoesNotHoldUpItsOwner();
    void removeCacheFileRemovesOnlyCacheFiles_data();
    void removeCacheFileRemovesOnlyCacheFiles();
};

void TestAsyncCacheWriter::finishPublishesTheDownload_data()
{
    // The row decides how the bytes are cut and how tight the byte limit is; the chunk limit stays
    // at 32 throughout. In the last row 6 MiB + 5 bytes arrive as two chunks of 2.5 MiB and one of
    // 1 MiB + 5 bytes.
    QTest::addColumn<qint64>("downloadSize");
    QTest::addColumn<qint64>("chunkSize");
    QTest::addColumn<bool>("sizeAnnounced");
    QTest::addColumn<qint64>("queueBytes");

    QTest::newRow("announced size, many chunks") << 3 * MiB + 123 << 64 * KiB << true << 64 * MiB;
    QTest::newRow("unknown size") << MiB + 7 << 16 * KiB << false << 64 * MiB;
    // Taken although it is above the byte limit: the queue was empty.
    QTest::newRow("one chunk above the byte limit") << 3 * MiB << 3 * MiB << true << MiB;
    // Each chunk takes several system calls.
    QTest::newRow("chunks of several write pieces") << 6 * MiB + 5 << 5 * MiB / 2 << true << 64 * MiB;
}

void TestAsyncCacheWriter::finishPublishesTheDownload()
{
    QFETCH(qint64, downloadSize);
    QFETCH(qint64, chunkSize);
    QFETCH(bool, sizeAnnounced);
    QFETCH(qint64, queueBytes);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = cachePathIn(dir.path());
    const QByteArray download = patternBytes(downloadSize, 11);

    AsyncCacheWriter writer({32, queueBytes});
    // The spy is attached before `open()`, so a signal sent at any point of the writer's life is
    // counted.
    QSignalSpy finished(&writer, &AsyncCacheWriter::finished);
    // A size of 0 tells the writer that the length is not known in advance.
    QVERIFY(writer.open(path, sizeAnnounced ? downloadSize : 0));
    // Until finish() nothing carries the cache name.
    QVERIFY(!QFile::exists(path));
    QVERIFY(writeAll(writer, download, chunkSize));
    QVERIFY(writer.finish());

    QCOMPARE(contentOf(path), download);
    QCOMPARE(writer.hash(), sha256Hex(download));
    // No event loop runs between `finish()` and this check, so the signal must already have been
    // sent when `finish()` returns.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toByteArray(), sha256Hex(download));
    QVERIFY(stagingFilesIn(dir.path()).isEmpty());
    QVERIFY(!writer.isActive());
    // A successful `finish()` also means the writing thread has ended, not just that the file has
    // its name.
    QVERIFY(!writer.isRunning());
}

void TestAsyncCacheWriter::incompleteDownloadIsNotPublished_data()
{
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("delivered");

    // A preallocated file of the announced size would pass the size check with a
    // zero tail.
    QTest::newRow("shorter than announced") << 2 * MiB << MiB;
    // One byte too many: 32 full pieces of 64 KiB and a 33rd of a single byte.
    QTest::newRow("longer than announced") << 2 * MiB << 2 * MiB + 1;
}

void TestAsyncCacheWriter::incompleteDownloadIsNotPublished()
{
    QFETCH(qint64, announced);
    QFETCH(qint64, delivered);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = cachePathIn(dir.path());
    AsyncCacheWriter writer(RoomyLimits);
    QSignalSpy finished(&writer, &AsyncCacheWriter::finished);
    QVERIFY(writer.open(path, announced));
    // The writes themselves must all be accepted, even the byte beyond the announced size. The
    // mismatch is only reported by `finish()`.
    QVERIFY(writeAll(writer, patternBytes(delivered, 3), 64 * KiB));

    QVERIFY(!writer.finish());
    QVERIFY(!QFile::exists(path));
    QVERIFY(stagingFilesIn(dir.path()).isEmpty());
    // A listener waiting for the hash must not hear of a download that was not published.
    QCOMPARE(finished.count(), 0);
}

void TestAsyncCacheWriter::cancelRemovesOnlyTheUnfinishedFile_data()
{
    // The enum is repeated in the test slot because the row carries the value as a plain int. Both
    // lists must keep the same order.
    enum End { Cancel, Destroy, FinishThenCancel };
    QTest::addColumn<int>("end");
    QTest::addColumn<qint64>("bytesBeforeEnd");
    QTest::addColumn<bool>("previousFileThere");
    QTest::addColumn<bool>("fileKept");

    QTest::newRow("cancelled during the download") << int(Cancel) << 3 * MiB << false << false;
    QTest::newRow("cancelled before any byte") << int(Cancel) << qint64(0) << false << false;
    QTest::newRow("destroyed during the download") << int(Destroy) << MiB << false << false;
    // These 4 MiB must equal the size the test announces to `open()`; with fewer bytes `finish()`
    // would refuse and the row would fail.
    QTest::newRow("cancelled after finish") << int(FinishThenCancel) << 4 * MiB << false << true;
    // The old file is neither truncated at open nor removed by the cancel.
    QTest::newRow("a cache file already there") << int(Cancel) << MiB << true << true;
}

void TestAsyncCacheWriter::cancelRemovesOnlyTheUnfinishedFile()
{
    enum End { Cancel, Destroy, FinishThenCancel };
    QFETCH(int, end);
    QFETCH(qint64, bytesBeforeEnd);
    QFETCH(bool, previousFileThere);
    QFETCH(bool, fileKept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = cachePathIn(dir.path());
    // It has the same length as the announced download but another pattern seed than the new
    // bytes, so a file that was overwritten in place would show in the content and not in the
    // size.
    const QByteArray previous = patternBytes(4 * MiB, 99);
    if (previousFileThere) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(previous), previous.size());
    }
    const QByteArray download = patternBytes(bytesBeforeEnd, 5);

    auto writer = std::make_unique<AsyncCacheWriter>(RoomyLimits);
    QVERIFY(writer->open(path, 4 * MiB));
    QVERIFY(writeAll(*writer, download, 256 * KiB));
    switch (end) {
    case Cancel:
        writer->cancel();
        break;
    case Destroy:
        // Destroying the writer without `cancel()` or `finish()` has to clean up just as
        // `cancel()` does.
        writer.reset();
        break;
    case FinishThenCancel:
        QVERIFY(writer->finish());
        writer->cancel();
        break;
    }

    // This is checked at once, without retrying: on a disk that answers, the staging file must be
    // gone when the cancel or the destructor returns.
    QVERIFY(stagingFilesIn(dir.path()).isEmpty());
    QCOMPARE(QFile::exists(path), fileKept);
    if (fileKept)
        QCOMPARE(contentOf(path), previousFileThere ? previous : download);
    // The pointer is null in the destroyed row, so there is no thread state left to ask for.
    if (writer)
        QVERIFY(!writer->isRunning());
}

void TestAsyncCacheWriter::killedWriterLeavesNoHit()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = cachePathIn(dir.path());
    const qint64 size = 8 * MiB;

    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardErrorFile(QProcess::nullDevice());
    // The child is this same test program; the flag makes `main()` run `writeUntilKilled()`
    // instead of the tests.
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(ChildModeArgument), path, QString::number(size)});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    // The output is collected because the line may arrive in parts. The loop also ends when the
    // child exits early or after two minutes, and the check below then fails with a message.
    while (!said.contains("ready\n") && child.state() == QProcess::Running && waited.elapsed() < 120000) {
        child.waitForReadyRead(100);
        said += child.readAllStandardOutput();
    }
    QVERIFY2(said.contains("ready\n"), "the child did not start writing");
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    // SIGKILL lets neither a destructor nor a cancel run, so what is on the disk now is what a
    // crash would leave.
    QVERIFY(child.waitForFinished(60000));

    // Half written, with its space reserved: under the cache name this would be a hit.
    QVERIFY(!QFile::exists(path));
    QVERIFY(!isCacheHit(path, size));
    const QStringList leftOver = stagingFilesIn(dir.path());
    QCOMPARE(leftOver.size(), 1);

    // The next writer in the directory clears what the killed one left...
    AsyncCacheWriter other(RoomyLimits);
    // The new writer uses another cache name on purpose: the clean-up covers the whole directory,
    // not only leftovers of the name being opened.
    QVERIFY(other.open(cachePathIn(dir.path(), OtherSha), MiB));
    QStringList staging = stagingFilesIn(dir.path());
    QCOMPARE(staging.size(), 1);
    QVERIFY(!staging.contains(leftOver.first()));
    QVERIFY(staging.first().startsWith(OtherSha));

    // ...but not the file of a writer that is still at work.
    AsyncCacheWriter same(RoomyLimits);
    // This one takes the killed writer's cache name while `other` is still open, so two live
    // staging files must exist side by side.
    QVERIFY(same.open(path, MiB));
    staging = stagingFilesIn(dir.path());
    QCOMPARE(staging.size(), 2);
    const QByteArray bytes = patternBytes(MiB, 8);
    QVERIFY(writeAll(other, bytes, 64 * KiB));
    // `other` can still publish, which shows that opening `same` did not take its staging file
    // away.
    QVERIFY(other.finish());
    QCOMPARE(contentOf(cachePathIn(dir.path(), OtherSha)), bytes);

    same.cancel();
    QVERIFY(stagingFilesIn(dir.path()).isEmpty());
}

void TestAsyncCacheWriter::fullDiskTurnsCachingOff_data()
{
    // Announcing 4 MiB already fails in `open()`, since the space is reserved there. Announcing
    // 256 KiB fits, and only the 2 MiB that really arrive overflow the file system.
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<bool>("opens");

    // On a 1 MiB file system.
    QTest::newRow("the space cannot be reserved") << 4 * MiB << qint64(0) << false;
    QTest::newRow("a write runs out of space") << 256 * KiB << 2 * MiB << true;
}

void TestAsyncCacheWriter::fullDiskTurnsCachingOff()
{
    QFETCH(qint64, announced);
    QFETCH(qint64, delivered);
    QFETCH(bool, opens);

    // The skip comes before the mount and ends only the current row.
    if (!isRoot())
        QSKIP("mounting a tmpfs needs root");
    ScratchMount small(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=1m"));
    QVERIFY2(small.isValid(), qPrintable(small.error()));
    const QString path = cachePathIn(small.mountPoint());

    AsyncCacheWriter writer(RoomyLimits);
    QSignalSpy errors(&writer, &AsyncCacheWriter::error);
    QCOMPARE(writer.open(path, announced), opens);
    if (opens) {
        // The result is ignored because it depends on timing. The 2 MiB are exactly 32 chunks, so
        // all may be queued before the thread meets the full disk, or a later one may be refused.
        writeAll(writer, patternBytes(delivered, 2), 64 * KiB);
        // The failure happens on the writing thread, so the state and the signal are each waited
        // for.
        QTRY_VERIFY(writer.isDisabled());
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Cache write error: No space left on device"));
        QVERIFY(!writer.write("x", 1));
        // The writing thread removes its partial file itself.
        QTRY_VERIFY(stagingFilesIn(small.mountPoint()).isEmpty());
        QVERIFY(!writer.finish());
        writer.cancel();
    }
    // This holds for the refused `open()` too, where neither `finish()` nor `cancel()` was called:
    // a failed open must leave no thread behind.
    QVERIFY(!writer.isRunning());
    QVERIFY(!QFile::exists(path));
    QVERIFY(stagingFilesIn(small.mountPoint()).isEmpty());
}

void TestAsyncCacheWriter::unwritableDirectoryTurnsCachingOff_data()
{
    enum Place { NoWritePermission, ReadOnlyMount, FileInThePath, MissingDirectory };
    QTest::addColumn<int>("place");

    QTest::newRow("directory without write permission") << int(NoWritePermission);
    QTest::newRow("read-only mount") << int(ReadOnlyMount);
    QTest::newRow("a file where a directory should be") << int(FileInThePath);
    QTest::newRow("missing directory") << int(MissingDirectory);
}

void TestAsyncCacheWriter::unwritableDirectoryTurnsCachingOff()
{
    enum Place { NoWritePermission, ReadOnlyMount, FileInThePath, MissingDirectory };
    QFETCH(int, place);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Declared outside the switch so that the mount lasts for the whole slot. The writer is
    // declared later and is therefore destroyed before it.
    std::unique_ptr<ScratchMount> readOnly;
    QString cacheDir;
    switch (place) {
    case NoWritePermission:
        cacheDir = dir.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(cacheDir));
        QVERIFY(::chmod(QFile::encodeName(cacheDir).constData(), 0555) == 0);
        // Asked after the chmod, because a process with root's rights can write in spite of mode
        // 0555 and the row would then prove nothing.
        if (::access(QFile::encodeName(cacheDir).constData(), W_OK) == 0)
            QSKIP("this process may write to any directory (root)");
        break;
    case ReadOnlyMount:
        if (!isRoot())
            QSKIP("mounting a tmpfs needs root");
        readOnly = std::make_unique<ScratchMount>(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"),
                                                  QStringLiteral("size=1m,ro"));
        QVERIFY2(readOnly->isValid(), qPrintable(readOnly->error()));
        cacheDir = readOnly->mountPoint();
        break;
    // The file closes at the end of this block but stays in place, so the cache directory's path
    // runs through a regular file and cannot be created.
    case FileInThePath: {
        QFile blocker(dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        cacheDir = blocker.fileName() + QStringLiteral("/TavixObrel");
        break;
    }
    case MissingDirectory:
        // Neither of the two path parts exists, and `open()` is expected to refuse.
        cacheDir = dir.filePath(QStringLiteral("missing/TavixObrel"));
        break;
    }

    AsyncCacheWriter writer(RoomyLimits);
    QVERIFY(!writer.open(cachePathIn(cacheDir), MiB));
    // After a refused open each later call must simply fail. The caller can go on with its
    // download without tracking whether caching ever began.
    QVERIFY(!writer.isActive());
    QVERIFY(!writer.isRunning());
    QVERIFY(!writer.write("x", 1));
    QVERIFY(!writer.finish());
    QVERIFY(stagingFilesIn(cacheDir).isEmpty());
    ::chmod(QFile::encodeName(cacheDir).constData(), 0755);
}

void TestAsyncCacheWriter::backPressureGivesUpAfterHalfASecond()
{
    if (const QString reason = StallableDisk::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    StallableDisk disk;
    QVERIFY2(disk.isValid(), qPrintable(disk.error()));

    const QByteArray chunk = patternBytes(64 * KiB, 4);
    // Eight chunks of 64 KiB are just 512 KiB, so here it is the chunk count that fills up and not
    // the byte limit.
    AsyncCacheWriter writer({8, 64 * MiB});
    QVERIFY(writer.open(cachePathIn(disk.mountPoint()), 0));
    // Frozen only after `open()`, which has to create its file on this disk and would hang
    // otherwise.
    QVERIFY2(disk.freeze(), qPrintable(disk.error()));

    // The thread takes the first chunk and hangs in its write; eight more fill the queue.
    QVERIFY(writer.write(chunk.constData(), chunk.size()));
    // An empty queue shows that the thread has taken the first chunk. Without this wait that chunk
    // could still hold one of the eight places, and the loop below would be refused too early.
    QTRY_COMPARE(writer.queuedChunkCount(), 0);
    for (int i = 0; i < 8; ++i)
        QVERIFY(writer.write(chunk.constData(), chunk.size()));

    QElapsedTimer timer;
    timer.start();
    QVERIFY(!writer.write(chunk.constData(), chunk.size()));
    const qint64 firstRefusalMs = timer.elapsed();
    // The lower bound leaves 50 ms for timer inaccuracy, the upper one leaves room for a busy
    // machine.
    QVERIFY2(firstRefusalMs >= 450 && firstRefusalMs < 3000, qPrintable(QString::number(firstRefusalMs)));
    QVERIFY(writer.isDisabled());

    // Once disabled the writer refuses without waiting out the half second again.
    timer.restart();
    QVERIFY(!writer.write(chunk.constData(), chunk.size()));
    QVERIFY2(timer.elapsed() < 450, qPrintable(QString::number(timer.elapsed())));

    // The disk must answer again before the cancel, so that the thread can leave its write and the
    // checks below hold at once.
    disk.thaw();
    writer.cancel();
    QVERIFY(!writer.isRunning());
    QVERIFY(stagingFilesIn(disk.mountPoint()).isEmpty());
}

// A bound lowered for the rest of a download holds, and a later call cannot
// raise it again: the memory it frees has been given to someone else.
void TestAsyncCacheWriter::loweredQueueBoundHoldsOnAStalledDisk()
{
    if (const QString reason = StallableDisk::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    StallableDisk disk;
    QVERIFY2(disk.isValid(), qPrintable(disk.error()));

    const QByteArray chunk = patternBytes(256 * KiB, 6);
    AsyncCacheWriter writer(RoomyLimits);
    QVERIFY(writer.open(cachePathIn(disk.mountPoint()), 0));
    // Lowers the byte limit from 64 MiB to 1 MiB; the following request for 32 MiB must change
    // nothing.
    writer.limitQueuedBytes(MiB);
    writer.limitQueuedBytes(32 * MiB);
    QCOMPARE(writer.queuedBytesLimit(), MiB);
    QVERIFY2(disk.freeze(), qPrintable(disk.error()));

    // The thread hangs in its write of the first chunk; four more make the mebibyte.
    QVERIFY(writer.write(chunk.constData(), chunk.size()));
    QTRY_COMPARE(writer.queuedChunkCount(), 0);
    for (int i = 0; i < 4; ++i)
        QVERIFY(writer.write(chunk.constData(), chunk.size()));
    // Four chunks of 256 KiB fill the 1 MiB exactly, and a fifth would make 1.25 MiB. With only
    // four of 32 places taken, the refusal can come from nothing but the byte limit.
    QVERIFY(!writer.write(chunk.constData(), chunk.size()));
    QVERIFY(writer.isDisabled());
    // Turning caching off does not empty the queue by itself; the four chunks wait there until the
    // writer is cancelled.
    QCOMPARE(writer.queuedChunkCount(), 4);

    disk.thaw();
    writer.cancel();
    QVERIFY(!writer.isRunning());
    QVERIFY(stagingFilesIn(disk.mountPoint()).isEmpty());
}

// Chunks of a network's size that pile up behind a slow disk are taken all at
// once, and written and hashed in the order they came.
void TestAsyncCacheWriter::smallChunksBehindASlowDiskKeepTheirOrder()
{
    if (const QString reason = StallableDisk::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    StallableDisk disk;
    QVERIFY2(disk.isValid(), qPrintable(disk.error()));

    // The odd 3 bytes make a chunk 16387 bytes long, so chunk borders do not fall on page borders.
    // A piece lost, doubled or swapped at a border would change both content and hash.
    const qint64 chunkSize = 16 * KiB + 3;
    const QByteArray download = patternBytes(200 * chunkSize, 9);
    const QString path = cachePathIn(disk.mountPoint());
    // The 256 places hold the 199 waiting chunks, so no write is refused while the disk is frozen.
    AsyncCacheWriter writer({256, 64 * MiB});
    QVERIFY(writer.open(path, download.size()));
    QVERIFY2(disk.freeze(), qPrintable(disk.error()));
    QVERIFY(writer.write(download.constData(), chunkSize));
    QTRY_COMPARE(writer.queuedChunkCount(), 0);
    for (qint64 at = chunkSize; at < download.size(); at += chunkSize)
        QVERIFY(writer.write(download.constData() + at, static_cast<size_t>(chunkSize)));
    // All chunks but the first are still queued, so after the thaw the thread finds the whole
    // backlog waiting.
    QCOMPARE(writer.queuedChunkCount(), 199);

    disk.thaw();
    QVERIFY(writer.finish());
    QCOMPARE(contentOf(path), download);
    QCOMPARE(writer.hash(), sha256Hex(download));
}

void TestAsyncCacheWriter::finishOnAStalledDiskIsBounded()
{
    if (const QString reason = StallableDisk::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    StallableDisk disk;
    QVERIFY2(disk.isValid(), qPrintable(disk.error()));
    const QString path = cachePathIn(disk.mountPoint());
    const QByteArray download = patternBytes(2 * MiB, 6);

    AsyncCacheWriter writer(RoomyLimits);
    // Short waits keep the test quick; they are set before `open()` starts any work.
    writer.setWaitLimits({300ms, 2000ms, 8000ms});
    QSignalSpy finished(&writer, &AsyncCacheWriter::finished);
    QVERIFY(writer.open(path, download.size()));
    // The first half is handed over while the disk still answers, the second after the freeze. All
    // bytes are delivered, so the refusal of `finish()` below comes from the stall and not from a
    // short download.
    QVERIFY(writer.write(download.constData(), MiB));
    QVERIFY2(disk.freeze(), qPrintable(disk.error()));
    QVERIFY(writer.write(download.constData() + MiB, MiB));

    QElapsedTimer timer;
    timer.start();
    QVERIFY(!writer.finish());
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!writer.isActive());
    QVERIFY(!writer.write("x", 1));
    // The later close step does not wait for the stuck thread again.
    timer.restart();
    writer.cancel();
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));

    disk.thaw();
    // Nobody stops the thread any more; once the disk answers it must end by itself.
    QTRY_VERIFY(!writer.isRunning());
    QVERIFY(!QFile::exists(path));
    QVERIFY(stagingFilesIn(disk.mountPoint()).isEmpty());
    // The owner has been told that `finish()` failed, so work completed late must neither publish
    // the file nor announce a hash.
    QCOMPARE(finished.count(), 0);
}

void TestAsyncCacheWriter::stuckWriterDoesNotHoldUpItsOwner_data()
{
    QTest::addColumn<bool>("dispose");

    QTest::newRow("cancel") << false;
    QTest::newRow("dispose") << true;
}

void TestAsyncCacheWriter::stuckWriterDoesNotHoldUpItsOwner()
{
    QFETCH(bool, dispose);

    if (const QString reason = StallableDisk::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    StallableDisk disk;
    QVERIFY2(disk.isValid(), qPrintable(disk.error()));

    auto writer = std::make_unique<AsyncCacheWriter>(RoomyLimits);
    writer->setWaitLimits({300ms, 100ms, 200ms});
    // Watches the object itself, since `writer` is empty once `dispose()` has taken it over. The
    // pointer turns null when the object is destroyed.
    QPointer<AsyncCacheWriter> watched = writer.get();
    QVERIFY(writer->open(cachePathIn(disk.mountPoint()), MiB));
    QVERIFY2(disk.freeze(), qPrintable(disk.error()));
    QVERIFY(writer->write("stuck", 5));
    // The thread must have taken the chunk and be stuck in its write, or the calls below would not
    // meet a stuck thread.
    QTRY_COMPARE(writer->queuedChunkCount(), 0);

    QElapsedTimer timer;
    timer.start();
    if (dispose)
        AsyncCacheWriter::dispose(std::move(writer));
    else
        writer->cancel();
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    // The thread is still using the object, so even `dispose()` must not have destroyed it yet.
    QVERIFY(watched);
    // The stuck thread still holds the file; it goes once the disk answers.
    QCOMPARE(stagingFilesIn(disk.mountPoint()).size(), 1);

    disk.thaw();
    QTRY_VERIFY(stagingFilesIn(disk.mountPoint()).isEmpty());
    // A disposed writer has to destroy itself once its thread is free. A cancelled one still
    // belongs to the test, so only its thread has to end.
    if (dispose)
        QTRY_VERIFY(watched.isNull());
    else
        QTRY_VERIFY(!writer->isRunning());
}

void TestAsyncCacheWriter::removeCacheFileRemovesOnlyCacheFiles_data()
{
    // The three rows with the cache name differ only in what lies at the path: a file, a directory
    // or nothing. Only the first may be removed.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDirectory");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("removed");

    QTest::newRow("a cache file") << Sha + QStringLiteral(".cache") << false << true << true;
    QTest::newRow("an image of the user") << QStringLiteral("robot.img") << false << true << false;
    QTest::newRow("a directory named like a cache file") << Sha + QStringLiteral(".cache") << true << true << false;
    QTest::newRow("no file") << Sha + QStringLiteral(".cache") << false << false << false;
}

void TestAsyncCacheWriter::removeCacheFileRemovesOnlyCacheFiles()
{
    QFETCH(QString, name);
    QFETCH(bool, isDirectory);
    QFETCH(bool, exists);
    QFETCH(bool, removed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    if (exists && isDirectory) {
        QVERIFY(QDir().mkdir(path));
    } else if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("bytes");
    }

    // The result says whether a file was really removed, so a path with nothing there gives false
    // as well.
    QCOMPARE(AsyncCacheWriter::removeCacheFile(path), removed);
    // Whatever was refused must still be there: the image and the directory remain, while the
    // cache file is gone and the absent one stays absent.
    QCOMPARE(QFileInfo::exists(path), exists && !removed);
}

int main(int argc, char **argv)
{
    // Decided before Qt Test sees the arguments, as it would reject the unknown flag. It also
    // comes before the application object, because the child creates its own and a process may
    // have only one.
    if (argc >= 2 && qstrcmp(argv[1], ChildModeArgument) == 0)
        return writeUntilKilled(argc, argv);
    QCoreApplication app(argc, argv);
    TestAsyncCacheWriter test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_asynccachewriter.moc"
