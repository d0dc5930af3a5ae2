// Synchronous device access of LinuxFileOperations on regular files, /dev/full, a FIFO and
// loop devices made by the test.

#include "linux_file_operations.h"

#include "byte_pattern.h"
#include "descriptor_count.h"
#include "log_sink_recorder.h"
#include "run_command.h"
#include "scratch_loop_device.h"
#include "scratch_mount.h"
#include "stdout_capture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

using olvn_obrel::FileError;
using olvn_obrel::LinuxFileOperations;

namespace {

// Typed as qint64 so that sizes computed from it are 64-bit and compare directly with Qt's file
// sizes.
constexpr qint64 kMiB = 1024 * 1024;

// A file that cannot be opened reads as empty, so comparing the result with expected non-empty
// content fails the test without a separate error path.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Overwrites part of an existing file in place. The open neither creates nor truncates, so a wrong
// path fails and the bytes outside the written range stay as they were.
bool writeFileAt(const QString &path, qint64 offset, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short write counts as failure, and fsync() is reached only after a full one. The result is
    // kept in a variable so that the descriptor is closed either way.
    const bool ok = ::pwrite(fd, bytes.constData(), bytes.size(), offset) == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

const uint8_t *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// Reads `size` bytes at the device position through the layer, in as many calls as it takes.
QByteArray readThroughLayer(LinuxFileOperations &device, qsizetype size, qsizetype bufferShift = 0)
{
    // The buffer is allocated bufferShift bytes too long and reading starts that far in. A shift
    // of 1 thus moves the target address one byte off the allocation's own alignment, which direct
    // I/O cannot use as it is.
    QByteArray storage(size + bufferShift, '\0');
    auto *buffer = reinterpret_cast<uint8_t *>(storage.data()) + bufferShift;
    qsizetype done = 0;
    while (done < size) {
        size_t got = 0;
        // An error and the end of the data both end the loop, and the caller gets the bytes read
        // so far. Callers compare with the full expected content, so a short result shows up
        // there.
        if (device.ReadSequential(buffer + done, static_cast<size_t>(size - done), got) != FileError::Success || got == 0)
            break;
        done += static_cast<qsizetype>(got);
    }
    // Drops the shift bytes in front and whatever part of the buffer was not filled.
    return storage.mid(bufferShift, done);
}

// An empty handler is enough: being caught is what makes the signal interrupt a blocking call. The
// default action of SIGUSR1 would end the process, and an ignored signal would interrupt nothing.
void noteSignal(int)
{
}

} // namespace

// Qt Test runs init() before and cleanup() after each test function and data row, and these two
// bracket it with a count of open descriptors. Tests on regular files, FIFOs and /dev/full run
// anywhere; those needing a real block device first ask requireLoopDevices() and skip if it gives
// a reason. Console output is captured and compared as text, so changing a message in
// LinuxFileOperations means changing it here too.
class TestLinuxFileOperations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void closedObjectRefusesOperations_data();
    void closedObjectRefusesOperations();
    void plainPathsOpenDirectly_data();
    void plainPathsOpenDirectly();
    void failedPlainOpenRecordsErrno();
    void devicePathsThatAreNoBlockDeviceAreRefused_data();
    void devicePathsThatAreNoBlockDeviceAreRefused();
    void regularFileSizeAndPositions();
    void writeAtOffsetLeavesTrackedPosition();
    void fullDeviceReportsWriteAndSizeErrors();
    void interruptedCallsAreRetried();

    void blockDeviceOpensWithDirectIO_data();
    void blockDeviceOpensWithDirectIO();
    void unalignedTransfersKeepNeighbours_data();
    void unalignedTransfersKeepNeighbours();
    void readBackSeesTheMediumNotTheCache_data();
    void readBackSeesTheMediumNotTheCache();
    void readOnlyDeviceRefusesWrites();
    void deviceFullPartWayFailsTheWrite();
    void mountedDeviceIsRefused();

private:
    QString requireLoopDevices();

    // One directory for the whole run, shared by all tests, so a file left by one test or data row
    // is still there for the next.
    QTemporaryDir m_dir;
    // Set by init() and compared by cleanup(); it holds the count for the test or row now running.
    int m_descriptorsBefore = 0;
};

void TestLinuxFileOperations::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Qt opens some descriptors of its own on the first child process; let that happen here.
    runCommand(QStringLiteral("true"), {});
}

void TestLinuxFileOperations::init()
{
    m_descriptorsBefore = openDescriptorCount();
}

void TestLinuxFileOperations::cleanup()
{
    // By now the test function has returned and its local objects are destroyed, so a differing
    // count points to a descriptor that the test or the layer did not give back.
    QCOMPARE(waitForDescriptorCount(m_descriptorsBefore), m_descriptorsBefore);
}

// An empty string means loop devices can be used; anything else is the text for QSKIP. The callers
// do the skipping because QSKIP returns only from the function it stands in.
QString TestLinuxFileOperations::requireLoopDevices()
{
    return ScratchLoopDevice::unavailableReason();
}

void TestLinuxFileOperations::closedObjectRefusesOperations_data()
{
    QTest::addColumn<QString>("operation");
    // These names are matched one by one in the test function, so a name added here needs a branch
    // there.
    for (const char *name : {"Seek", "GetSize", "WriteSequential", "ReadSequential", "ForceSync", "Flush",
                             "SetDirectIOEnabled", "WriteAtOffset"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestLinuxFileOperations::closedObjectRefusesOperations()
{
    QFETCH(QString, operation);
    const QByteArray tag = operation.toLatin1();
    LinuxFileOperations device;
    uint8_t buffer[16] = {};
    size_t got = 99;
    uint64_t size = 0;
    // Starts as Success, so a name without a matching branch fails the comparison with OpenError
    // instead of passing unnoticed.
    FileError result = FileError::Success;
    if (tag == "Seek")
        result = device.Seek(0);
    else if (tag == "GetSize")
        result = device.GetSize(size);
    else if (tag == "WriteSequential")
        result = device.WriteSequential(buffer, sizeof buffer);
    else if (tag == "ReadSequential")
        result = device.ReadSequential(buffer, sizeof buffer, got);
    else if (tag == "ForceSync")
        result = device.ForceSync();
    else if (tag == "Flush")
        result = device.Flush();
    else if (tag == "SetDirectIOEnabled")
        result = device.SetDirectIOEnabled(true);
    else if (tag == "WriteAtOffset")
        result = device.WriteAtOffset(0, buffer, sizeof buffer);
    QCOMPARE(result, FileError::OpenError);
    QVERIFY(!device.IsOpen());
    QCOMPARE(device.Tell(), uint64_t(0));
    // Closing an object that was never opened counts as success, unlike the other operations.
    QCOMPARE(device.Close(), FileError::Success);
}

void TestLinuxFileOperations::plainPathsOpenDirectly_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::newRow("image file") << QStringLiteral("x.img");
    // The full path contains "/dev/" in its middle. Only paths that begin with it belong to the
    // device branch, so a plain search for the substring would send this one the wrong way.
    QTest::newRow("/dev/ later in the path") << QStringLiteral("dev/x");
}

void TestLinuxFileOperations::plainPathsOpenDirectly()
{
    QFETCH(QString, relativePath);
    const QString path = m_dir.filePath(relativePath);
    // Creates the "dev" subdirectory for the second row; for the first row the directory exists
    // already and nothing changes.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    LinuxFileOperations device;
    FileError result;
    QString printed;
    {
        StdoutCapture capture;
        result = device.OpenDevice(path.toStdString());
        printed = capture.text();
    }
    QCOMPARE(result, FileError::Success);
    QVERIFY(device.IsOpen());
    QVERIFY(!device.IsDirectIOEnabled());
    // The message names the descriptor, so the expected text takes the number from GetHandle()
    // after the open. Only the beginning is compared, which leaves room for further output.
    QVERIFY2(printed.startsWith(QStringLiteral("Opening Linux device: %1\nOpenInternal: Successfully opened %1, fd=%2\n")
                                    .arg(path)
                                    .arg(device.GetHandle())),
             qPrintable(printed));
    // The device branch prints this word, so its absence shows that the plain path did not go
    // through there.
    QVERIFY(!printed.contains(QLatin1String("authorization")));
}

void TestLinuxFileOperations::failedPlainOpenRecordsErrno()
{
    // The parent directory "missing" is never created, so the open fails with ENOENT whether or
    // not it asks for the file to be created. That is why CreateTestFile() below fails on the same
    // path.
    const QString path = m_dir.filePath(QStringLiteral("missing/x.img"));
    LinuxFileOperations device;
    FileError result;
    QString printed;
    {
        StdoutCapture capture;
        result = device.OpenDevice(path.toStdString());
        printed = capture.text();
    }
    QCOMPARE(result, FileError::OpenError);
    QVERIFY(!device.IsOpen());
    QCOMPARE(device.GetLastErrorCode(), ENOENT);
    QVERIFY2(printed.contains(QStringLiteral("OpenInternal: Failed to open %1, errno=%2\n").arg(path).arg(ENOENT)),
             qPrintable(printed));
    QCOMPARE(device.CreateTestFile(path.toStdString(), 4096), FileError::OpenError);
}

void TestLinuxFileOperations::devicePathsThatAreNoBlockDeviceAreRefused_data()
{
    QTest::addColumn<QString>("path");
    // This node exists but is of the wrong kind, while the next row's does not exist. Both must
    // end in the same refusal.
    QTest::newRow("character device") << QStringLiteral("/dev/full");
    QTest::newRow("missing device") << QStringLiteral("/dev/tavix-no-such-disk");
}

void TestLinuxFileOperations::devicePathsThatAreNoBlockDeviceAreRefused()
{
    QFETCH(QString, path);
    LinuxFileOperations device;
    FileError result;
    QString printed;
    {
        StdoutCapture capture;
        result = device.OpenDevice(path.toStdString());
        printed = capture.text();
    }
    QCOMPARE(result, FileError::OpenError);
    QVERIFY(!device.IsOpen());
    // The whole output is compared, so an additional "OpenInternal" line would fail the test:
    // after a refusal the path must not be tried again as a plain file.
    QCOMPARE(printed, QStringLiteral("Opening Linux device: %1\nDevice path detected, using Linux authorization...\n"
                                     "Authorization failed\n")
                          .arg(path));
}

void TestLinuxFileOperations::regularFileSizeAndPositions()
{
    const QString path = m_dir.filePath(QStringLiteral("sized.img"));
    LinuxFileOperations device;
    // CreateTestFile() leaves the new file open in the object; the calls below work on it without
    // an OpenDevice().
    QCOMPARE(device.CreateTestFile(path.toStdString(), 3 * kMiB), FileError::Success);
    uint64_t size = 0;
    QCOMPARE(device.GetSize(size), FileError::Success);
    QCOMPARE(size, uint64_t(3 * kMiB));

    // A write of zero bytes succeeds even with a null buffer and does not move the position: the
    // 4096 bytes written next end at 4096.
    QCOMPARE(device.WriteSequential(nullptr, 0), FileError::Success);

    // Tell() right after Seek(0) asks the descriptor, which a read has moved.
    const QByteArray head = patternBytes(4096, 1);
    QCOMPARE(device.WriteSequential(bytesOf(head), head.size()), FileError::Success);
    QCOMPARE(device.Tell(), uint64_t(4096));
    QCOMPARE(device.Seek(0), FileError::Success);
    QCOMPARE(readThroughLayer(device, 100), head.left(100));
    QCOMPARE(device.Tell(), uint64_t(100));

    // At the end of the data a read succeeds with nothing.
    QCOMPARE(device.Seek(size), FileError::Success);
    uint8_t buffer[64];
    // Preset to a value other than zero, so the check below proves that the call itself reported
    // nothing read.
    size_t got = 7;
    QCOMPARE(device.ReadSequential(buffer, sizeof buffer, got), FileError::Success);
    QCOMPARE(got, size_t(0));

    QCOMPARE(device.Close(), FileError::Success);
    QCOMPARE(readFile(path).left(4096), head);

    // A test file that cannot be given its size is not left open.
    const QString fifo = m_dir.filePath(QStringLiteral("unsizable.fifo"));
    // A FIFO can be opened but has no length to set, so the failure comes after the descriptor
    // exists. This is the path on which it has to be closed again.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(device.CreateTestFile(fifo.toStdString(), 4096), FileError::SizeError);
    QVERIFY(!device.IsOpen());
}

void TestLinuxFileOperations::writeAtOffsetLeavesTrackedPosition()
{
    const QString path = m_dir.filePath(QStringLiteral("at-offset.img"));
    LinuxFileOperations device;
    QCOMPARE(device.CreateTestFile(path.toStdString(), 64 * 1024), FileError::Success);
    // A position far from the offset written below, so that a write which moved the tracked
    // position to 105 could not be mistaken for one that left it at 8192.
    QCOMPARE(device.Seek(8192), FileError::Success);
    const QByteArray bytes("tavix");
    QString printed;
    FileError result;
    {
        StdoutCapture capture;
        result = device.WriteAtOffset(100, bytesOf(bytes), bytes.size());
        printed = capture.text();
    }
    QCOMPARE(result, FileError::Success);
    QCOMPARE(printed, QStringLiteral("WriteAtOffset: Successfully wrote 5 bytes at offset 100\n"));
    QCOMPARE(device.Tell(), uint64_t(8192));
    QCOMPARE(device.Close(), FileError::Success);
    QCOMPARE(readFile(path).mid(100, 5), bytes);

    // A descriptor that cannot be positioned.
    const QString fifo = m_dir.filePath(QStringLiteral("offset.fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The open succeeds and does not wait for a peer, so the error checked below comes from
    // positioning: lseek() is not possible on a FIFO.
    QCOMPARE(device.OpenDevice(fifo.toStdString()), FileError::Success);
    {
        StdoutCapture capture;
        result = device.WriteAtOffset(100, bytesOf(bytes), bytes.size());
        printed = capture.text();
    }
    QCOMPARE(result, FileError::SeekError);
    QCOMPARE(printed, QStringLiteral("WriteAtOffset: lseek failed, offset=100\n"));
}

void TestLinuxFileOperations::fullDeviceReportsWriteAndSizeErrors()
{
    // /dev/full itself is refused as no block device; reached by a plain path it is the
    // device that is always full.
    const QString link = m_dir.filePath(QStringLiteral("full"));
    // The link lies in the temporary directory, so its path does not begin with /dev/ and takes
    // the plain branch.
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), link));
    LinuxFileOperations device;
    QCOMPARE(device.OpenDevice(link.toStdString()), FileError::Success);

    const QByteArray block = patternBytes(4096, 2);
    QCOMPARE(device.WriteSequential(bytesOf(block), block.size()), FileError::WriteError);
    // Has to be read before GetSize(), whose own failure replaces the code with ENOTTY.
    QCOMPARE(device.GetLastErrorCode(), ENOSPC);

    uint64_t size = 0;
    QString printed;
    FileError result;
    {
        StdoutCapture capture;
        result = device.GetSize(size);
        printed = capture.text();
    }
    // The target is neither a regular file nor a block device, so the block size request is made
    // and the character device rejects it with ENOTTY.
    QCOMPARE(result, FileError::SizeError);
    QCOMPARE(device.GetLastErrorCode(), ENOTTY);
    QCOMPARE(printed, QStringLiteral("BLKGETSIZE64 ioctl failed, errno=%1\n").arg(ENOTTY));
    // Removes the link itself, not the device it leads to.
    QVERIFY(QFile::remove(link));
}

void TestLinuxFileOperations::interruptedCallsAreRetried()
{
    // A FIFO blocks reads and writes until the other side acts, and a signal whose handler
    // is installed without SA_RESTART interrupts them with EINTR.
    struct sigaction handler {};
    // The braces zero the whole structure, so sa_flags holds no SA_RESTART and an interrupted call
    // returns EINTR instead of being resumed by the kernel.
    struct sigaction previous {};
    handler.sa_handler = noteSignal;
    sigemptyset(&handler.sa_mask);
    QCOMPARE(::sigaction(SIGUSR1, &handler, &previous), 0);
    // Signal handling belongs to the whole process, so the old handler must come back even when a
    // check returns early; otherwise later tests would run with this one.
    const auto restore = qScopeGuard([&] { ::sigaction(SIGUSR1, &previous, nullptr); });

    const QString fifo = m_dir.filePath(QStringLiteral("interrupted.fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    LinuxFileOperations device;
    // The open returns although nobody holds the other end, and the object can then both read and
    // write the FIFO, as the two blocks below do.
    QCOMPARE(device.OpenDevice(fifo.toStdString()), FileError::Success);

    // Signals the worker up to 15 times, 20 ms apart, so for about 300 ms, and stops early if the
    // call returns. A signal that arrives before the worker blocks does no harm; the repetition is
    // there so that others hit it inside the call.
    auto interruptWhileRunning = [](std::thread &worker, std::atomic<bool> &finished, const std::function<void()> &peer) {
        for (int i = 0; i < 15 && !finished; ++i) {
            ::pthread_kill(worker.native_handle(), SIGUSR1);
            QThread::msleep(20);
        }
        // The other side acts only after the signals. Acting earlier would let the call finish
        // without having been interrupted while it waited.
        peer();
        worker.join();
    };

    // A read interrupted before any data arrived.
    {
        uint8_t buffer[16] = {};
        size_t got = 0;
        // Starts as an error so that Success can come only from the worker. The plain variable may
        // be read below because join() orders the worker's writes before it.
        FileError result = FileError::OpenError;
        std::atomic<bool> finished{false};
        std::thread reader([&] {
            result = device.ReadSequential(buffer, sizeof buffer, got);
            finished = true;
        });
        interruptWhileRunning(reader, finished, [&] {
            const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC);
            QVERIFY(::write(writer, "hello", 5) == 5);
            ::close(writer);
        });
        QCOMPARE(result, FileError::Success);
        // Five bytes arrive for a request of sixteen, and the call returns them: after an
        // interruption it retries, but it does not wait for the buffer to fill.
        QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), int(got)), QByteArray("hello"));
    }

    // A write larger than the FIFO, interrupted again and again while the reader is slow.
    {
        const QByteArray data = patternBytes(1 * kMiB, 3);
        FileError result = FileError::OpenError;
        std::atomic<bool> finished{false};
        // Without O_NONBLOCK a read from the momentarily empty FIFO could block the test thread;
        // this way it returns -1 and the loop below tries again.
        const int readerFd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Checked before the thread exists, because an early return past a running std::thread
        // that was not joined would terminate the program.
        QVERIFY(readerFd >= 0);
        std::thread writer([&] {
            result = device.WriteSequential(bytesOf(data), data.size());
            finished = true;
        });
        QByteArray received;
        interruptWhileRunning(writer, finished, [&] {
            char chunk[65536];
            // Reads until the full amount has arrived, since the writer cannot finish until its
            // last bytes fit into the FIFO.
            while (received.size() < data.size()) {
                const ssize_t n = ::read(readerFd, chunk, sizeof chunk);
                if (n > 0)
                    received.append(chunk, n);
                else
                    QThread::msleep(1);
            }
        });
        ::close(readerFd);
        QCOMPARE(result, FileError::Success);
        // A write that restarted from the beginning after an interruption, or skipped what had not
        // been accepted yet, would show here as repeated or missing bytes.
        QVERIFY(received == data);
    }
}

void TestLinuxFileOperations::blockDeviceOpensWithDirectIO_data()
{
    QTest::addColumn<int>("sectorSize");
    QTest::newRow("512-byte sectors") << 512;
    QTest::newRow("4096-byte sectors") << 4096;
}

void TestLinuxFileOperations::blockDeviceOpensWithDirectIO()
{
    if (const QString reason = requireLoopDevices(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QFETCH(int, sectorSize);
    // The extra arguments set the logical sector size of the loop device, the unit to which direct
    // I/O has to be aligned.
    ScratchLoopDevice loop(m_dir.filePath(QStringLiteral("open-%1.img").arg(sectorSize)), 8 * kMiB,
                           {QStringLiteral("-b"), QString::number(sectorSize)});
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));

    LinuxFileOperations device;
    LogSinkRecorder sink;
    FileError result;
    QString printed;
    {
        StdoutCapture capture;
        result = device.OpenDevice(loop.devicePath().toStdString());
        printed = capture.text();
    }
    QCOMPARE(result, FileError::Success);
    QCOMPARE(printed, QStringLiteral("Opening Linux device: %1\nDevice path detected, using Linux authorization...\n"
                                     "Successfully opened device with authorization, fd=%2 (direct I/O enabled)\n")
                          .arg(loop.devicePath())
                          .arg(device.GetHandle()));
    // Reported through the log sink and not on the console. The list is compared whole, so the
    // open may log nothing else.
    QCOMPARE(sink.lines(), QStringList{QStringLiteral("Enabled O_DIRECT for direct I/O")});
    QVERIFY(device.IsDirectIOEnabled());
    // The device's descriptor does not leak into programs the application starts.
    QVERIFY(::fcntl(device.GetHandle(), F_GETFD) & FD_CLOEXEC);
    const olvn_obrel::DirectIOInfo info = device.GetDirectIOInfo();
    QVERIFY(info.attempted && info.succeeded && info.currentlyEnabled);
    QCOMPARE(info.errorCode, 0);

    uint64_t size = 0;
    {
        StdoutCapture capture;
        result = device.GetSize(size);
        printed = capture.text();
    }
    QCOMPARE(result, FileError::Success);
    QCOMPARE(size, uint64_t(8 * kMiB));
    // The block count depends on the sector size, 8388608 / 512 = 16384 or 8388608 / 4096 = 2048,
    // while the size in bytes is the same in both rows.
    QCOMPARE(printed, QStringLiteral("Block device size: %1 bytes (blocks=%2, block_size=%3)\n")
                          .arg(8 * kMiB)
                          .arg(8 * kMiB / sectorSize)
                          .arg(sectorSize));

    // Switching direct I/O off and on again.
    QCOMPARE(device.SetDirectIOEnabled(false), FileError::Success);
    QVERIFY(!device.IsDirectIOEnabled());
    QCOMPARE(device.SetDirectIOEnabled(true), FileError::Success);
    // Looked up with contains() because the sink still holds the line logged by the open.
    QVERIFY(sink.contains(QStringLiteral("O_DIRECT disabled")));
    QVERIFY(sink.contains(QStringLiteral("O_DIRECT enabled")));
    QCOMPARE(device.Close(), FileError::Success);
    // Closing also resets the reported state; it was switched back on just before.
    QVERIFY(!device.IsDirectIOEnabled());
}

// Direct I/O needs file offset, length and memory address aligned, and each row breaks at least
// one of the three. All rows run with both sector sizes, since a span aligned for 512 bytes need
// not be for 4096.
void TestLinuxFileOperations::unalignedTransfersKeepNeighbours_data()
{
    QTest::addColumn<int>("sectorSize");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("bufferShift");
    // Must equal the constant of the same name in the test function, or the row for the last bytes
    // would no longer touch the end of the device.
    constexpr qint64 deviceSize = 8 * kMiB;
    for (int sector : {512, 4096}) {
        auto row = [&](const char *name, qint64 offset, qint64 length, int shift) {
            QTest::addRow("%s, %d-byte sectors", name, sector) << sector << offset << length << shift;
        };
        // Bytes 8292 to 8341 lie within a single sector for both sizes, so head and tail of the
        // write share one sector and both sides of it must survive.
        row("inside one sector", 2 * 4096 + 100, 50, 0);
        // Starts at 7096 and ends before 16096, in the middle of a sector at both ends, with whole
        // sectors between them.
        row("across sectors", 4096 + 3000, 9000, 0);
        // 12295 bytes end 7 bytes into a sector, so only the tail needs its neighbours kept.
        row("aligned start, odd length", 8192, 3 * 4096 + 7, 0);
        // Offset and length are aligned here; the memory address alone is off by one.
        row("aligned span, unaligned buffer", 8192, 8192, 1);
        row("first byte", 0, 1, 0);
        // The last sector ends with the device, so handling this write must not reach for anything
        // beyond it.
        row("last bytes of the device", deviceSize - 10, 10, 0);
        // Offset, length and buffer are all unaligned, over more than 3 MiB, so a transfer done in
        // pieces has to carry the misalignment through correctly.
        row("long unaligned span", 12345, 3 * kMiB + 17, 3);
    }
}

void TestLinuxFileOperations::unalignedTransfersKeepNeighbours()
{
    if (const QString reason = requireLoopDevices(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QFETCH(int, sectorSize);
    QFETCH(qint64, offset);
    QFETCH(qint64, length);
    QFETCH(int, bufferShift);
    constexpr qint64 deviceSize = 8 * kMiB;

    const QString backing = m_dir.filePath(QStringLiteral("unaligned.img"));
    // A model of the whole device: filled with a known pattern, later given the same change as the
    // device, and in the end compared with the image byte by byte.
    QByteArray expected = patternBytes(deviceSize, 4);
    {
        // The pattern is written before the loop device is attached, and the block closes the file
        // first so that no data stays in QFile's buffer.
        QFile file(backing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(expected), deviceSize);
    }
    ScratchLoopDevice loop(backing, deviceSize, {QStringLiteral("-b"), QString::number(sectorSize)});
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));

    LinuxFileOperations device;
    QCOMPARE(device.OpenDevice(loop.devicePath().toStdString()), FileError::Success);
    // With direct I/O off the kernel would handle unaligned transfers itself, and the rows would
    // pass without testing the layer.
    QVERIFY(device.IsDirectIOEnabled());

    const QByteArray written = patternBytes(length, 5);
    QByteArray storage(length + bufferShift, '\0');
    std::memcpy(storage.data() + bufferShift, written.constData(), length);
    QCOMPARE(device.Seek(offset), FileError::Success);
    QCOMPARE(device.WriteSequential(bytesOf(storage) + bufferShift, length), FileError::Success);
    // The position advances by the requested length, not by the whole sectors that may have been
    // transferred.
    QCOMPARE(device.Tell(), uint64_t(offset + length));
    expected.replace(offset, length, written);

    // Read back through the layer from an unaligned start into an unaligned buffer, with
    // some neighbouring bytes on both sides.
    const qint64 from = std::max<qint64>(0, offset - 37);
    const qint64 to = std::min(deviceSize, offset + length + 41);
    QCOMPARE(device.Seek(from), FileError::Success);
    QVERIFY(readThroughLayer(device, to - from, 1) == expected.mid(from, to - from));
    QCOMPARE(device.Close(), FileError::Success);

    // On the medium: the written bytes, and every neighbour as it was.
    loop.detach();
    // Read from the image after closing and detaching, so the comparison does not depend on the
    // layer's own reading.
    QVERIFY(readFile(backing) == expected);
    // The rows share this file name; removing it lets the next row begin with a fresh image.
    QVERIFY(QFile::remove(backing));
}

void TestLinuxFileOperations::readBackSeesTheMediumNotTheCache_data()
{
    // Reuses the sector size column and both of its rows.
    blockDeviceOpensWithDirectIO_data();
}

void TestLinuxFileOperations::readBackSeesTheMediumNotTheCache()
{
    if (const QString reason = requireLoopDevices(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QFETCH(int, sectorSize);
    ScratchLoopDevice loop(m_dir.filePath(QStringLiteral("cache.img")), 4 * kMiB,
                           {QStringLiteral("-b"), QString::number(sectorSize)});
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));

    LinuxFileOperations device;
    QCOMPARE(device.OpenDevice(loop.devicePath().toStdString()), FileError::Success);
    // Buffered writes and reads fill the device's page cache.
    QCOMPARE(device.SetDirectIOEnabled(false), FileError::Success);
    const QByteArray written = patternBytes(kMiB, 6);
    QCOMPARE(device.WriteSequential(bytesOf(written), written.size()), FileError::Success);
    // Leaves no dirty pages behind. Pages still waiting could be written out later, over the bytes
    // that the test puts into the image.
    QCOMPARE(device.ForceSync(), FileError::Success);
    QCOMPARE(device.Seek(0), FileError::Success);
    // Besides checking the data, this makes sure that the range is in the cache before the image
    // changes.
    QVERIFY(readThroughLayer(device, kMiB) == written);

    // The medium changes behind the cache.
    const QByteArray changed = patternBytes(kMiB, 7);
    // Writing to the image file goes around the loop device, whose own page cache therefore keeps
    // the old pattern.
    QVERIFY(writeFileAt(loop.backingFile(), 0, changed));
    {
        // The cache really is stale, else this test would prove nothing.
        QFile cached(loop.devicePath());
        QVERIFY(cached.open(QIODevice::ReadOnly));
        QVERIFY(cached.read(kMiB) == written);
    }

    QString printed;
    {
        StdoutCapture capture;
        device.PrepareForSequentialRead(0, kMiB);
        printed = capture.text();
    }
    QCOMPARE(printed, QStringLiteral("PrepareForSequentialRead: fd=%1 path=%2\n  POSIX_FADV_SEQUENTIAL result: 0\n"
                                     "  O_DIRECT result: 0\n")
                          .arg(device.GetHandle())
                          .arg(loop.devicePath()));
    // Direct I/O is reported as off even though the call printed an O_DIRECT result of 0, so that
    // line must not be taken for the state of the object.
    QVERIFY(!device.IsDirectIOEnabled());
    // The earlier read left the position at 1 MiB, past the range that was changed.
    QCOMPARE(device.Seek(0), FileError::Success);
    QVERIFY(readThroughLayer(device, kMiB) == changed);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestLinuxFileOperations::readOnlyDeviceRefusesWrites()
{
    if (const QString reason = requireLoopDevices(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    ScratchLoopDevice loop(m_dir.filePath(QStringLiteral("read-only.img")), 4 * kMiB, {QStringLiteral("-r")});
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));

    LinuxFileOperations device;
    // Opening a write-protected device succeeds; the refusal comes with the first write, as EPERM.
    QCOMPARE(device.OpenDevice(loop.devicePath().toStdString()), FileError::Success);
    const QByteArray block = patternBytes(4096, 8);
    QCOMPARE(device.WriteSequential(bytesOf(block), block.size()), FileError::WriteError);
    QCOMPARE(device.GetLastErrorCode(), EPERM);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestLinuxFileOperations::deviceFullPartWayFailsTheWrite()
{
    if (const QString reason = requireLoopDevices(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    // The backing file claims 16 MiB on a file system that holds 2 MiB.
    ScratchMount small(QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), QStringLiteral("size=2m"));
    QVERIFY2(small.isValid(), qPrintable(small.error()));
    // Declared after the mount, so it is destroyed first and the image is no longer in use when
    // the file system goes.
    ScratchLoopDevice loop(small.filePath(QStringLiteral("overcommitted.img")), 16 * kMiB);
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));

    LinuxFileOperations device;
    QCOMPARE(device.OpenDevice(loop.devicePath().toStdString()), FileError::Success);
    const QByteArray block = patternBytes(kMiB, 9);
    FileError result = FileError::Success;
    int written = 0;
    // The increment also runs after the failing call, so written counts that one too. If the first
    // write fails it ends at 1, if the second fails at 2; the check for more than 1 therefore
    // means at least one success.
    for (; written < 16 && result == FileError::Success; ++written)
        result = device.WriteSequential(bytesOf(block), block.size());
    QCOMPARE(result, FileError::WriteError);
    QVERIFY2(written > 1, "the first MiB fits and must succeed");
    // Only a recorded error is required, not a particular one, because the shortage arises below
    // the loop device and not in the device itself.
    QVERIFY(device.GetLastErrorCode() != 0);
    QCOMPARE(device.Close(), FileError::Success);
}

void TestLinuxFileOperations::mountedDeviceIsRefused()
{
    if (const QString reason = requireLoopDevices(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    ScratchLoopDevice loop(m_dir.filePath(QStringLiteral("mounted.img")), 16 * kMiB);
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));
    QVERIFY(runCommand(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), loop.devicePath()}).succeeded());
    // Declared after the loop device, so the file system is unmounted before the device under it
    // is released.
    ScratchMount mounted(loop.devicePath(), QStringLiteral("ext4"));
    QVERIFY2(mounted.isValid(), qPrintable(mounted.error()));

    // The exclusive open keeps the image off a disk whose file system is still in use.
    LinuxFileOperations device;
    QString printed;
    FileError result;
    {
        StdoutCapture capture;
        result = device.OpenDevice(loop.devicePath().toStdString());
        printed = capture.text();
    }
    QCOMPARE(result, FileError::OpenError);
    // Only the end is compared; what is printed before the refusal is left open here.
    QVERIFY2(printed.endsWith(QLatin1String("Authorization failed\n")), qPrintable(printed));
    QVERIFY(!device.IsOpen());
}

QTEST_GUILESS_MAIN(TestLinuxFileOperations)
#include "test_linuxfileoperations.moc"
