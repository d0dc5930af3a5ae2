// Writes 1 GiB through the asynchronous write queue to a loop device made for the run, and
// the same through `dd oflag=direct bs=8M`, alternating, and prints both rates.
//
//   bench_device_io [--dir DIRECTORY] [--rounds N] [--buffered-loop]
//
// Needs root (it attaches a loop device). The backing file is created in DIRECTORY
// (default /var/tmp), fully allocated, and removed at the end; by default the loop device
// writes through to it with direct I/O, so both writers meet the disk rather than the page
// cache.

#include "file_operations.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kTotal = 1024 * kMiB;
// Divides kTotal exactly: 1024 MiB / 8 MiB = 128 blocks, so both writers transfer the same number
// of bytes.
constexpr qint64 kBlock = 8 * kMiB;
constexpr int kQueueDepth = 16;
// As the pipeline does: the write ring holds a couple of slots more than can be in flight.
constexpr int kBuffers = kQueueDepth + 2;

// The exit code stays -1 unless the program ended normally; output holds standard output followed
// by standard error.
struct Command {
    int exitCode = -1;
    QString output;
};

// Blocks without a time limit, as a run of dd may take long. The output is trimmed so that a
// device path printed with a newline can be used directly.
Command run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(-1);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError()).trimmed()};
}

// losetup -j prints lines such as "/dev/loop0: ...", so the text before the first colon is the
// device. The result is empty when no loop device uses the file.
QString loopDeviceOf(const QString &backingFile)
{
    return run(QStringLiteral("losetup"), {QStringLiteral("-j"), backingFile}).output.section(QLatin1Char(':'), 0, 0);
}

// For example, 1 GiB in 2,000,000,000 ns is 1024 / 2 = 512 MiB/s. A time of zero or less gives 0
// instead of a division by zero.
double mibPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return nanoseconds > 0 ? double(bytes) / double(kMiB) / (double(nanoseconds) / 1e9) : 0.0;
}

// Free buffers of the ring; a buffer comes back when its write has been called back.
class BufferPool {
public:
    // Aligns each buffer to 4096 bytes, as direct I/O needs aligned memory.
    explicit BufferPool(int count)
    {
        for (int i = 0; i < count; ++i) {
            void *memory = nullptr;
            if (::posix_memalign(&memory, 4096, kBlock) != 0)
                std::abort();
            // Touches every page now, so page faults do not fall into the timed section; each
            // buffer gets its own byte value, from 0x5a to 0x6b for 18 buffers.
            std::memset(memory, 0x5a + i, kBlock);
            m_all.push_back(static_cast<uint8_t *>(memory));
            m_free.push_back(m_all.back());
        }
    }
    // Frees the lent buffers too, so every write must have been called back before the pool goes.
    ~BufferPool()
    {
        for (uint8_t *buffer : m_all)
            std::free(buffer);
    }
    // Blocks while all buffers are in use, which holds the producer back to the pace of the
    // completed writes.
    uint8_t *take()
    {
        std::unique_lock lock(m_mutex);
        m_returned.wait(lock, [this] { return !m_free.empty(); });
        uint8_t *buffer = m_free.back();
        m_free.pop_back();
        return buffer;
    }
    // Notifies after releasing the mutex, so the woken thread does not at once block on it. One
    // buffer can serve only one waiter.
    void giveBack(uint8_t *buffer)
    {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(buffer);
        }
        m_returned.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<uint8_t *> m_all;
    std::vector<uint8_t *> m_free;
};

// Nanoseconds for 1 GiB through the queue, or -1 after a failure.
qint64 writeThroughQueue(const QString &device)
{
    auto file = olvn_obrel::CreatePlatformFileOperations();
    if (file->OpenDevice(device.toStdString()) != olvn_obrel::FileError::Success)
        return -1;
    file->SetAsyncQueueDepth(kQueueDepth);
    file->Seek(0);
    BufferPool pool(kBuffers);
    // Atomic because the write callback may run on another thread than the loop that reads it.
    std::atomic<bool> failed{false};

    QElapsedTimer timer;
    timer.start();
    // A failure ends the loop early; blocks already queued are still waited for below.
    for (qint64 written = 0; written < kTotal && !failed; written += kBlock) {
        uint8_t *buffer = pool.take();
        file->AsyncWriteSequential(buffer, kBlock, [&pool, &failed, buffer](olvn_obrel::FileError error, size_t) {
            // The flag is set before the buffer returns, so a loop woken by that buffer sees the
            // failure at its next check.
            if (error != olvn_obrel::FileError::Success)
                failed = true;
            pool.giveBack(buffer);
        });
    }
    // Waiting comes first, so that all writes are done before the sync and before the flag is
    // read. The sync belongs to the measured time, as conv=fsync does for dd.
    const bool ok = file->WaitForPendingWrites() == olvn_obrel::FileError::Success
        && file->ForceSync() == olvn_obrel::FileError::Success && !failed;
    const qint64 elapsed = timer.nsecsElapsed();
    file->Close();
    return ok ? elapsed : -1;
}

qint64 writeThroughDd(const QString &device)
{
    QElapsedTimer timer;
    timer.start();
    // The count is 1024 MiB / 8 MiB = 128 blocks. The measured time includes starting the dd
    // process, and status=none leaves only error messages in the output.
    const Command dd = run(QStringLiteral("dd"),
                           {QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + device, QStringLiteral("oflag=direct"),
                            QStringLiteral("bs=8M"), QStringLiteral("count=%1").arg(kTotal / kBlock),
                            QStringLiteral("conv=fsync"), QStringLiteral("status=none")});
    const qint64 elapsed = timer.nsecsElapsed();
    if (dd.exitCode != 0) {
        std::fprintf(stderr, "dd failed: %s\n", qPrintable(dd.output));
        return -1;
    }
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption dirOption(QStringLiteral("dir"), QStringLiteral("directory of the backing file"),
                                       QStringLiteral("directory"), QStringLiteral("/var/tmp"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("runs of each writer"),
                                          QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption bufferedOption(QStringLiteral("buffered-loop"),
                                            QStringLiteral("let the loop device write through the page cache"));
    parser.addOptions({dirOption, roundsOption, bufferedOption});
    parser.addHelpOption();
    parser.process(app);

    // Exit code 2 tells "not measured" apart from 1, which reports a failure.
    if (::geteuid() != 0) {
        std::printf("bench_device_io: needs root to attach a loop device; nothing was measured.\n");
        return 2;
    }

    // The process id keeps the files of simultaneous runs apart.
    const QString backingFile = parser.value(dirOption) + QStringLiteral("/tavix-device-io-bench-%1.img").arg(::getpid());
    {
        // O_EXCL refuses a file that already exists instead of overwriting it, and O_CLOEXEC keeps
        // the descriptor out of the child processes.
        const int fd = ::open(QFile::encodeName(backingFile).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // posix_fallocate() returns its error number directly. Reserving all the space up front
        // keeps block allocation out of the timed writes.
        if (fd < 0 || ::posix_fallocate(fd, 0, kTotal) != 0) {
            std::fprintf(stderr, "cannot allocate %s\n", qPrintable(backingFile));
            return 1;
        }
        ::close(fd);
    }
    const bool buffered = parser.isSet(bufferedOption);
    // With -f losetup picks a free loop device, and --show makes it print the path.
    const Command attached = run(QStringLiteral("losetup"),
                                 {QStringLiteral("-f"), QStringLiteral("--show"),
                                  QStringLiteral("--direct-io=") + (buffered ? QStringLiteral("off") : QStringLiteral("on")),
                                  backingFile});
    const QString device = attached.output;
    // The printed path is checked against losetup's own list before anything is written, because
    // both writers overwrite that device from its start.
    if (attached.exitCode != 0 || device.isEmpty() || loopDeviceOf(backingFile) != device) {
        std::fprintf(stderr, "losetup failed: %s\n", qPrintable(attached.output));
        QFile::remove(backingFile);
        return 1;
    }

    std::printf("device %s over %s (loop direct I/O %s), %lld MiB per run in %lld MiB blocks, queue depth %d\n",
                qPrintable(device), qPrintable(backingFile), buffered ? "off" : "on", kTotal / kMiB, kBlock / kMiB,
                kQueueDepth);
    std::vector<double> queueRates;
    std::vector<double> ddRates;
    // Text that is no number converts to 0, so "abc", 0 and -4 all give one round.
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    bool ok = true;
    for (int round = 1; round <= rounds && ok; ++round) {
        const qint64 dd = writeThroughDd(device);
        const qint64 queue = writeThroughQueue(device);
        // Either writer returns -1 on failure. The round is then dropped whole, which keeps both
        // rate lists the same length.
        ok = dd > 0 && queue > 0;
        if (!ok)
            break;
        ddRates.push_back(mibPerSecond(kTotal, dd));
        queueRates.push_back(mibPerSecond(kTotal, queue));
        std::printf("round %d: queue %8.1f MiB/s   dd oflag=direct bs=8M %8.1f MiB/s\n", round, queueRates.back(),
                    ddRates.back());
        // Shows each round at once even when the output goes to a pipe or file.
        std::fflush(stdout);
    }

    // Detaches only while the device still belongs to this backing file, so a loop device reused
    // by someone else is left alone. The lookup needs the file, so removal comes after it.
    if (loopDeviceOf(backingFile) == device)
        run(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
    QFile::remove(backingFile);
    // Checked after the clean-up, so a failed write also leaves through the detach and removal
    // above.
    if (!ok) {
        std::fprintf(stderr, "a write failed\n");
        return 1;
    }
    // Reaching this point means at least one round succeeded, so neither list is empty and
    // max_element() can be dereferenced. The two best rates may come from different rounds; 500
    // against 400 MiB/s prints a ratio of 1.250.
    const double queueBest = *std::max_element(queueRates.begin(), queueRates.end());
    const double ddBest = *std::max_element(ddRates.begin(), ddRates.end());
    std::printf("best: queue %.1f MiB/s, dd %.1f MiB/s, queue/dd %.3f\n", queueBest, ddBest, queueBest / ddBest);
    return 0;
}
