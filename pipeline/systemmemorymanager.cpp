/*
 * Turns the machine's total and available memory into buffer sizes, slot counts, sync intervals
 * and a decoder memory limit. A probe supplies raw byte counts, which the manager converts to MB
 * and keeps after the first reading, so later decisions rest on the same figures. The functions
 * ending in "For" are plain arithmetic on their arguments; the getters feed them the detected
 * values, and several log the result. Ring sizes are worked out first in the decoder limit, since
 * the decoder gets what the rings leave over.
 */
#include "systemmemorymanager.h"

#include <QDebug>
#include <QFile>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr quint64 KiB = 1024;
constexpr quint64 MiB = SystemMemoryManager::MiB;
constexpr quint64 GiB = 1024 * MiB;
constexpr qint64 AssumedTotalMemoryMB = 4096;
constexpr quint64 DefaultPageSize = 4096;

// Rounds up to whole pages, taking 4096 for a page size of 0: 5000 bytes become 8192.
quint64 roundUpToPages(quint64 size, quint64 page)
{
    page = page ? page : DefaultPageSize;
    return (size + page - 1) / page * page;
}

// Rounds down, so the result may be 0 for less than one page; callers that need memory must set
// their own minimum.
quint64 roundDownToPages(quint64 size, quint64 page)
{
    page = page ? page : DefaultPageSize;
    return size / page * page;
}

} // namespace

SystemMemoryManager::LinuxMemoryProbe::LinuxMemoryProbe(QString meminfoPath)
    : _meminfoPath(std::move(meminfoPath))
{
}

// Returns the value of one key in bytes, or -1 when the file cannot be opened, the key is absent,
// or the number or unit is not understood. Zero is a valid reading. A line "MemTotal: 16384 kB"
// gives 16384 * 1024 = 16777216.
qint64 SystemMemoryManager::LinuxMemoryProbe::meminfoBytes(const QString &path, const char *key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // Files under /proc report a size of 0, so read to the end rather than by size.
    const QByteArray content = file.readAll();
    // The colon makes the whole key match, not just the start of a longer one.
    const QByteArray wanted = QByteArray(key) + ':';
    for (const QByteArray &line : content.split('\n')) {
        if (!line.startsWith(wanted)) {
            continue;
        }
        // Collapses the column padding, so the number is field 0 and the unit field 1; value()
        // yields an empty array where a field is missing.
        const QList<QByteArray> fields = line.mid(wanted.size()).simplified().split(' ');
        bool ok = false;
        const qint64 value = fields.value(0).toLongLong(&ok);
        if (!ok || value < 0) {
            return -1;
        }
        const QByteArray unit = fields.value(1);
        if (unit == "kB") {
            return value * qint64(KiB);
        }
        // A number without a unit is taken as bytes; an unknown unit is an error rather than a
        // wrong size.
        return unit.isEmpty() ? value : -1;
    }
    return -1;
}

qint64 SystemMemoryManager::LinuxMemoryProbe::totalMemoryBytes()
{
    const qint64 bytes = meminfoBytes(_meminfoPath, "MemTotal");
    if (bytes >= 0) {
        return bytes;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return -1;
    }
    // sysinfo counts in blocks of mem_unit bytes, so the product is needed to get bytes.
    return qint64(info.totalram) * qint64(info.mem_unit);
}

qint64 SystemMemoryManager::LinuxMemoryProbe::availableMemoryBytes()
{
    const qint64 bytes = meminfoBytes(_meminfoPath, "MemAvailable");
    if (bytes >= 0) {
        return bytes;
    }
    // Without MemAvailable, free memory plus buffers is the closest the kernel tells.
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return -1;
    }
    return (qint64(info.freeram) + qint64(info.bufferram)) * qint64(info.mem_unit);
}

qint64 SystemMemoryManager::LinuxMemoryProbe::pageSize()
{
    return sysconf(_SC_PAGESIZE);
}

SystemMemoryManager &SystemMemoryManager::instance()
{
    // Built on first use; C++ guarantees that simultaneous first calls create only one.
    static SystemMemoryManager manager(std::make_unique<LinuxMemoryProbe>());
    return manager;
}

SystemMemoryManager::SystemMemoryManager(std::unique_ptr<MemoryProbe> probe)
    : _probe(std::move(probe))
{
}

SystemMemoryManager::~SystemMemoryManager() = default;

quint64 SystemMemoryManager::pageSize()
{
    const qint64 page = _probe->pageSize();
    return page > 0 ? quint64(page) : DefaultPageSize;
}

// Reads the probe once and keeps the answer; -1 marks a value not read yet. A failed probe or less
// than 1 MiB is replaced by the assumed 4096 MB, so callers get a positive number.
qint64 SystemMemoryManager::getTotalMemoryMB()
{
    if (_totalMemoryMB != -1) {
        return _totalMemoryMB;
    }
    const qint64 bytes = _probe->totalMemoryBytes();
    _totalMemoryMB = bytes > 0 ? bytes / qint64(MiB) : 0;
    if (bytes < qint64(MiB)) {
        qWarning() << "Warning: Could not detect system memory, assuming 4GB";
        _totalMemoryMB = AssumedTotalMemoryMB;
    }
    qDebug() << "Detected total system memory:" << _totalMemoryMB << "MB on" << "Linux";
    return _totalMemoryMB;
}

// A failed reading and one under 1 MiB both become 0, which getAvailableMemoryMB() takes as
// unknown.
qint64 SystemMemoryManager::getPlatformAvailableMemoryMB()
{
    const qint64 bytes = _probe->availableMemoryBytes();
    return bytes > 0 ? bytes / qint64(MiB) : 0;
}

// The first positive figure is kept, so ring sizes and decoder limits are planned from one
// snapshot and do not follow later changes in free memory. When nothing usable is reported, total
// memory stands in for it.
qint64 SystemMemoryManager::getAvailableMemoryMB()
{
    if (_availableMemoryMB > 0) {
        return _availableMemoryMB;
    }
    qint64 available = getPlatformAvailableMemoryMB();
    if (available <= 0) {
        available = getTotalMemoryMB();
    }
    _availableMemoryMB = available;
    return _availableMemoryMB;
}

// The interval grows with memory inside each tier: 1536 MB gives 24 MiB, 4096 MB gives 51 MiB and
// 8192 MB gives 128 MiB. The lower bounds of 16 and 32 MiB take effect below 1024 MB and 2560 MB,
// and the upper bound of 256 MiB is reached at 16384 MB.
SystemMemoryManager::SyncConfiguration SystemMemoryManager::syncConfigurationFor(qint64 totalMB)
{
    SyncConfiguration config;
    if (totalMB < 2048) {
        config.syncIntervalBytes = std::max<qint64>(16, totalMB / 64) * qint64(MiB);
        config.syncIntervalMs = 3000;
        config.memoryTier = QStringLiteral("Low memory (%1MB)").arg(totalMB);
    } else if (totalMB < 8192) {
        config.syncIntervalBytes = std::max<qint64>(32, totalMB / 80) * qint64(MiB);
        config.syncIntervalMs = 5000;
        config.memoryTier = QStringLiteral("Medium memory (%1MB)").arg(totalMB);
    } else {
        config.syncIntervalBytes = std::min<qint64>(256, totalMB / 64) * qint64(MiB);
        config.syncIntervalMs = 7000;
        config.memoryTier = QStringLiteral("High memory (%1MB)").arg(totalMB);
    }
    return config;
}

SystemMemoryManager::SyncConfiguration SystemMemoryManager::calculateSyncConfiguration()
{
    const SyncConfiguration config = syncConfigurationFor(getTotalMemoryMB());
    qDebug().noquote() << "Adaptive sync configuration:" << config.memoryTier;
    qDebug() << "- Sync interval:" << config.syncIntervalBytes / qint64(MiB) << "MB";
    qDebug() << "- Time interval:" << config.syncIntervalMs << "ms";
    qDebug() << "- Platform:" << "Linux";
    return config;
}

quint64 SystemMemoryManager::writeBufferSizeFor(qint64 totalMB, quint64 pageSize)
{
    quint64 base;
    if (totalMB < 1024) {
        base = 512 * KiB;
    } else if (totalMB < 2048) {
        base = 1 * MiB;
    } else if (totalMB < 4096) {
        base = 2 * MiB;
    } else if (totalMB < 8192) {
        base = 4 * MiB;
    } else {
        base = 8 * MiB;
    }
    // The base sizes are already whole multiples of a 4096-byte page, so rounding and clamping
    // change something only with much larger pages. The clamp comes last and wins over page
    // rounding.
    return std::clamp(roundUpToPages(base, pageSize), 256 * KiB, 16 * MiB);
}

quint64 SystemMemoryManager::getOptimalWriteBufferSize()
{
    const qint64 totalMB = getTotalMemoryMB();
    const quint64 size = writeBufferSizeFor(totalMB, pageSize());
    qDebug() << "Optimal write buffer size:" << size / KiB << "KB for" << totalMB << "MB system";
    return size;
}

// Before page rounding, the result is a quarter of the write buffer for the same memory below
// 16384 MB, and half of it from there on.
quint64 SystemMemoryManager::inputBufferSizeFor(qint64 totalMB, quint64 pageSize)
{
    quint64 size;
    if (totalMB < 1024) {
        size = 128 * KiB;
    } else if (totalMB < 2048) {
        size = 256 * KiB;
    } else if (totalMB < 4096) {
        size = 512 * KiB;
    } else if (totalMB < 8192) {
        size = 1 * MiB;
    } else if (totalMB < 16384) {
        size = 2 * MiB;
    } else {
        size = 4 * MiB;
    }
    return roundUpToPages(size, pageSize);
}

quint64 SystemMemoryManager::getOptimalInputBufferSize()
{
    return inputBufferSizeFor(getTotalMemoryMB(), pageSize());
}

// The image size picks a base and the memory then scales it: a 2 GiB image on a 1536 MB machine
// gets 4 MiB * 3 / 4 = 3 MiB. A negative image size falls into the smallest class. Exactly 8192 MB
// still uses the unscaled base here, whereas the other tables already put it in the next step.
quint64 SystemMemoryManager::verifyBufferSizeFor(qint64 imageSize, qint64 totalMB, quint64 pageSize)
{
    quint64 base;
    if (imageSize < qint64(100 * MiB)) {
        base = 256 * KiB;
    } else if (imageSize < qint64(GiB)) {
        base = 2 * MiB;
    } else if (imageSize < qint64(4 * GiB)) {
        base = 4 * MiB;
    } else {
        base = 8 * MiB;
    }

    quint64 size;
    if (totalMB < 1024) {
        size = base / 2;
    } else if (totalMB < 2048) {
        size = base * 3 / 4;
    } else if (totalMB <= 8192) {
        size = base;
    } else {
        size = base + base / 2;
    }
    return roundUpToPages(size, pageSize);
}

quint64 SystemMemoryManager::getAdaptiveVerifyBufferSize(qint64 imageSize)
{
    return verifyBufferSizeFor(imageSize, getTotalMemoryMB(), pageSize());
}

// The second value of each pair is a byte amount that doubles with every memory step, from 8 MiB
// up to 128 MiB.
SystemMemoryManager::CacheQueueLimits SystemMemoryManager::cacheQueueLimitsFor(qint64 totalMB)
{
    if (totalMB < 1024) {
        return {8, qint64(8 * MiB)};
    }
    if (totalMB < 2048) {
        return {16, qint64(16 * MiB)};
    }
    if (totalMB < 4096) {
        return {24, qint64(32 * MiB)};
    }
    if (totalMB < 8192) {
        return {32, qint64(64 * MiB)};
    }
    return {48, qint64(128 * MiB)};
}

SystemMemoryManager::CacheQueueLimits SystemMemoryManager::getCacheWriterQueueLimits()
{
    return cacheQueueLimitsFor(getTotalMemoryMB());
}

// Plans both rings from the wanted slot sizes. Sizes shrink only if the minimum slot counts would
// not fit the budget; the counts then follow from the final sizes. The budget is a target, not a
// hard limit, because the minimum counts and sizes are applied after it.
SystemMemoryManager::RingBufferConfig SystemMemoryManager::ringBufferConfigFor(quint64 inputSize, quint64 writeSize,
                                                                               qint64 availableMB, quint64 pageSize)
{
    const quint64 available = quint64(std::max<qint64>(availableMB, 0));
    pageSize = pageSize ? pageSize : DefaultPageSize;

    RingBufferConfig config;
    config.inputSlotSize = inputSize;
    config.writeSlotSize = writeSize;
    // 31457280 is 30 * 1048576, so this is 30 % of the available memory in bytes: 1000 MB gives
    // 300 MiB before the clamp. Multiplying first keeps the fraction that an early division would
    // lose.
    config.budget = std::clamp((available * 31457280) / 100, 4 * MiB, RingBudgetCeiling);

    // The 4 and 8 are the same minimum slot counts that the clamps below enforce, so change them
    // together.
    const quint64 need = 4 * inputSize + 8 * writeSize;
    if (need > config.budget) {
        // The input side gives up more than the write side: decompression keeps
        // its large blocks, the download just refills small slots more often.
        const double x = double(config.budget) / double(need);
        // Input shrinks by x to the power 1.5 and write by the square root of x. A budget of 9 MiB
        // against a need of 36 MiB gives x = 0.25: a 1 MiB input slot becomes 128 KiB, a 4 MiB
        // write slot 2 MiB.
        const quint64 scaledInput = quint64(std::trunc(x * std::sqrt(x) * double(inputSize)));
        const quint64 scaledWrite = quint64(std::trunc(x / std::sqrt(x) * double(writeSize)));
        // Rounding down could reach 0, so an input slot keeps at least one page and a write slot
        // two.
        config.inputSlotSize = std::max(roundDownToPages(scaledInput, pageSize), pageSize);
        config.writeSlotSize = std::max(roundDownToPages(scaledWrite, pageSize), 2 * pageSize);
        config.scaled = true;
    }

    const quint64 inputShare = config.budget / 3;
    const quint64 writeShare = (2 * config.budget) / 3;
    // One third of the budget goes to input and two thirds to write. Using at least 1 as divisor
    // avoids dividing by zero when a caller asks for empty slots. In the 9 MiB example, input gets
    // 3 MiB / 128 KiB = 24 slots, while write has room for 3 slots of 2 MiB and is raised to 8.
    config.inputSlots = std::clamp<quint64>(inputShare / std::max<quint64>(config.inputSlotSize, 1), 4, 512);
    const quint64 writeSlots = std::clamp<quint64>(writeShare / std::max<quint64>(config.writeSlotSize, 1), 8, 256);
    config.writeSlots = std::min(writeSlots, MaxWriteRingSlots);
    // Tells that the cap lowered the count; the memory saved this way is not passed on to the
    // input ring.
    config.writeSlotsCapped = writeSlots > MaxWriteRingSlots;

    config.totalBytes = config.inputSlots * config.inputSlotSize + config.writeSlots * config.writeSlotSize;
    // 10485760 / 25 is 40 % of 1048576, so 1000 MB available sets the mark at 400 MiB. It is only
    // reported: the plan stays as it is.
    config.exceedsAvailableShare = config.totalBytes > (available * 10485760) / 25;
    return config;
}

// Returns the planned bytes of both rings and fills the four reference arguments. Slot sizes may
// come back smaller than requested, so the caller must allocate with the returned ones.
quint64 SystemMemoryManager::getCoordinatedRingBufferConfig(quint64 inputSize, quint64 writeSize, quint64 &inputSlots,
                                                            quint64 &writeSlots, quint64 &inputSlotSize,
                                                            quint64 &writeSlotSize)
{
    const qint64 availableMB = getAvailableMemoryMB();
    const qint64 totalMB = getTotalMemoryMB();
    const RingBufferConfig config = ringBufferConfigFor(inputSize, writeSize, availableMB, pageSize());

    inputSlots = config.inputSlots;
    writeSlots = config.writeSlots;
    inputSlotSize = config.inputSlotSize;
    writeSlotSize = config.writeSlotSize;

    if (config.scaled) {
        qDebug() << "Buffer sizes scaled for low memory:" << "input" << inputSize / KiB << "KB ->"
                 << config.inputSlotSize / KiB << "KB," << "write" << writeSize / KiB << "KB ->"
                 << config.writeSlotSize / KiB << "KB";
    }
    if (config.exceedsAvailableShare) {
        qWarning() << "Warning: Ring buffer allocation" << config.totalBytes / MiB << "MB"
                   << "exceeds 40% of available memory (" << availableMB << "MB)"
                   << "- using minimum viable configuration";
    }

    const quint64 inputBytes = config.inputSlots * config.inputSlotSize;
    const quint64 writeBytes = config.writeSlots * config.writeSlotSize;
    // Skips the division when no available memory is known.
    const quint64 percent = availableMB < 1 ? 0 : config.totalBytes * 100 / (quint64(availableMB) * MiB);
    qDebug() << "Coordinated ring buffer config:" << "available=" << availableMB << "MB" << "total_system=" << totalMB
             << "MB" << "budget=" << config.budget / MiB << "MB";
    qDebug() << "  Input:" << config.inputSlots << "slots x" << config.inputSlotSize / KiB << "KB =" << inputBytes / MiB
             << "MB";
    qDebug() << "  Write:" << config.writeSlots << "slots x" << config.writeSlotSize / KiB << "KB =" << writeBytes / MiB
             << "MB";
    if (config.writeSlotsCapped) {
        qDebug() << "  Write ring capped at" << MaxWriteRingSlots << "slots (device queue depth" << DeviceQueueDepth
                 << "+ 2)";
    }
    qDebug() << "  Total:" << config.totalBytes / MiB << "MB" << "(" << percent << "% of available)";
    return config.totalBytes;
}

// With 1000 MB available, 40 % is 400 MiB; rings of 100 MiB leave 300 MiB for the decoder,
// provided the pipeline budget and a quarter of total memory are no tighter.
quint64 SystemMemoryManager::xzDecoderMemoryFor(qint64 totalMB, qint64 availableMB, quint64 ringBytes)
{
    // liblzma plans fewer threads below this, down to one; it never refuses a file.
    constexpr quint64 Floor = 16 * MiB;
    const quint64 total = quint64(std::max<qint64>(totalMB, 0)) * MiB;
    const quint64 available = quint64(std::max<qint64>(availableMB, 0)) * MiB;
    // Together with the rings: at most the pipeline budget and 40 % of the
    // available memory, as the rings themselves; alone, a quarter of the machine.
    const quint64 together = std::min(PipelineMemoryBudget, available / 5 * 2);
    // The values are unsigned, so rings larger than the shared amount must give 0 here instead of
    // wrapping to a huge limit.
    const quint64 beside = together > ringBytes ? together - ringBytes : 0;
    // The floor is applied last, so the decoder gets 16 MiB even when the rings have used up the
    // shared amount.
    return std::max(std::min(beside, total / 4), Floor);
}

// Plans the rings again from the default input and write sizes, so the limit fits only a pipeline
// that uses those. Use the overload when the memory beside the decoder is different.
quint64 SystemMemoryManager::getXzDecoderMemoryLimit()
{
    const qint64 totalMB = getTotalMemoryMB();
    const qint64 availableMB = getAvailableMemoryMB();
    const quint64 page = pageSize();
    const RingBufferConfig rings = ringBufferConfigFor(inputBufferSizeFor(totalMB, page),
                                                       writeBufferSizeFor(totalMB, page), availableMB, page);
    const quint64 limit = xzDecoderMemoryFor(totalMB, availableMB, rings.totalBytes);
    qDebug() << "XZ decoder memory limit:" << limit / MiB << "MB" << "beside" << rings.totalBytes / MiB
             << "MB of ring buffers";
    return limit;
}

// For callers that know how many bytes they hold beside the decoder; no ring plan is made, and the
// given figure is subtracted as it is.
quint64 SystemMemoryManager::getXzDecoderMemoryLimit(quint64 besideBytes)
{
    const quint64 limit = xzDecoderMemoryFor(getTotalMemoryMB(), getAvailableMemoryMB(), besideBytes);
    qDebug() << "XZ decoder memory limit:" << limit / MiB << "MB" << "beside" << besideBytes / MiB
             << "MB of ring buffers and cache queue";
    return limit;
}
