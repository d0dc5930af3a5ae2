/*
 * Qt Test cases for the sizing rules of SystemMemoryManager and for its Linux memory probe. Most
 * cases are table driven: a `_data` slot adds rows, and the slot of the same name runs once per
 * row against a static `...For` function that takes the memory figures as plain arguments. The
 * cases that need a manager object get one through managerWith(), which puts a fake probe in front
 * of a ProbeFigures struct held by the test. The test changes that struct between calls and reads
 * its counters to see what was measured. The last cases use the real probe and compare it with
 * sysinfo() and /proc/meminfo, so they run only on Linux.
 */
#include "systemmemorymanager.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/sysinfo.h>

namespace {

constexpr quint64 KiB = 1024;
constexpr quint64 MiB = 1024 * KiB;
// Signed, unlike KiB and MiB, because it is used for image sizes and probe figures, which are
// qint64 and use -1 for failure. The product is formed in quint64 and converted afterwards.
constexpr qint64 GiB = qint64(1024 * MiB);

// Memory figures a test sets; -1 is a failed measurement, as from the real probe.
struct ProbeFigures {
    qint64 totalBytes = -1;
    qint64 availableBytes = -1;
    qint64 pageSize = -1;
    // The counters sit here rather than in the fake probe because the probe is handed over to the
    // manager in a unique_ptr, and this struct is what the test can still reach. They let a test
    // tell a stored figure from one measured again.
    int totalCalls = 0;
    int availableCalls = 0;
};

// Stands in for the machine. It reads the figures at the moment of each call, so a change the test
// makes after building the manager is seen by the next measurement.
class FakeMemoryProbe : public SystemMemoryManager::MemoryProbe
{
public:
    explicit FakeMemoryProbe(ProbeFigures *figures)
        : _figures(figures)
    {
    }
    qint64 totalMemoryBytes() override
    {
        // Counted before the figure is returned, so a failed measurement of -1 counts as well.
        ++_figures->totalCalls;
        return _figures->totalBytes;
    }
    qint64 availableMemoryBytes() override
    {
        ++_figures->availableCalls;
        return _figures->availableBytes;
    }
    qint64 pageSize() override { return _figures->pageSize; }

private:
    // Borrowed, not owned. The struct must outlive the manager that holds this probe; the tests
    // ensure this by declaring the figures before the manager, as locals are destroyed in reverse
    // order.
    ProbeFigures *_figures;
};

// Builds a manager that measures through the given figures. The manager takes ownership of the
// probe, while the figures stay with the caller.
SystemMemoryManager managerWith(ProbeFigures *figures)
{
    return SystemMemoryManager(std::make_unique<FakeMemoryProbe>(figures));
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them as test functions. A slot
// ending in `_data` is not a test itself but supplies the rows for its namesake, so both names
// must be changed together.
class TestSystemMemoryManager : public QObject
{
    Q_OBJECT

private slots:
    void syncConfiguration_data();
    void syncConfiguration();
    void writeBufferSize_data();
    void writeBufferSize();
    void inputBufferSize_data();
    void inputBufferSize();
    void verifyBufferSize_data();
    void verifyBufferSize();
    void cacheQueueLimits_data();
    void cacheQueueLimits();
    void ringBufferConfig_data();
    void ringBufferConfig();
    void ringsAndDecoderStayWithinBudget_data();
    void ringsAndDecoderStayWithinBudget();
    void xzDecoderMemory_data();
    void xzDecoderMemory();
    void implausibleTotalFallsBackTo4GiB_data();
    void implausibleTotalFallsBackTo4GiB();
    void failingProbeGivesFallbackSizes();
    void firstMeasurementIsKept();
    void coordinatedConfigReportsThroughOutParameters();
    void linuxProbeReadsMeminfo_data();
    void linuxProbeReadsMeminfo();
    void linuxProbeMatchesKernel();
};

void TestSystemMemoryManager::syncConfiguration_data()
{
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<qint64>("intervalMB");
    QTest::addColumn<qint64>("intervalMs");
    QTest::addColumn<QString>("tier");

    // The interval rows fit total / 64 with a floor of 16 MB below 2048 MB: 512 / 64 = 8 is raised
    // to 16, and 2000 / 64 = 31.25 is cut to 31. The tier is given as a literal, which Qt Test
    // converts for the QString column.
    QTest::newRow("512") << qint64(512) << qint64(16) << qint64(3000) << "Low memory (512MB)";
    QTest::newRow("1024") << qint64(1024) << qint64(16) << qint64(3000) << "Low memory (1024MB)";
    QTest::newRow("2000") << qint64(2000) << qint64(31) << qint64(3000) << "Low memory (2000MB)";
    QTest::newRow("2047") << qint64(2047) << qint64(31) << qint64(3000) << "Low memory (2047MB)";
    // From 2048 MB the rows fit total / 80 with a floor of 32 MB: 2048 / 80 = 25.6 is raised to
    // 32. The pair 2639 and 2640 marks the point where the division first passes the floor, 2640 /
    // 80 = 33.
    QTest::newRow("2048") << qint64(2048) << qint64(32) << qint64(5000) << "Medium memory (2048MB)";
    QTest::newRow("2639") << qint64(2639) << qint64(32) << qint64(5000) << "Medium memory (2639MB)";
    QTest::newRow("2640") << qint64(2640) << qint64(33) << qint64(5000) << "Medium memory (2640MB)";
    QTest::newRow("8191") << qint64(8191) << qint64(102) << qint64(5000) << "Medium memory (8191MB)";
    // From 8192 MB the rows fit total / 64 again, now with a cap: 16384 / 64 = 256 just reaches
    // it, and 32768 / 64 = 512 is cut to 256. Together with 8191 this pins the tier boundary,
    // where the interval jumps from 102 to 128 MB.
    QTest::newRow("8192") << qint64(8192) << qint64(128) << qint64(7000) << "High memory (8192MB)";
    QTest::newRow("16384") << qint64(16384) << qint64(256) << qint64(7000) << "High memory (16384MB)";
    QTest::newRow("32768") << qint64(32768) << qint64(256) << qint64(7000) << "High memory (32768MB)";
}

void TestSystemMemoryManager::syncConfiguration()
{
    QFETCH(qint64, totalMB);
    QFETCH(qint64, intervalMB);
    QFETCH(qint64, intervalMs);
    QFETCH(QString, tier);

    const auto config = SystemMemoryManager::syncConfigurationFor(totalMB);
    // The rows hold MiB to stay readable, while the configuration holds bytes.
    QCOMPARE(config.syncIntervalBytes, intervalMB * qint64(MiB));
    QCOMPARE(config.syncIntervalMs, intervalMs);
    QCOMPARE(config.memoryTier, tier);
}

void TestSystemMemoryManager::writeBufferSize_data()
{
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<quint64>("page");
    QTest::addColumn<quint64>("size");

    // The totals come in pairs around a boundary, such as 1023 and 1024, so that a comparison
    // changed from < to <= fails a row. The sizes are quint64 expressions because a row value must
    // have exactly the type of its column.
    QTest::newRow("1023") << qint64(1023) << quint64(4096) << 512 * KiB;
    QTest::newRow("1024") << qint64(1024) << quint64(4096) << 1 * MiB;
    QTest::newRow("2047") << qint64(2047) << quint64(4096) << 1 * MiB;
    QTest::newRow("2048") << qint64(2048) << quint64(4096) << 2 * MiB;
    QTest::newRow("4095") << qint64(4095) << quint64(4096) << 2 * MiB;
    QTest::newRow("4096") << qint64(4096) << quint64(4096) << 4 * MiB;
    QTest::newRow("8191") << qint64(8191) << quint64(4096) << 4 * MiB;
    QTest::newRow("8192") << qint64(8192) << quint64(4096) << 8 * MiB;
    QTest::newRow("16384") << qint64(16384) << quint64(4096) << 8 * MiB;
    // Rounding to whole pages, then the 16 MiB cap.
    QTest::newRow("1023, 3 MiB pages") << qint64(1023) << 3 * MiB << 3 * MiB;
    // Shows the order of the two steps: 8 MiB is first rounded up to one 24 MiB page, then cut to
    // 16 MiB. The cap wins even though the result is then no longer a whole number of pages.
    QTest::newRow("8192, 24 MiB pages") << qint64(8192) << 24 * MiB << 16 * MiB;
}

void TestSystemMemoryManager::writeBufferSize()
{
    QFETCH(qint64, totalMB);
    QFETCH(quint64, page);
    QFETCH(quint64, size);

    QCOMPARE(SystemMemoryManager::writeBufferSizeFor(totalMB, page), size);
}

void TestSystemMemoryManager::inputBufferSize_data()
{
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<quint64>("page");
    QTest::addColumn<quint64>("size");

    QTest::newRow("1023") << qint64(1023) << quint64(4096) << 128 * KiB;
    QTest::newRow("1024") << qint64(1024) << quint64(4096) << 256 * KiB;
    QTest::newRow("2047") << qint64(2047) << quint64(4096) << 256 * KiB;
    QTest::newRow("2048") << qint64(2048) << quint64(4096) << 512 * KiB;
    QTest::newRow("4096") << qint64(4096) << quint64(4096) << 1 * MiB;
    QTest::newRow("8191") << qint64(8191) << quint64(4096) << 1 * MiB;
    QTest::newRow("8192") << qint64(8192) << quint64(4096) << 2 * MiB;
    QTest::newRow("16383") << qint64(16383) << quint64(4096) << 2 * MiB;
    QTest::newRow("16384") << qint64(16384) << quint64(4096) << 4 * MiB;
    // No floor: a page larger than the slot raises it to one page.
    QTest::newRow("1023, 192 KiB pages") << qint64(1023) << 192 * KiB << 192 * KiB;
}

void TestSystemMemoryManager::inputBufferSize()
{
    QFETCH(qint64, totalMB);
    QFETCH(quint64, page);
    QFETCH(quint64, size);

    QCOMPARE(SystemMemoryManager::inputBufferSizeFor(totalMB, page), size);
}

void TestSystemMemoryManager::verifyBufferSize_data()
{
    QTest::addColumn<qint64>("imageSize");
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<quint64>("size");

    const qint64 hundredMiB = 100 * qint64(MiB);
    // With 4096 MB the memory leaves the base size unchanged, so these rows show the effect of the
    // image size alone. A negative size, as from an unknown image, lands in the smallest class.
    QTest::newRow("negative image") << qint64(-1) << qint64(4096) << 256 * KiB;
    QTest::newRow("100 MiB - 1") << hundredMiB - 1 << qint64(4096) << 256 * KiB;
    QTest::newRow("100 MiB") << hundredMiB << qint64(4096) << 2 * MiB;
    QTest::newRow("1 GiB - 1") << GiB - 1 << qint64(4096) << 2 * MiB;
    QTest::newRow("1 GiB") << GiB << qint64(4096) << 4 * MiB;
    QTest::newRow("4 GiB - 1") << 4 * GiB - 1 << qint64(4096) << 4 * MiB;
    QTest::newRow("4 GiB") << 4 * GiB << qint64(4096) << 8 * MiB;
    // With a small image the base is 256 KiB and only the memory varies: half of it below 1024 MB,
    // three quarters (192 KiB) below 2048 MB, and the full base from there on.
    QTest::newRow("small, T 1023") << qint64(0) << qint64(1023) << 128 * KiB;
    QTest::newRow("small, T 1024") << qint64(0) << qint64(1024) << 192 * KiB;
    QTest::newRow("small, T 2047") << qint64(0) << qint64(2047) << 192 * KiB;
    QTest::newRow("small, T 2048") << qint64(0) << qint64(2048) << 256 * KiB;
    // Here the upper boundary is exclusive, unlike the other tiers: exactly 8192 MB keeps the 8
    // MiB base, and 8193 MB gives one and a half times as much, 12 MiB.
    QTest::newRow("4 GiB, T 8192 stays at base") << 4 * GiB << qint64(8192) << 8 * MiB;
    QTest::newRow("4 GiB, T 8193") << 4 * GiB << qint64(8193) << 12 * MiB;
    // Both factors at work: the 4 MiB base of a 1 GiB image times three quarters for 1024 MB gives
    // 3 MiB.
    QTest::newRow("1 GiB, T 1024") << GiB << qint64(1024) << 3 * MiB;
}

void TestSystemMemoryManager::verifyBufferSize()
{
    QFETCH(qint64, imageSize);
    QFETCH(qint64, totalMB);
    QFETCH(quint64, size);

    // The page size is fixed at 4096, and the expected sizes in the table are whole multiples of
    // it, so rounding plays no part in these rows.
    QCOMPARE(SystemMemoryManager::verifyBufferSizeFor(imageSize, totalMB, 4096), size);
}

void TestSystemMemoryManager::cacheQueueLimits_data()
{
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<qint64>("bytes");

    // The chunk and byte limits do not grow in step: from 1024 to 2048 MB the chunks go from 16 to
    // 24 while the bytes double. Both columns are therefore needed to pin a tier.
    QTest::newRow("1023") << qint64(1023) << 8 << qint64(8 * MiB);
    QTest::newRow("1024") << qint64(1024) << 16 << qint64(16 * MiB);
    QTest::newRow("2048") << qint64(2048) << 24 << qint64(32 * MiB);
    QTest::newRow("4095") << qint64(4095) << 24 << qint64(32 * MiB);
    QTest::newRow("4096") << qint64(4096) << 32 << qint64(64 * MiB);
    QTest::newRow("8192") << qint64(8192) << 48 << qint64(128 * MiB);
}

void TestSystemMemoryManager::cacheQueueLimits()
{
    QFETCH(qint64, totalMB);
    QFETCH(int, chunks);
    QFETCH(qint64, bytes);

    const auto limits = SystemMemoryManager::cacheQueueLimitsFor(totalMB);
    QCOMPARE(limits.maxChunks, chunks);
    QCOMPARE(limits.maxBytes, bytes);
}

void TestSystemMemoryManager::ringBufferConfig_data()
{
    QTest::addColumn<quint64>("wantedInput");
    QTest::addColumn<quint64>("wantedWrite");
    QTest::addColumn<qint64>("availableMB");
    QTest::addColumn<quint64>("page");
    QTest::addColumn<quint64>("budget");
    QTest::addColumn<quint64>("inputSlots");
    QTest::addColumn<quint64>("inputSlotSize");
    QTest::addColumn<quint64>("writeSlots");
    QTest::addColumn<quint64>("writeSlotSize");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<bool>("scaled");
    QTest::addColumn<bool>("exceeds");

    // Sizes unchanged when they fit; the write ring stops at 16 queued writes + 2.
    QTest::newRow("A 100: budget 30 MiB") << 256 * KiB << 1 * MiB << qint64(100) << quint64(4096) << quint64(31457280)
                                          << quint64(40) << 256 * KiB << quint64(18) << 1 * MiB << quint64(29360128)
                                          << false << false;
    // The total may pass the budget, because the lower limit on write slots is applied after the
    // split: 20 MiB / 3 MiB = 6 is raised to 8, giving 10 + 24 = 34 MiB against a budget of 30. It
    // is still below 40 % of the available 100 MB, so `exceeds` stays false.
    QTest::newRow("need equals a fitting budget") << 1 * MiB << 3 * MiB << qint64(100) << quint64(4096)
                                                  << quint64(31457280) << quint64(10) << 1 * MiB << quint64(8)
                                                  << 3 * MiB << quint64(35651584) << false << false;
    // This machine (24 GiB): 30 % of A would give 512 x 4 MiB + 256 x 8 MiB = 4 GiB;
    // the ceiling leaves the fewest write slots and the rest to the decoder.
    QTest::newRow("A 23715, high tier") << 4 * MiB << 8 * MiB << qint64(23715) << quint64(4096) << 96 * MiB
                                        << quint64(8) << 4 * MiB << quint64(8) << 8 * MiB << quint64(100663296)
                                        << false << false;
    // 30 % of 2000 MB would be 600 MiB, so the 96 MiB ceiling applies. Input gets 32 MiB / 512 KiB
    // = 64 slots; for writing, 64 MiB / 2 MiB = 32 is cut to 18.
    QTest::newRow("A 2000, ceiling") << 512 * KiB << 2 * MiB << qint64(2000) << quint64(4096) << 96 * MiB
                                     << quint64(64) << 512 * KiB << quint64(18) << 2 * MiB << quint64(71303168)
                                     << false << false;
    // Clamps of the slot counts.
    QTest::newRow("input count capped at 512") << 32 * KiB << 512 * KiB << qint64(800) << quint64(4096)
                                               << 96 * MiB << quint64(512) << 32 * KiB << quint64(18)
                                               << 512 * KiB << quint64(26214400) << false << false;
    QTest::newRow("input count raised to 4") << 4 * MiB << 256 * KiB << qint64(100) << quint64(4096)
                                             << quint64(31457280) << quint64(4) << 4 * MiB << quint64(18)
                                             << 256 * KiB << quint64(21495808) << false << false;
    QTest::newRow("write count raised to 8") << 128 * KiB << 3 * MiB << qint64(100) << quint64(4096)
                                             << quint64(31457280) << quint64(80) << 128 * KiB << quint64(8)
                                             << 3 * MiB << quint64(35651584) << false << false;
    // Budget raised to 4 MiB, sizes scaled; the lower limits then exceed 40 % of A.
    QTest::newRow("A 10: scaled") << 256 * KiB << 1 * MiB << qint64(10) << quint64(4096) << 4 * MiB << quint64(18)
                                  << quint64(73728) << quint64(8) << quint64(696320) << quint64(6897664) << true
                                  << true;
    // The same request with larger pages. Slots come out as whole 16 KiB pages, 64 KiB and 672
    // KiB, and the smaller input slot lets 21 instead of 18 fit into the input share.
    QTest::newRow("A 10: scaled, 16 KiB pages") << 256 * KiB << 1 * MiB << qint64(10) << quint64(16384) << 4 * MiB
                                                << quint64(21) << quint64(65536) << quint64(8) << quint64(688128)
                                                << quint64(6881280) << true << true;
    QTest::newRow("A 0: as A 10") << 256 * KiB << 1 * MiB << qint64(0) << quint64(4096) << 4 * MiB << quint64(18)
                                  << quint64(73728) << quint64(8) << quint64(696320) << quint64(6897664) << true
                                  << true;
    // A scaled slot keeps at least one page. The tiny input slots then give a high count, 1365 KiB
    // / 4 KiB = 341, and the eight write slots alone take over 22 MiB of a 4 MiB budget.
    QTest::newRow("input scaled to one page") << 8 * KiB << 16 * MiB << qint64(10) << quint64(4096) << 4 * MiB
                                              << quint64(341) << quint64(4096) << quint64(8) << quint64(2961408)
                                              << quint64(25088000) << true << true;
    // Scaling and exceeding are separate results: five input slots of 252 KiB and 18 write slots
    // of 8 KiB make 1404 KiB, well below the 4 MiB share, so `scaled` is true and `exceeds` is
    // false.
    QTest::newRow("write scaled to two pages") << 16 * MiB << 8 * KiB << qint64(10) << quint64(4096) << 4 * MiB
                                               << quint64(5) << quint64(258048) << quint64(18) << quint64(8192)
                                               << quint64(1437696) << true << false;
}

void TestSystemMemoryManager::ringBufferConfig()
{
    QFETCH(quint64, wantedInput);
    QFETCH(quint64, wantedWrite);
    QFETCH(qint64, availableMB);
    QFETCH(quint64, page);

    const auto config = SystemMemoryManager::ringBufferConfigFor(wantedInput, wantedWrite, availableMB, page);
    // QTEST compares with the named column of the current row, so the expected values need no
    // QFETCH. The budget and counts come before the total, so a failure names the first figure
    // that went wrong rather than only the sum.
    QTEST(config.budget, "budget");
    QTEST(config.inputSlots, "inputSlots");
    QTEST(config.inputSlotSize, "inputSlotSize");
    QTEST(config.writeSlots, "writeSlots");
    QTEST(config.writeSlotSize, "writeSlotSize");
    QTEST(config.totalBytes, "total");
    QTEST(config.scaled, "scaled");
    QTEST(config.exceedsAvailableShare, "exceeds");
}

void TestSystemMemoryManager::ringsAndDecoderStayWithinBudget_data()
{
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<qint64>("availableMB");

    // Each machine size is combined with three states: all memory free, far more reported than any
    // of the listed totals (4 TiB, given in MB), and only 300 MB free, where 30 % gives a 90 MiB
    // budget just under the ceiling.
    for (const qint64 totalMB : {512, 1024, 2048, 4096, 8192, 16384, 24102, 65536, 1048576}) {
        QTest::addRow("T %lld, all available", totalMB) << totalMB << totalMB;
        QTest::addRow("T %lld, A 4 TiB", totalMB) << totalMB << qint64(4 * 1024 * 1024);
        QTest::addRow("T %lld, A 300", totalMB) << totalMB << qint64(300);
    }
}

void TestSystemMemoryManager::ringsAndDecoderStayWithinBudget()
{
    QFETCH(qint64, totalMB);
    QFETCH(qint64, availableMB);

    // With the slot sizes the worker asks for, both rings of one download and the
    // xz decoder beside them fit in what a write may keep resident, with room for
    // the rest of the process; the write ring never holds more than the device
    // queue plus two slots.
    const quint64 page = 4096;
    const auto config = SystemMemoryManager::ringBufferConfigFor(SystemMemoryManager::inputBufferSizeFor(totalMB, page),
                                                                 SystemMemoryManager::writeBufferSizeFor(totalMB, page),
                                                                 availableMB, page);
    // The decoder limit depends on the memory the rings really take, so the ring configuration has
    // to be computed first and its total passed on.
    const quint64 decoder = SystemMemoryManager::xzDecoderMemoryFor(totalMB, availableMB, config.totalBytes);
    // Compared with the ceiling and not with config.budget, because the minimum slot counts can
    // push the total above the budget of a configuration.
    QVERIFY2(config.totalBytes <= SystemMemoryManager::RingBudgetCeiling, qPrintable(QString::number(config.totalBytes)));
    QVERIFY2(config.totalBytes + decoder <= SystemMemoryManager::PipelineMemoryBudget,
             qPrintable(QStringLiteral("%1 + %2").arg(config.totalBytes).arg(decoder)));
    QVERIFY(SystemMemoryManager::PipelineMemoryBudget < SystemMemoryManager::WriteMemoryBudget);
    QVERIFY(config.writeSlots <= 18);
    QVERIFY(config.writeSlots >= 8);
    QVERIFY(config.inputSlots >= 4);
}

void TestSystemMemoryManager::xzDecoderMemory_data()
{
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<qint64>("availableMB");
    QTest::addColumn<quint64>("ringBytes");
    QTest::addColumn<quint64>("limit");

    // An xz write's rings: four input slots of 4 MiB, four write slots of 8 MiB.
    QTest::newRow("what the rings leave of the pipeline budget") << qint64(24102) << qint64(20000) << 48 * MiB
                                                                 << 400 * MiB;
    // 40 % of 500 MB is 200, less 40 for the rings leaves 160 MiB. A quarter of the 4096 MB total
    // would be 1024.
    QTest::newRow("40 % of the available memory, less the rings") << qint64(4096) << qint64(500) << 40 * MiB
                                                                  << 160 * MiB;
    // A quarter of 1024 MB is 256 MiB, below the 400 - 20 = 380 that the available memory would
    // allow. The rings are not subtracted from the quarter.
    QTest::newRow("a quarter of a small machine") << qint64(1024) << qint64(1000) << 20 * MiB << 256 * MiB;
    // 40 % of 60 MB is 24, less than the 30 MiB of the rings. The difference is negative, so an
    // unsigned subtraction without a check would wrap to a huge limit instead of ending at the 16
    // MiB floor.
    QTest::newRow("nothing left: the floor") << qint64(512) << qint64(60) << 30 * MiB << 16 * MiB;
}

void TestSystemMemoryManager::xzDecoderMemory()
{
    QFETCH(qint64, totalMB);
    QFETCH(qint64, availableMB);
    QFETCH(quint64, ringBytes);
    QTEST(SystemMemoryManager::xzDecoderMemoryFor(totalMB, availableMB, ringBytes), "limit");
}

void TestSystemMemoryManager::implausibleTotalFallsBackTo4GiB_data()
{
    QTest::addColumn<qint64>("totalBytes");
    QTest::addColumn<qint64>("totalMB");
    QTest::addColumn<bool>("warns");

    QTest::newRow("failed") << qint64(-1) << qint64(4096) << true;
    QTest::newRow("zero") << qint64(0) << qint64(4096) << true;
    // The test for plausibility works on whole megabytes: one byte less than 1 MiB gives 0 MB and
    // falls back, while exactly 1 MiB gives 1 and is accepted, however small.
    QTest::newRow("below 1 MiB") << qint64(MiB - 1) << qint64(4096) << true;
    QTest::newRow("1 MiB") << qint64(MiB) << qint64(1) << false;
    // A total that is not a whole number of MiB is cut, not rounded up: 24680696 KiB / 1024 =
    // 24102.2.
    QTest::newRow("24 GiB") << qint64(24680696) * qint64(KiB) << qint64(24102) << false;
}

void TestSystemMemoryManager::implausibleTotalFallsBackTo4GiB()
{
    QFETCH(qint64, totalBytes);
    QFETCH(qint64, totalMB);
    QFETCH(bool, warns);

    ProbeFigures figures;
    figures.totalBytes = totalBytes;
    auto manager = managerWith(&figures);
    if (warns) {
        // ignoreMessage does more than silence the log: Qt Test fails the function if the
        // announced message does not appear. It must be set up before the call that logs, and the
        // text has to match exactly.
        QTest::ignoreMessage(QtWarningMsg, "Warning: Could not detect system memory, assuming 4GB");
    }
    const QString detected = QStringLiteral("Detected total system memory: %1 MB on Linux").arg(totalMB);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(detected));
    QCOMPARE(manager.getTotalMemoryMB(), totalMB);
}

void TestSystemMemoryManager::failingProbeGivesFallbackSizes()
{
    ProbeFigures figures; // every measurement fails
    auto manager = managerWith(&figures);

    QTest::ignoreMessage(QtWarningMsg, "Warning: Could not detect system memory, assuming 4GB");
    // This first call does the measuring and logs the warning. The order of the next lines matters
    // for the message set up above, since later calls reuse the 4096 MB without measuring again.
    QCOMPARE(manager.getTotalMemoryMB(), qint64(4096));
    // The two available figures treat failure differently: the platform figure reports 0, so a
    // caller can see that nothing was measured, while getAvailableMemoryMB() puts the total in its
    // place.
    QCOMPARE(manager.getPlatformAvailableMemoryMB(), qint64(0));
    QCOMPARE(manager.getAvailableMemoryMB(), qint64(4096));
    QCOMPARE(manager.pageSize(), quint64(4096));

    QTest::ignoreMessage(QtDebugMsg, "Adaptive sync configuration: Medium memory (4096MB)");
    // 4096 / 80 = 51.2, cut to 51, the same rule as in the syncConfiguration rows.
    QTest::ignoreMessage(QtDebugMsg, "- Sync interval: 51 MB");
    QTest::ignoreMessage(QtDebugMsg, "- Time interval: 5000 ms");
    QTest::ignoreMessage(QtDebugMsg, "- Platform: Linux");
    const auto sync = manager.calculateSyncConfiguration();
    QCOMPARE(sync.syncIntervalBytes, qint64(51 * MiB));

    QTest::ignoreMessage(QtDebugMsg, "Optimal write buffer size: 4096 KB for 4096 MB system");
    QCOMPARE(manager.getOptimalWriteBufferSize(), 4 * MiB);
    QCOMPARE(manager.getOptimalInputBufferSize(), 1 * MiB);
    QCOMPARE(manager.getAdaptiveVerifyBufferSize(GiB), 4 * MiB);
    QCOMPARE(manager.getCacheWriterQueueLimits().maxChunks, 32);
    // All the sizes above came from one measurement, although that measurement failed: the
    // fallback is stored like a real total.
    QCOMPARE(figures.totalCalls, 1);
}

void TestSystemMemoryManager::firstMeasurementIsKept()
{
    ProbeFigures figures;
    figures.totalBytes = 8 * GiB;
    figures.availableBytes = 0; // not measurable at first: the total stands in and is kept
    figures.pageSize = 16384;
    auto manager = managerWith(&figures);

    QCOMPARE(manager.getAvailableMemoryMB(), qint64(8192));
    // Both figures now differ from what was stored, so a second measurement would show up in the
    // values as well as in the counters.
    figures.availableBytes = 3 * GiB;
    figures.totalBytes = 2 * GiB;
    QCOMPARE(manager.getAvailableMemoryMB(), qint64(8192));
    QCOMPARE(manager.getTotalMemoryMB(), qint64(8192));
    QCOMPARE(figures.totalCalls, 1);
    // Has to be checked before getPlatformAvailableMemoryMB() is called, as that goes to the probe
    // again and raises the count.
    QCOMPARE(figures.availableCalls, 1);

    // The platform figure is measured anew on each call.
    QCOMPARE(manager.getPlatformAvailableMemoryMB(), qint64(3072));
    figures.availableBytes = 1 * GiB;
    QCOMPARE(manager.getPlatformAvailableMemoryMB(), qint64(1024));
    QCOMPARE(manager.pageSize(), quint64(16384));

    // A positive first measurement is kept as well.
    ProbeFigures second;
    second.totalBytes = 8 * GiB;
    second.availableBytes = 5 * GiB;
    auto other = managerWith(&second);
    QCOMPARE(other.getAvailableMemoryMB(), qint64(5120));
    second.availableBytes = 100 * qint64(MiB);
    QCOMPARE(other.getAvailableMemoryMB(), qint64(5120));
    QCOMPARE(second.availableCalls, 1);
}

void TestSystemMemoryManager::coordinatedConfigReportsThroughOutParameters()
{
    // The same figures as the row "A 10: scaled" of ringBufferConfig, this time through the
    // manager, so that the probe, the log output and the out parameters are covered too.
    ProbeFigures figures;
    figures.totalBytes = 2 * GiB;
    figures.availableBytes = 10 * qint64(MiB);
    figures.pageSize = 4096;
    auto manager = managerWith(&figures);

    quint64 inputSlots = 0, writeSlots = 0, inputSlotSize = 0, writeSlotSize = 0;
    QTest::ignoreMessage(QtDebugMsg,
                         "Buffer sizes scaled for low memory: input 256 KB -> 72 KB, write 1024 KB -> 680 KB");
    QTest::ignoreMessage(QtWarningMsg,
                         "Warning: Ring buffer allocation 6 MB exceeds 40% of available memory ( 10 MB) - using minimum "
                         "viable configuration");
    QTest::ignoreMessage(QtDebugMsg,
                         "Coordinated ring buffer config: available= 10 MB total_system= 2048 MB budget= 4 MB");
    // The logged megabytes are cut to whole numbers: 18 x 72 KB = 1296 KB shows as 1 MB, 8 x 680
    // KB = 5440 KB as 5 MB, and the sum of 6736 KB as 6 MB. The 65 % is taken from the bytes, not
    // from the rounded 6 of 10.
    QTest::ignoreMessage(QtDebugMsg, "  Input: 18 slots x 72 KB = 1 MB");
    QTest::ignoreMessage(QtDebugMsg, "  Write: 8 slots x 680 KB = 5 MB");
    QTest::ignoreMessage(QtDebugMsg, "  Total: 6 MB ( 65 % of available)");
    const quint64 total = manager.getCoordinatedRingBufferConfig(256 * KiB, 1 * MiB, inputSlots, writeSlots,
                                                                 inputSlotSize, writeSlotSize);
    QCOMPARE(total, quint64(6897664));
    QCOMPARE(inputSlots, quint64(18));
    QCOMPARE(writeSlots, quint64(8));
    QCOMPARE(inputSlotSize, quint64(73728));
    QCOMPARE(writeSlotSize, quint64(696320));
}

void TestSystemMemoryManager::linuxProbeReadsMeminfo_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("totalBytes");     // -1: taken from sysinfo()
    QTest::addColumn<qint64>("availableBytes"); // -1: taken from sysinfo()

    // The kB of meminfo means 1024 bytes: 2097152 kB is 2 GiB. The value of MemFree differs from
    // MemAvailable, so reading the wrong key fails the row.
    QTest::newRow("kernel layout") << QByteArray("MemTotal:        2097152 kB\nMemFree:          524288 kB\n"
                                                 "MemAvailable:    1048576 kB\nBuffers:           15796 kB\n")
                                   << 2 * GiB << GiB;
    QTest::newRow("keys in another order") << QByteArray("MemAvailable: 4 kB\nMemTotal: 8 kB\n") << qint64(8192)
                                           << qint64(4096);
    // Each figure falls back on its own: the total still comes from the file when only
    // MemAvailable is missing.
    QTest::newRow("no MemAvailable") << QByteArray("MemTotal: 2097152 kB\nMemFree: 524288 kB\n") << 2 * GiB
                                     << qint64(-1);
    QTest::newRow("prefix of another key") << QByteArray("MemTotalX: 8 kB\nMemAvailable: 4 kB\n") << qint64(-1)
                                           << qint64(4096);
    // Text and negative numbers count as not readable. A negative value must not get through as a
    // figure, as it would look like a failed measurement to the caller.
    QTest::newRow("unreadable value") << QByteArray("MemTotal: lots kB\nMemAvailable: -5 kB\n") << qint64(-1)
                                      << qint64(-1);
    QTest::newRow("unknown unit") << QByteArray("MemTotal: 8 MB\nMemAvailable: 4 kB\n") << qint64(-1)
                                  << qint64(4096);
    QTest::newRow("empty file") << QByteArray() << qint64(-1) << qint64(-1);
}

void TestSystemMemoryManager::linuxProbeReadsMeminfo()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, totalBytes);
    QFETCH(qint64, availableBytes);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("meminfo")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the buffered content to disk; the probe opens the file by name and would
    // otherwise find it empty.
    file.close();

    // The `struct` keyword is required because sysinfo is also the name of the function, which
    // hides the type.
    struct sysinfo info {};
    QCOMPARE(sysinfo(&info), 0);
    // totalram counts units of mem_unit bytes. Widening to qint64 before multiplying avoids an
    // overflow where unsigned long has 32 bits.
    const qint64 kernelTotal = qint64(info.totalram) * info.mem_unit;

    SystemMemoryManager::LinuxMemoryProbe probe(file.fileName());
    QCOMPARE(probe.totalMemoryBytes(), totalBytes == -1 ? kernelTotal : totalBytes);
    if (availableBytes == -1) {
        // Free memory and buffers move between calls; only their presence is stable.
        const qint64 fromKernel = probe.availableMemoryBytes();
        QVERIFY(fromKernel > 0);
        QVERIFY(fromKernel <= kernelTotal);
    } else {
        QCOMPARE(probe.availableMemoryBytes(), availableBytes);
    }
}

void TestSystemMemoryManager::linuxProbeMatchesKernel()
{
    struct sysinfo info {};
    QCOMPARE(sysinfo(&info), 0);

    // /proc files report a size of 0: the figures must come from their content
    // itself, not from the sysinfo() fallback.
    const qint64 kernelTotal = qint64(info.totalram) * info.mem_unit;
    const QString meminfo = QStringLiteral("/proc/meminfo");
    // Called directly rather than through a probe object, because totalMemoryBytes() would return
    // the same number from sysinfo() if reading the file had failed, and the test would pass
    // without noticing.
    QCOMPARE(SystemMemoryManager::LinuxMemoryProbe::meminfoBytes(meminfo, "MemTotal"), kernelTotal);
    QVERIFY(SystemMemoryManager::LinuxMemoryProbe::meminfoBytes(meminfo, "MemAvailable") > 0);

    SystemMemoryManager::LinuxMemoryProbe fromProc;
    // With no file to read, the total and the available memory can come only from the fallback.
    SystemMemoryManager::LinuxMemoryProbe missingFile(QStringLiteral("/nonexistent/meminfo"));
    QCOMPARE(fromProc.totalMemoryBytes(), kernelTotal);
    QCOMPARE(missingFile.totalMemoryBytes(), kernelTotal);
    QVERIFY(fromProc.availableMemoryBytes() > 0);
    QVERIFY(missingFile.availableMemoryBytes() > 0);
    QVERIFY(fromProc.pageSize() > 0);
}

// Provides a main() with a QCoreApplication, so the tests run without a display. The .moc include
// below it is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestSystemMemoryManager)
#include "tst_systemmemorymanager.moc"
