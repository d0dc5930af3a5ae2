#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

// The one place that turns the machine's memory into sizes for the write
// pipeline: periodic-sync interval, slot sizes, the verification read size, the
// cache writer's queue limits and the two ring buffers of a download. Sizes are
// chosen by the total memory in MiB (the memory tier); the ring configuration
// also looks at the memory available at the first measurement. Nothing here
// allocates the buffers themselves.
//
// Every sizing is also offered as a pure function of (total MiB, available MiB,
// page size, arguments); the members add only the measurement, its caching and
// the log lines.
class SystemMemoryManager
{
public:
    static constexpr quint64 MiB = 1024 * 1024;

    // Writes the block writer keeps in flight on the device's asynchronous queue.
    static constexpr quint64 DeviceQueueDepth = 16;
    // A full device queue plus two slots for the decompressor to fill meanwhile.
    // More slots would buy no throughput and only let a device that stopped
    // completing writes go unnoticed longer by the ring's stall watchdog.
    static constexpr quint64 MaxWriteRingSlots = DeviceQueueDepth + 2;
    // What one whole write may keep resident, whatever the machine has.
    static constexpr quint64 WriteMemoryBudget = 512 * MiB;
    // The share of it for the two rings, the cache copy's queue and the xz
    // decoder together; the rest is the process itself and the download's own
    // buffers. The read-back's buffers come only after the rings and the decoder
    // are gone.
    static constexpr quint64 PipelineMemoryBudget = 448 * MiB;
    // The most both rings of one download may take together. Every slot is
    // touched as a ring cycles through it, so the rings end up resident in full;
    // beyond a few slots per side they buy no speed, while decoder memory buys
    // threads of a multi-block xz decode.
    static constexpr quint64 RingBudgetCeiling = 96 * MiB;
    // While the multi-threaded xz decoder runs it holds whole blocks of input
    // and output itself: the rings then only bridge the network and the device
    // queue, and what more slots would hold buys decoder threads instead.
    static constexpr quint64 XzInputRingSlots = 4;
    static constexpr quint64 XzWriteRingSlots = 4;
    // The cache copy's queue beside that decoder: it only rides out a slow moment
    // of the cache disk (caching gives up after half a second of a full queue),
    // and every byte it may hold is a byte the decoder may not.
    static constexpr quint64 XzCacheQueueBytes = 32 * MiB;
    // Reads of the verification that may wait to be hashed.
    static constexpr quint64 VerifyReadAheadBlocks = 4;

    struct SyncConfiguration {
        qint64 syncIntervalBytes = 0;
        qint64 syncIntervalMs = 0;
        QString memoryTier;
    };

    struct CacheQueueLimits {
        int maxChunks = 0;
        qint64 maxBytes = 0;
    };

    struct RingBufferConfig {
        quint64 inputSlots = 0;
        quint64 writeSlots = 0;
        quint64 inputSlotSize = 0;
        quint64 writeSlotSize = 0;
        quint64 budget = 0;
        quint64 totalBytes = 0;
        // The wanted slot sizes did not fit the budget and were shrunk.
        bool scaled = false;
        // The write ring would have had more slots than MaxWriteRingSlots.
        bool writeSlotsCapped = false;
        // The lower limits pushed the total above 40 % of the available memory.
        bool exceedsAvailableShare = false;
    };

    // The source of the memory figures. Each call measures anew; the manager
    // does the caching. A failed measurement returns -1.
    class MemoryProbe
    {
    public:
        virtual ~MemoryProbe() = default;
        virtual qint64 totalMemoryBytes() = 0;
        virtual qint64 availableMemoryBytes() = 0;
        virtual qint64 pageSize() = 0;
    };

    // MemTotal and MemAvailable from the meminfo file, sysinfo() where the file
    // or a key is missing, and sysconf(_SC_PAGESIZE).
    class LinuxMemoryProbe : public MemoryProbe
    {
    public:
        explicit LinuxMemoryProbe(QString meminfoPath = QStringLiteral("/proc/meminfo"));
        qint64 totalMemoryBytes() override;
        qint64 availableMemoryBytes() override;
        qint64 pageSize() override;

        // The value of one "Key: N kB" line of a meminfo file in bytes, -1 when
        // the file, the key or a readable value is missing.
        static qint64 meminfoBytes(const QString &path, const char *key);

    private:
        QString _meminfoPath;
    };

    // The process-wide instance, measuring this machine.
    static SystemMemoryManager &instance();

    explicit SystemMemoryManager(std::unique_ptr<MemoryProbe> probe);
    ~SystemMemoryManager();
    SystemMemoryManager(const SystemMemoryManager &) = delete;
    SystemMemoryManager &operator=(const SystemMemoryManager &) = delete;

    qint64 getTotalMemoryMB();
    qint64 getAvailableMemoryMB();
    qint64 getPlatformAvailableMemoryMB();
    SyncConfiguration calculateSyncConfiguration();
    quint64 getOptimalWriteBufferSize();
    quint64 getOptimalInputBufferSize();
    quint64 getAdaptiveVerifyBufferSize(qint64 imageSize);
    CacheQueueLimits getCacheWriterQueueLimits();
    quint64 getCoordinatedRingBufferConfig(quint64 inputSize, quint64 writeSize, quint64 &inputSlots,
                                           quint64 &writeSlots, quint64 &inputSlotSize, quint64 &writeSlotSize);
    // The memory the multi-threaded xz decoder may plan its threads with: what the
    // pipeline budget leaves beside the rings of a download with the usual slot
    // sizes, within the machine's tier.
    quint64 getXzDecoderMemoryLimit();
    // The same beside buffers (rings, the cache copy's queue) that hold
    // `besideBytes` at most.
    quint64 getXzDecoderMemoryLimit(quint64 besideBytes);

    // The system page size, 4096 when it cannot be read.
    quint64 pageSize();

    static SyncConfiguration syncConfigurationFor(qint64 totalMB);
    static quint64 writeBufferSizeFor(qint64 totalMB, quint64 pageSize);
    static quint64 inputBufferSizeFor(qint64 totalMB, quint64 pageSize);
    static quint64 verifyBufferSizeFor(qint64 imageSize, qint64 totalMB, quint64 pageSize);
    static CacheQueueLimits cacheQueueLimitsFor(qint64 totalMB);
    static RingBufferConfig ringBufferConfigFor(quint64 inputSize, quint64 writeSize, qint64 availableMB,
                                                quint64 pageSize);
    static quint64 xzDecoderMemoryFor(qint64 totalMB, qint64 availableMB, quint64 ringBytes);

private:
    std::unique_ptr<MemoryProbe> _probe;
    qint64 _totalMemoryMB = -1;
    qint64 _availableMemoryMB = -1;
};
