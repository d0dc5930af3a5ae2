// Rates of the pipeline's primitives on this machine:
//  - SHA-256 of 8 MiB blocks through AcceleratedCryptographicHash, beside a plain
//    OpenSSL EVP digest loop over the same blocks (what `openssl speed -evp sha256
//    -bytes 8388608` measures), run alternately in this process; the accumulator
//    should reach at least 0.9 of the plain loop;
//  - QCryptographicHash on the same blocks, for comparison;
//  - slot hand-offs per second through a RingBuffer between two threads;
//  - the resident memory of the two rings of one download as sized for this
//    machine, after every slot has been written once (their worst case).
//
// Usage: bench_primitives [seconds per round, default 1]

#include "acceleratedcryptographichash.h"
#include "ringbuffer.h"
#include "systemmemorymanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QtGlobal>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr size_t BlockSize = 8 * 1024 * 1024;
constexpr int Rounds = 5;

// Bytes per second of digestOne over the block, for about `seconds`.
double measureRate(const std::function<void()> &digestOne, double seconds)
{
    QElapsedTimer timer;
    timer.start();
    quint64 blocks = 0;
    do {
        digestOne();
        ++blocks;
    } while (timer.nsecsElapsed() < qint64(seconds * 1e9));
    return double(blocks) * double(BlockSize) / (double(timer.nsecsElapsed()) / 1e9);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mibPerSecond(double bytesPerSecond)
{
    return bytesPerSecond / (1024.0 * 1024.0);
}

// Hand-offs per second from a producer thread to a consumer thread.
double measureHandOffs(quint64 numSlots, quint64 slotSize, double seconds)
{
    RingBuffer ring(numSlots, slotSize, 4096);
    std::atomic<bool> stop{false};
    quint64 consumed = 0;

    QElapsedTimer timer;
    timer.start();
    std::thread consumer([&] {
        for (;;) {
            RingBuffer::Slot *slot = ring.acquireReadSlot(100);
            if (!slot) {
                if (ring.isProducerDone() && ring.filledCount() == 0) {
                    return;
                }
                continue;
            }
            ++consumed;
            ring.releaseReadSlot(slot);
        }
    });
    std::thread producer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            RingBuffer::Slot *slot = ring.acquireWriteSlot(100);
            if (!slot) {
                continue;
            }
            slot->data[0] = 1;
            slot->dataSize = 1;
            ring.releaseWriteSlot(slot);
        }
        ring.producerDone();
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    producer.join();
    consumer.join();
    return double(consumed) / (double(timer.nsecsElapsed()) / 1e9);
}

// Peak resident memory of this process in KiB (VmHWM), -1 if unknown.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // Size 0 under /proc: read to the end.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).simplified().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

void fillEverySlot(RingBuffer &ring)
{
    for (quint64 i = 0; i < ring.numSlots(); ++i) {
        RingBuffer::Slot *slot = ring.acquireWriteSlot(100);
        std::fill_n(slot->data, slot->capacity, char(i));
        ring.releaseWriteSlot(slot);
        ring.releaseReadSlot(ring.acquireReadSlot(100));
    }
}

void reportDownloadRings()
{
    SystemMemoryManager &memory = SystemMemoryManager::instance();
    quint64 inputSlots = 0, writeSlots = 0, inputSlotSize = 0, writeSlotSize = 0;
    const quint64 total = memory.getCoordinatedRingBufferConfig(memory.getOptimalInputBufferSize(),
                                                                memory.getOptimalWriteBufferSize(), inputSlots,
                                                                writeSlots, inputSlotSize, writeSlotSize);
    const qint64 before = peakResidentKiB();
    RingBuffer input(inputSlots, inputSlotSize, memory.pageSize());
    RingBuffer write(writeSlots, writeSlotSize, memory.pageSize());
    const qint64 allocated = peakResidentKiB();
    fillEverySlot(input);
    fillEverySlot(write);
    const qint64 filled = peakResidentKiB();

    std::printf("Rings of one download (total %lld MiB, available %lld MiB)\n",
                static_cast<long long>(memory.getTotalMemoryMB()),
                static_cast<long long>(memory.getAvailableMemoryMB()));
    std::printf("  input %llu x %llu KiB, write %llu x %llu KiB = %llu MiB\n",
                static_cast<unsigned long long>(inputSlots), static_cast<unsigned long long>(inputSlotSize / 1024),
                static_cast<unsigned long long>(writeSlots), static_cast<unsigned long long>(writeSlotSize / 1024),
                static_cast<unsigned long long>(total / (1024 * 1024)));
    std::printf("  peak resident: %lld MiB before, %lld MiB allocated, %lld MiB with every slot written\n",
                static_cast<long long>(before / 1024), static_cast<long long>(allocated / 1024),
                static_cast<long long>(filled / 1024));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The ring's allocation lines would drown the table.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;

    // First, while the process is still small.
    reportDownloadRings();

    std::vector<char> block(BlockSize);
    std::mt19937_64 generator(20240601);
    for (size_t i = 0; i < BlockSize; i += sizeof(quint64)) {
        const quint64 value = generator();
        std::copy_n(reinterpret_cast<const char *>(&value), sizeof(value), block.data() + i);
    }

    const EVP_MD *sha256 = EVP_sha256();
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char evpDigest[EVP_MAX_MD_SIZE];
    const auto plainEvp = [&] {
        unsigned int length = 0;
        EVP_DigestInit_ex(context, sha256, nullptr);
        EVP_DigestUpdate(context, block.data(), block.size());
        EVP_DigestFinal_ex(context, evpDigest, &length);
    };

    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    const auto accumulator = [&] {
        hash.reset();
        hash.addData(block.data(), block.size());
        (void)hash.result();
    };

    // Same digest from both, or the comparison means nothing.
    plainEvp();
    accumulator();
    if (QByteArray(reinterpret_cast<const char *>(evpDigest), 32) != hash.result()) {
        std::fprintf(stderr, "digests differ\n");
        return 2;
    }

    std::vector<double> evpRates, accumulatorRates;
    for (int round = 0; round < Rounds; ++round) {
        evpRates.push_back(measureRate(plainEvp, seconds));
        accumulatorRates.push_back(measureRate(accumulator, seconds));
    }
    EVP_MD_CTX_free(context);

    QCryptographicHash qtHash(QCryptographicHash::Sha256);
    const double qtRate = measureRate(
        [&] {
            qtHash.reset();
            qtHash.addData(QByteArrayView(block.data(), qsizetype(block.size())));
            (void)qtHash.result();
        },
        seconds);

    const double evpRate = median(evpRates);
    const double accumulatorRate = median(accumulatorRates);
    const double ratio = accumulatorRate / evpRate;
    std::printf("SHA-256 on 8 MiB blocks, median of %d rounds of %.1f s\n", Rounds, seconds);
    std::printf("  plain OpenSSL EVP loop         %8.1f MiB/s\n", mibPerSecond(evpRate));
    std::printf("  AcceleratedCryptographicHash   %8.1f MiB/s  (%.3f of EVP, target >= 0.900: %s)\n",
                mibPerSecond(accumulatorRate), ratio, ratio >= 0.9 ? "met" : "NOT met");
    std::printf("  QCryptographicHash             %8.1f MiB/s\n", mibPerSecond(qtRate));

    std::printf("RingBuffer hand-offs between two threads, %.1f s each\n", seconds);
    for (const quint64 slotCount : {4, 18, 64}) {
        for (const quint64 slotSize : {quint64(4096), quint64(BlockSize)}) {
            const double rate = measureHandOffs(slotCount, slotSize, seconds);
            std::printf("  %3llu slots of %5llu KiB       %10.0f slots/s\n", static_cast<unsigned long long>(slotCount),
                        static_cast<unsigned long long>(slotSize / 1024), rate);
        }
    }
    return ratio >= 0.9 ? 0 : 1;
}
