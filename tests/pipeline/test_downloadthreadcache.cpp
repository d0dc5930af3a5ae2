// The worker's cache hooks, called directly from a small subclass: set-up, the
// copy of received chunks, the two ends at completion, the close step and the
// destructor, against real directories.
#include "asynccachewriter.h"
#include "downloadthread.h"

#include "byte_pattern.h"
#include "scratch_mount.h"
#include "stallable_disk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;
const QByteArray ImageHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A worker whose thread does nothing: the test drives the hooks itself.
class CacheHookWorker : public DownloadThread
{
public:
    explicit CacheHookWorker(const QByteArray &expectedHash)
        : DownloadThread("https://images.invalid/robot.img.xz", "/dev/tavix-test-no-device", expectedHash)
    {
    }

    using DownloadThread::_cancelCacheFile;
    using DownloadThread::_closeFiles;
    using DownloadThread::_finishCacheFile;

    void writeCache(const QByteArray &bytes, qsizetype chunkSize = 64 * KiB)
    {
        for (qsizetype at = 0; at < bytes.size(); at += chunkSize)
            _writeCache(bytes.constData() + at, static_cast<size_t>(std::min(chunkSize, bytes.size() - at)));
    }
    bool cachingEnabled() const { return _cachingEnabled.load(); }
    AsyncCacheWriter *cacheWriter() const { return _cacheWriter.get(); }

protected:
    void run() override {}
};

// What a worker said about its cache file and its end, in order.
class Reports
{
public:
    explicit Reports(DownloadThread &worker)
    {
        QObject::connect(&worker, &DownloadThread::cacheFileHashUpdated, &worker,
                         [this](const QByteArray &cacheHash, const QByteArray &imageHash) {
                             lines << QStringLiteral("cacheFileHashUpdated %1 %2").arg(cacheHash, imageHash);
                         });
        QObject::connect(&worker, &DownloadThread::cacheFileUpdated, &worker, [this](const QByteArray &imageHash) {
            lines << QStringLiteral("cacheFileUpdated %1").arg(imageHash);
        });
        QObject::connect(&worker, &DownloadThread::error, &worker,
                         [this](const QString &message) { lines << QStringLiteral("error ") + message; });
        QObject::connect(&worker, &DownloadThread::success, &worker, [this] { lines << QStringLiteral("success"); });
    }
    QStringList lines;
};

QString cachePathIn(const QString &dir, const QByteArray &sha = ImageHash)
{
    return dir + QLatin1Char('/') + QString::fromLatin1(sha) + QStringLiteral(".cache");
}

QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden);
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestDownloadThreadCache : public QObject
{
    Q_OBJECT

private slots:
    void finishedDownloadBecomesTheCacheFile_data();
    void finishedDownloadBecomesTheCacheFile();
    void unfinishedDownloadLeavesNoCacheFile_data();
    void unfinishedDownloadLeavesNoCacheFile();
    void cacheFailuresTurnCachingOffQuietly_data();
    void cacheFailuresTurnCachingOffQuietly();
    void stalledCacheDiskHoldsUpNoStepOfTheWrite();
};

void TestDownloadThreadCache::finishedDownloadBecomesTheCacheFile_data()
{
    QTest::addColumn<QByteArray>("expectedHash");

    QTest::newRow("lower-case expected hash") << ImageHash;
    // The completion step accepts either case; the cache must not be lost for it.
    QTest::newRow("upper-case expected hash") << ImageHash.toUpper();
}

void TestDownloadThreadCache::finishedDownloadBecomesTheCacheFile()
{
    QFETCH(QByteArray, expectedHash);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = cachePathIn(dir.path(), expectedHash);
    const QByteArray download = patternBytes(3 * MiB + 17, 21);

    CacheHookWorker worker(expectedHash);
    Reports reports(worker);
    worker.setCacheFile(path, download.size());
    QVERIFY(worker.cachingEnabled());
    worker.writeCache(download);
    worker._finishCacheFile(ImageHash);

    const QByteArray cacheHash = QCryptographicHash::hash(download, QCryptographicHash::Sha256).toHex();
    QCOMPARE(reports.lines, QStringList({QStringLiteral("cacheFileHashUpdated %1 %2").arg(cacheHash, ImageHash),
                                         QStringLiteral("cacheFileUpdated %1").arg(ImageHash)}));
    // The close step and the destructor leave a finished file alone.
    worker._closeFiles();
    QCOMPARE(contentOf(path), download);
    QCOMPARE(filesIn(dir.path()), QStringList{QFileInfo(path).fileName()});
}

void TestDownloadThreadCache::unfinishedDownloadLeavesNoCacheFile_data()
{
    enum End { HashMismatch, NoExpectedHash, OtherImageHash, CancelledDownload, WorkerDestroyed };
    QTest::addColumn<int>("end");
    QTest::addColumn<QByteArray>("expectedHash");

    QTest::newRow("hash mismatch") << int(HashMismatch) << ImageHash;
    QTest::newRow("no expected hash") << int(NoExpectedHash) << QByteArray();
    QTest::newRow("finish asked for another image hash") << int(OtherImageHash) << ImageHash;
    QTest::newRow("cancelled download") << int(CancelledDownload) << ImageHash;
    QTest::newRow("worker destroyed") << int(WorkerDestroyed) << ImageHash;
}

void TestDownloadThreadCache::unfinishedDownloadLeavesNoCacheFile()
{
    enum End { HashMismatch, NoExpectedHash, OtherImageHash, CancelledDownload, WorkerDestroyed };
    QFETCH(int, end);
    QFETCH(QByteArray, expectedHash);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray download = patternBytes(2 * MiB, 22);

    auto worker = std::make_unique<CacheHookWorker>(expectedHash);
    Reports reports(*worker);
    worker->setCacheFile(cachePathIn(dir.path()), download.size());
    worker->writeCache(download);
    switch (end) {
    case HashMismatch:
        worker->_cancelCacheFile();
        break;
    case NoExpectedHash:
        worker->_finishCacheFile(ImageHash);
        worker->_closeFiles();
        break;
    case OtherImageHash:
        worker->_finishCacheFile(QByteArray(64, 'e'));
        worker->_closeFiles();
        break;
    case CancelledDownload:
        worker->cancelDownload();
        worker->writeCache(download);
        worker->_closeFiles();
        break;
    case WorkerDestroyed:
        worker.reset();
        break;
    }

    QCOMPARE(filesIn(dir.path()), QStringList());
    QCOMPARE(reports.lines, QStringList());
}

void TestDownloadThreadCache::cacheFailuresTurnCachingOffQuietly_data()
{
    enum Place { TinyTmpfs, ReadOnlyTmpfs, MissingDirectory };
    QTest::addColumn<int>("place");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<bool>("cachingAtStart");

    // The tiny tmpfs holds 1 MiB.
    QTest::newRow("full disk: no room for the download") << int(TinyTmpfs) << 4 * MiB << 4 * MiB << false;
    QTest::newRow("full disk: a write runs out of space") << int(TinyTmpfs) << 256 * KiB << 2 * MiB << true;
    QTest::newRow("read-only cache directory") << int(ReadOnlyTmpfs) << MiB << MiB << false;
    QTest::newRow("cache directory missing") << int(MissingDirectory) << MiB << MiB << false;
}

void TestDownloadThreadCache::cacheFailuresTurnCachingOffQuietly()
{
    enum Place { TinyTmpfs, ReadOnlyTmpfs, MissingDirectory };
    QFETCH(int, place);
    QFETCH(qint64, announced);
    QFETCH(qint64, delivered);
    QFETCH(bool, cachingAtStart);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::unique_ptr<ScratchMount> mount;
    QString cacheDir = dir.filePath(QStringLiteral("missing"));
    if (place != MissingDirectory) {
        if (::geteuid() != 0)
            QSKIP("mounting a tmpfs needs root");
        mount = std::make_unique<ScratchMount>(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"),
                                               place == TinyTmpfs ? QStringLiteral("size=1m")
                                                                  : QStringLiteral("size=1m,ro"));
        QVERIFY2(mount->isValid(), qPrintable(mount->error()));
        cacheDir = mount->mountPoint();
    }

    CacheHookWorker worker(ImageHash);
    Reports reports(worker);
    worker.setCacheFile(cachePathIn(cacheDir), announced);
    QCOMPARE(worker.cachingEnabled(), cachingAtStart);
    QCOMPARE(worker.cacheWriter() != nullptr, cachingAtStart);

    worker.writeCache(patternBytes(delivered, 23));
    // The writer's error reaches the worker on this thread's event loop.
    QTRY_VERIFY(!worker.cachingEnabled());
    worker.writeCache(patternBytes(64 * KiB, 24));
    worker._finishCacheFile(ImageHash);
    worker._closeFiles();

    QCOMPARE(filesIn(cacheDir), QStringList());
    QCOMPARE(reports.lines, QStringList());
}

void TestDownloadThreadCache::stalledCacheDiskHoldsUpNoStepOfTheWrite()
{
    if (const QString reason = StallableDisk::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    StallableDisk disk;
    QVERIFY2(disk.isValid(), qPrintable(disk.error()));
    const QByteArray download = patternBytes(2 * MiB, 25);

    auto worker = std::make_unique<CacheHookWorker>(ImageHash);
    Reports reports(*worker);
    worker->setCacheFile(cachePathIn(disk.mountPoint()), download.size());
    QVERIFY(worker->cachingEnabled());
    worker->cacheWriter()->setWaitLimits({300ms, 100ms, 200ms});
    QPointer<AsyncCacheWriter> writer = worker->cacheWriter();
    worker->writeCache(download.left(MiB));
    QVERIFY2(disk.freeze(), qPrintable(disk.error()));
    worker->writeCache(download.mid(MiB));

    QElapsedTimer timer;
    timer.start();
    worker->_finishCacheFile(ImageHash);
    worker->_closeFiles();
    worker.reset();
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(reports.lines, QStringList());
    QVERIFY(!QFile::exists(cachePathIn(disk.mountPoint())));

    // The writer outlives the worker until its thread is let go.
    QVERIFY(writer);
    disk.thaw();
    QTRY_VERIFY(writer.isNull());
    QCOMPARE(filesIn(disk.mountPoint()).filter(QStringLiteral(".cache")), QStringList());
}

QTEST_GUILESS_MAIN(TestDownloadThreadCache)
#include "test_downloadthreadcache.moc"
