// Whole writes from a local image file onto a regular file standing in for the
// disk: extraction, block writing, the held-back first block, the hash check,
// read-back verification and the one end of every write.
#include "forwarding_file_operations.h"
#include "imagefixtures.h"
#include "linux_file_operations.h"
#include "localfileextractthread.h"
#include "workerharness.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace imagefixtures;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The worker with its device object wrapped, so a test can change what the
// device does with one block.
class InspectableWorker : public LocalFileExtractThread
{
public:
    using LocalFileExtractThread::LocalFileExtractThread;
    void wrapDevice(std::function<std::unique_ptr<olvn_obrel::FileOperations>(std::unique_ptr<olvn_obrel::FileOperations>)> wrap)
    {
        _fileOps = wrap(std::move(_fileOps));
    }
    bool hashStageRunning() const { return _hashInFlight; }
    bool isDeviceOpen() const { return _fileOps && _fileOps->IsOpen(); }
};

// A device whose queued writes read their data and land only a while after they
// were submitted, one after another: slower than the hash, so a write-ring slot
// given back before its write ended would reach the device holding a later block.
class LaggingDevice : public ForwardingFileOperations
{
public:
    explicit LaggingDevice(std::unique_ptr<olvn_obrel::FileOperations> inner)
        : ForwardingFileOperations(std::move(inner))
        , m_thread([this] { run(); })
    {
    }
    ~LaggingDevice() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    bool IsAsyncIOSupported() const override { return true; }
    int GetAsyncQueueDepth() const override { return 16; }
    FileError AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback) override
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{m_position, data, size, std::move(callback)});
        m_position += size;
        m_changed.notify_all();
        return FileError::Success;
    }
    int GetPendingWriteCount() const override
    {
        std::lock_guard lock(m_mutex);
        return int(m_jobs.size());
    }
    FileError WaitForPendingWrites() override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_jobs.empty(); });
        return FileError::Success;
    }
    FileError WriteSequential(const uint8_t *data, size_t size) override
    {
        WaitForPendingWrites();
        const FileError e = ForwardingFileOperations::WriteSequential(data, size);
        std::lock_guard lock(m_mutex);
        m_position += size;
        return e;
    }
    FileError Seek(uint64_t offset) override
    {
        WaitForPendingWrites();
        std::lock_guard lock(m_mutex);
        m_position = offset;
        return ForwardingFileOperations::Seek(offset);
    }
    uint64_t Tell() const override
    {
        std::lock_guard lock(m_mutex);
        return m_position;
    }
    FileError Flush() override
    {
        WaitForPendingWrites();
        return ForwardingFileOperations::Flush();
    }
    FileError Close() override
    {
        WaitForPendingWrites();
        return ForwardingFileOperations::Close();
    }

private:
    struct Job {
        uint64_t offset;
        const uint8_t *data;
        size_t size;
        WriteCallback callback;
    };

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            Job job = m_jobs.front();
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const FileError e = ForwardingFileOperations::WriteAtOffset(job.offset, job.data, job.size);
            job.callback(e, e == FileError::Success ? job.size : 0);
            lock.lock();
            m_jobs.pop_front();
            m_changed.notify_all();
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    uint64_t m_position = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// A device whose queued writes fail from the third block on.
class FailingDevice : public ForwardingFileOperations
{
public:
    using ForwardingFileOperations::ForwardingFileOperations;
    FileError AsyncWriteSequential(const uint8_t *data, size_t size, WriteCallback callback) override
    {
        if (++m_writes < 3)
            return ForwardingFileOperations::AsyncWriteSequential(data, size, std::move(callback));
        callback(FileError::WriteError, 0);
        return FileError::WriteError;
    }

private:
    int m_writes = 0;
};

} // namespace

class TestWritePath : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString target(qint64 size, char fill = '\xAA')
    {
        const QString path = m_dir.filePath(QStringLiteral("disk.img"));
        QFile::remove(path);
        writeFile(path, QByteArray(size, fill));
        return path;
    }

    QString cacheFile(const QByteArray &content) { return writeTempFile(m_dir, QStringLiteral("image.cache"), content); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
        setEjectAfterWrite(false);
    }

    void writesEveryFormat_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<qint64>("size");
        const QStringList formats = {"raw", "gz", "bz2", "xz", "xz-multiblock", "zst", "zip"};
        for (const QString &format : formats) {
            QTest::addRow("%s, two write slots", qPrintable(format)) << format << 16 * MiB;
            QTest::addRow("%s, 1 MiB + 100", qPrintable(format)) << format << MiB + 100;
        }
    }

    // The device holds the image (padded to whole sectors) followed by what was
    // there before, with the last MiB zeroed, and the write ends in one success.
    void writesEveryFormat()
    {
        QFETCH(QString, format);
        QFETCH(qint64, size);
        const QByteArray image = makeImage(size, uint32_t(size));
        const QByteArray written = padTo512(image);
        const QByteArray compressed = compress(image, format);
        QVERIFY2(!compressed.isEmpty(), "compressing the fixture failed");
        const qint64 deviceSize = 40 * MiB;
        const QString disk = target(deviceSize);

        LocalFileExtractThread worker(cacheFile(compressed).toUtf8(), disk.toUtf8(), sha256Hex(written));
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);

        const QByteArray device = readFile(disk);
        QCOMPARE(device.size(), deviceSize);
        QVERIFY(device.left(written.size()) == written);
        const qint64 untouchedEnd = deviceSize - MiB;
        const qint64 zeroedStart = std::max<qint64>(written.size(), MiB);
        QVERIFY(device.mid(written.size(), zeroedStart - written.size()) == QByteArray(zeroedStart - written.size(), 0));
        QVERIFY(device.mid(zeroedStart, untouchedEnd - zeroedStart) == QByteArray(untouchedEnd - zeroedStart, '\xAA'));
        QVERIFY(device.right(MiB) == QByteArray(MiB, 0));
        QCOMPARE(worker._bytesWritten.load(), qint64(written.size()));
        QCOMPARE(worker._verifyNow.load(), qint64(written.size()));
    }

    void hashCheck_data()
    {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("succeeds");
        const QByteArray image = padTo512(makeImage(3 * MiB, 7));
        QTest::newRow("matching") << QString::fromLatin1(sha256Hex(image)) << true;
        QTest::newRow("upper case") << QString::fromLatin1(sha256Hex(image)).toUpper() << true;
        QTest::newRow("other image") << QString::fromLatin1(sha256Hex("other")) << false;
        QTest::newRow("not a digest") << QStringLiteral("../../x") << false;
    }

    // A mismatch fails before anything is finished: the first block, with the
    // partition table, stays zero so the device does not boot.
    void hashCheck()
    {
        QFETCH(QString, expected);
        QFETCH(bool, succeeds);
        const QByteArray image = padTo512(makeImage(3 * MiB, 7));
        const QString disk = target(16 * MiB);
        LocalFileExtractThread worker(cacheFile(compress(image, QStringLiteral("gz"))).toUtf8(), disk.toUtf8(),
                                      expected.toLatin1());
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, succeeds ? 1 : 0);
        QCOMPARE(outcome.errors.size(), succeeds ? 0 : 1);
        if (!succeeds) {
            QCOMPARE(outcome.errors.first(), QStringLiteral("Cached file is corrupt. SHA256 hash does not match expected "
                                                            "value.<br>The cache file will be removed and the download "
                                                            "will restart."));
            QVERIFY(readFile(disk, 0, MiB) == QByteArray(MiB, 0));
        }
    }

    // The read-back reads the medium: a change made behind the page cache after
    // the write fails verification, and the first block is not written.
    void verificationSeesTheMedium()
    {
        const QByteArray image = padTo512(makeImage(12 * MiB, 11));
        const QString disk = target(32 * MiB);
        LocalFileExtractThread worker(cacheFile(compress(image, QStringLiteral("zst"))).toUtf8(), disk.toUtf8(),
                                      sha256Hex(image));
        worker._verifyEnabled = true;
        connect(
            &worker, &DownloadThread::finalSyncStarting, &worker,
            [disk] {
                const int fd = ::open(QFile::encodeName(disk).constData(), O_WRONLY);
                const char junk[4] = {1, 2, 3, 4};
                QCOMPARE(::pwrite(fd, junk, sizeof junk, 9 * MiB + 3), ssize_t(sizeof junk));
                ::fsync(fd);
                ::close(fd);
            },
            Qt::DirectConnection);
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors,
                 QStringList{"Verifying write failed. Contents of SD card is different from what was written to it."});
        QVERIFY(readFile(disk, 0, MiB) == QByteArray(MiB, 0));
    }

    // The first block is written last and read back on its own: a device that
    // garbles it (the partition table) fails the write.
    void firstBlockIsVerified()
    {
        const QByteArray image = padTo512(makeImage(10 * MiB, 13));
        const QString disk = target(32 * MiB);
        InspectableWorker worker(cacheFile(compress(image, QStringLiteral("gz"))).toUtf8(), disk.toUtf8(),
                                 sha256Hex(image));
        worker.wrapDevice([](std::unique_ptr<olvn_obrel::FileOperations> real) {
            return std::make_unique<FirstBlockCorrupter>(std::move(real));
        });
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors,
                 QStringList{"Verifying write failed. Contents of SD card is different from what was written to it."});
    }

    // The hash runs ahead of a slow device: a write-ring slot is filled again only
    // once its write has ended too, so the device gets every block as it was.
    void slotsComeBackOnlyAfterTheirWrite()
    {
        const QByteArray image = padTo512(makeImage(112 * MiB, 29));
        const QString disk = target(128 * MiB);
        InspectableWorker worker(cacheFile(compress(image, QStringLiteral("gz"))).toUtf8(), disk.toUtf8(),
                                 sha256Hex(image));
        worker.wrapDevice([](std::unique_ptr<olvn_obrel::FileOperations> real) {
            return std::make_unique<LaggingDevice>(std::move(real));
        });
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QVERIFY(readFile(disk, 0, image.size()) == image);
    }

    // A write that fails before its end reports it once and lets go of its
    // hashing stage: a worker kept after its run holds no thread of it.
    void failedWriteLeavesNoHashingStage()
    {
        const QByteArray image = padTo512(makeImage(48 * MiB, 31));
        const QString disk = target(64 * MiB);
        InspectableWorker worker(cacheFile(compress(image, QStringLiteral("gz"))).toUtf8(), disk.toUtf8(),
                                 sha256Hex(image));
        worker.wrapDevice([](std::unique_ptr<olvn_obrel::FileOperations> real) {
            return std::make_unique<FailingDevice>(std::move(real));
        });
        const WorkerOutcome outcome = runWorker(worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        QVERIFY(!worker.hashStageRunning());
    }

    // A cancel during the read-back ends the write as cancelled: no end signal
    // and no first block.
    void cancelDuringVerification()
    {
        const QByteArray image = padTo512(makeImage(12 * MiB, 17));
        const QString disk = target(32 * MiB);
        LocalFileExtractThread worker(cacheFile(compress(image, QStringLiteral("gz"))).toUtf8(), disk.toUtf8(),
                                      sha256Hex(image));
        worker._verifyEnabled = true;
        connect(&worker, &DownloadThread::finalSyncStarting, &worker, [&worker] { worker.cancelDownload(); },
                Qt::DirectConnection);
        const WorkerOutcome outcome = runWorker(worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList());
        QVERIFY(readFile(disk, 0, MiB) == QByteArray(MiB, 0));
    }

    // A device that ends before the verify total must fail the read-back, not
    // spin on empty reads.
    void readBackThatEndsEarlyFails()
    {
        const QByteArray image = padTo512(makeImage(12 * MiB, 19));
        const QString disk = target(32 * MiB);
        LocalFileExtractThread worker(cacheFile(compress(image, QStringLiteral("gz"))).toUtf8(), disk.toUtf8(),
                                      sha256Hex(image));
        worker._verifyEnabled = true;
        connect(
            &worker, &DownloadThread::finalSyncStarting, &worker,
            [disk] { QVERIFY(::truncate(QFile::encodeName(disk).constData(), 6 * MiB) == 0); }, Qt::DirectConnection);
        const WorkerOutcome outcome = runWorker(worker, 30000);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList{"Error reading from storage.<br>SD card may be broken."});
    }

    void truncatedXz_data()
    {
        QTest::addColumn<bool>("withHash");
        QTest::newRow("expected hash") << true;
        QTest::newRow("no expected hash") << false;
    }

    // A cut-off xz stream never ends in success: with a hash it fails the hash
    // check, without one it is an extraction error.
    void truncatedXz()
    {
        QFETCH(bool, withHash);
        const QByteArray image = padTo512(makeImage(6 * MiB, 23));
        const QByteArray xz = compress(image, QStringLiteral("xz-multiblock"));
        const QString disk = target(16 * MiB);
        LocalFileExtractThread worker(cacheFile(xz.left(xz.size() * 2 / 3)).toUtf8(), disk.toUtf8(),
                                      withHash ? sha256Hex(image) : QByteArray());
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        QVERIFY2(outcome.errors.first().startsWith(withHash ? QStringLiteral("Cached file is corrupt")
                                                             : QStringLiteral("Error extracting archive:")),
                 qPrintable(outcome.errors.first()));
    }

    // Files libarchive reads no data from (zeros that read as an empty tar) are
    // copied as they are: byte for byte, the short last block unpadded, and the
    // copy reads straight into the write slots.
    void rawCopyWritesTheFileAsItIs()
    {
        QByteArray image = makeImage(9 * MiB + 100, 37);
        memset(image.data(), 0, 4096);
        const QString disk = target(16 * MiB);
        InspectableWorker worker(cacheFile(image).toUtf8(), disk.toUtf8(), sha256Hex(image));
        worker._verifyEnabled = true;
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(worker._bytesWritten.load(), qint64(image.size()));
        QCOMPARE(worker._dlNow.load(), qint64(image.size()));
        QVERIFY(readFile(disk, 0, image.size()) == image);
        QVERIFY(!worker.isDeviceOpen());
    }

    // A cancel during the raw copy ends it without an end signal; the device is closed.
    void cancelDuringRawCopy()
    {
        QByteArray image = makeImage(64 * MiB, 41);
        memset(image.data(), 0, 512);
        const QString disk = target(80 * MiB);
        InspectableWorker worker(cacheFile(image).toUtf8(), disk.toUtf8(), sha256Hex(image));
        // On the worker's thread, after its first block: the copy is under way.
        connect(
            &worker, &DownloadExtractThread::downloadProgressChanged, &worker,
            [&worker](quint64 read, quint64) {
                if (read > 0)
                    worker.cancelDownload();
            },
            Qt::DirectConnection);
        const WorkerOutcome outcome = runWorker(worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors, QStringList());
        QVERIFY(worker._bytesWritten.load() < image.size());
        QVERIFY(!worker.isDeviceOpen());
        QVERIFY(readFile(disk, 0, MiB) == QByteArray(MiB, 0));
    }

    void missingImageFile()
    {
        const QString disk = target(4 * MiB);
        LocalFileExtractThread worker(m_dir.filePath(QStringLiteral("absent.cache")).toUtf8(), disk.toUtf8(), {});
        const WorkerOutcome outcome = runWorker(worker);
        QCOMPARE(outcome.errors, QStringList{"Error opening image file"});
        QCOMPARE(outcome.successes, 0);
    }
};

QTEST_GUILESS_MAIN(TestWritePath)
#include "test_writepath.moc"
