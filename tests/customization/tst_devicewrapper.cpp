/*
 * Checks a write-back block cache over a raw device and the partition lookup built on it, using an
 * in-memory device that records its reads and writes and can be told to fail. Each test builds a
 * device from an image, puts a DeviceWrapper on top, and then compares the recorded accesses, the
 * final contents or the thrown error text. The partition tests start from disk images made once in
 * initTestCase by real partitioning tools, and overwrite chosen bytes to reach each error path.
 * The device is declared before the wrapper in every test, because the wrapper's destructor still
 * syncs to it.
 */
#include "bufferfileoperations.h"
#include "fatimage.h"

#include <crc32.h>
#include <devicewrapper.h>
#include <devicewrapperpartition.h>
#include <partitiontable.h>

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>
#include <stdexcept>

using Operation = BufferFileOperations::Operation;

namespace {

constexpr quint64 block = DeviceWrapper::blockSize;

// A device whose every byte tells its own offset, so misplaced copies show.
QByteArray patternedImage(qsizetype size)
{
    QByteArray image(size, '\0');
    // 7 * i alone repeats every 256 bytes, so whole blocks would look alike. The i / 4096 term
    // shifts the pattern by one every 4096 bytes: offset 0 holds 0, while offset 4096 holds 28672
    // + 1, which is 1 after masking.
    for (qsizetype i = 0; i < size; ++i)
        image[i] = char((i * 7 + i / 4096) & 0xFF);
    return image;
}

// Keeps the order of the accesses, so a comparison checks the sequence as well as the set of
// offsets.
QList<quint64> offsetsOf(const std::vector<BufferFileOperations::Access> &accesses)
{
    QList<quint64> offsets;
    for (const auto &access : accesses)
        offsets << access.offset;
    return offsets;
}

// Bytes written over the fixture at an offset.
using Damage = QList<QPair<quint64, QByteArray>>;

// Gives the on-disk byte order of MBR and GPT fields whatever the host's order. The width of T
// decides how many bytes get overwritten, so callers name the type explicitly, as in
// littleEndian<quint32>(0) for a four-byte field.
template<typename T>
QByteArray littleEndian(T value)
{
    QByteArray bytes(sizeof(T), '\0');
    qToLittleEndian<T>(value, bytes.data());
    return bytes;
}

// An empty result means that nothing was thrown, which lets data rows use an empty string for
// success. Only std::runtime_error is caught; an exception of another type passes through to the
// caller.
QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// Qt Test runs the private slots as tests, calling initTestCase once before the others and each
// _data slot before the test that shares its name. A test with a _data slot runs once per row.
class TestDeviceWrapper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void loadsOnlyTheBlocksItNeeds_data();
    void loadsOnlyTheBlocksItNeeds();
    void writesNothingBeforeSyncAndBlockZeroLast();
    void keepsUntouchedBytesOfPartlyWrittenBlocks();
    void evictsTheLeastRecentlyUsedCleanBlocks();
    void deviceErrors_data();
    void deviceErrors();
    void failedSyncKeepsDataForRetry();
    void destructorSyncFailureIsLoggedNotThrown();

    void partitionWindowBounds_data();
    void partitionWindowBounds();

    void partitionLookup_data();
    void partitionLookup();
    void partitionBeyondDeviceIsRefused();

private:
    // Filled by initTestCase and only read afterwards. Tests damage the copy held by their own
    // device, so one row cannot affect the next.
    QByteArray _mbrDisk;
    // GPT disks by the tool that made them.
    QMap<QString, QByteArray> _gptDisks;
    // Holds the image files while the tools work on them; the directory is removed when the test
    // object is destroyed. The tests themselves use the contents loaded into memory.
    QTemporaryDir _dir;
};

void TestDeviceWrapper::initTestCase()
{
    QVERIFY(_dir.isValid());
    // Makes a zero-filled file of 4 MiB, which is 8192 sectors of 512 bytes. An empty path reports
    // failure.
    const auto blankDisk = [this](const QString &name) {
        const QString path = _dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(4 * 1024 * 1024))
            return QString();
        return path;
    };
    const auto contentsOf = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Two partitions on a 4 MiB disk, laid out by the partitioning tools themselves.
    const auto sfdiskDisk = [&](const QString &name, const QByteArray &script) {
        const QString path = blankDisk(name);
        if (path.isEmpty()
            || runTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), QStringLiteral("--no-reread"), QStringLiteral("--no-tell-kernel"), path}, script).exitCode != 0)
            return QByteArray();
        return contentsOf(path);
    };
    // Sizes are in sectors of 512 bytes: partition 1 covers sectors 2048 to 4095, partition 2
    // sectors 4096 to 5119. The GPT disks below use the same layout, so partitionLookup can expect
    // the same offsets from all three images.
    _mbrDisk = sfdiskDisk(QStringLiteral("mbr.img"),
                          "label: dos\nstart=2048, size=2048, type=c\nstart=4096, size=1024, type=83\n");
    _gptDisks.insert(QStringLiteral("sfdisk"),
                     sfdiskDisk(QStringLiteral("gpt.img"),
                                "label: gpt\nstart=2048, size=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                                "start=4096, size=1024\n"));
    const QString sgdiskPath = blankDisk(QStringLiteral("sgdisk.img"));
    // sgdisk takes first and last sector where sfdisk takes start and size, so 2048:4095 is the
    // same range as start=2048, size=2048.
    const ToolRun sgdisk = runTool(QStringLiteral("sgdisk"),
                                   {QStringLiteral("-n"), QStringLiteral("1:2048:4095"), QStringLiteral("-t"), QStringLiteral("1:0700"),
                                    QStringLiteral("-n"), QStringLiteral("2:4096:5119"), sgdiskPath});
    QVERIFY2(sgdisk.exitCode == 0, sgdisk.errors.constData());
    _gptDisks.insert(QStringLiteral("sgdisk"), contentsOf(sgdiskPath));
    // The sfdisk helper returns a value and reports failure as an empty array, so its results are
    // checked here. Without this the lookup tests would run on empty devices and fail with
    // misleading messages.
    QVERIFY2(!_mbrDisk.isEmpty() && !_gptDisks.value(QStringLiteral("sfdisk")).isEmpty()
                 && !_gptDisks.value(QStringLiteral("sgdisk")).isEmpty(),
             "the partitioning tools could not make the tables");
}

void TestDeviceWrapper::loadsOnlyTheBlocksItNeeds_data()
{
    QTest::addColumn<bool>("write");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QList<quint64>>("blocksRead");

    QTest::newRow("read of block 1") << false << block << block << QList<quint64>{block};
    QTest::newRow("read across a block boundary") << false << block - 10 << quint64(20) << QList<quint64>{0, block};
    QTest::newRow("read of nothing") << false << quint64(100) << quint64(0) << QList<quint64>{};
    // Only part of the block is replaced, so the rest must first come from the device.
    QTest::newRow("partial write of block 0") << true << quint64(0) << quint64(512) << QList<quint64>{0};
    // The range runs from the last byte of block 0 through the first byte of block 2. Block 1 is
    // overwritten completely, so loading it would be wasted work, and its offset must be missing
    // from the list.
    QTest::newRow("unaligned write over three blocks reads the partial two")
        << true << block - 1 << block + 2 << QList<quint64>{0, 2 * block};
    QTest::newRow("whole-block write") << true << 2 * block << block << QList<quint64>{};
}

void TestDeviceWrapper::loadsOnlyTheBlocksItNeeds()
{
    QFETCH(bool, write);
    QFETCH(quint64, offset);
    QFETCH(quint64, size);
    QFETCH(QList<quint64>, blocksRead);

    const QByteArray image = patternedImage(8 * block);
    BufferFileOperations device(image);
    DeviceWrapper wrapper(&device);
    QByteArray buffer(qsizetype(size), 'w');
    if (write)
        wrapper.pwrite(buffer.constData(), size, offset);
    else
        wrapper.pread(buffer.data(), size, offset);

    // Loads are expected in ascending order and, by the loop below, in units of exactly one block,
    // however small the request was.
    QCOMPARE(offsetsOf(device.reads()), blocksRead);
    for (const auto &access : device.reads())
        QCOMPARE(access.size, size_t(block));
    if (!write)
        QCOMPARE(buffer, image.mid(qsizetype(offset), qsizetype(size)));

    // A second access to the same range is served from the cache.
    device.clearRecords();
    // This reads back even after a write. For the whole-block write it shows that the new data is
    // in the cache although the device was never read.
    wrapper.pread(buffer.data(), size, offset);
    QCOMPARE(device.reads().size(), size_t(0));
}

void TestDeviceWrapper::writesNothingBeforeSyncAndBlockZeroLast()
{
    BufferFileOperations device(patternedImage(8 * block));
    DeviceWrapper wrapper(&device);
    const QByteArray data(16, 'x');
    // Block 0 is written first and the others out of order, so neither the order of the calls nor
    // plain ascending order could produce the sequence expected below.
    wrapper.pwrite(data.constData(), data.size(), 0);
    wrapper.pwrite(data.constData(), data.size(), 5 * block + 100);
    wrapper.pwrite(data.constData(), data.size(), 2 * block);
    QCOMPARE(device.writes().size(), size_t(0));

    wrapper.sync();
    // The remaining blocks go out in ascending order and block 0, which holds the MBR, follows
    // once they are written.
    QCOMPARE(offsetsOf(device.writes()), (QList<quint64>{2 * block, 5 * block, 0}));
    QCOMPARE(device.bytes(5 * block + 100, 16), data);

    // Clean blocks are not written again.
    device.clearRecords();
    wrapper.sync();
    wrapper.pread(const_cast<char *>(data.constData()), 0, 0);
    QCOMPARE(device.writes().size(), size_t(0));
}

void TestDeviceWrapper::keepsUntouchedBytesOfPartlyWrittenBlocks()
{
    const QByteArray image = patternedImage(4 * block);
    BufferFileOperations device(image);
    {
        DeviceWrapper wrapper(&device);
        const QByteArray sector(512, 'm');
        // The write covers only the first 512 bytes of block 0, but the device is written in
        // blocks. The bytes after them must be loaded and written back unchanged, which the last
        // comparison checks.
        wrapper.pwrite(sector.constData(), sector.size(), 0);
    } // the destructor syncs

    const QByteArray after = device.contents();
    QCOMPARE(after.left(512), QByteArray(512, 'm'));
    QCOMPARE(after.mid(512), image.mid(512));
}

void TestDeviceWrapper::evictsTheLeastRecentlyUsedCleanBlocks()
{
    // One hundred blocks more than the clean limit, so reading through the whole device has to
    // evict some.
    const quint64 blocks = DeviceWrapper::maxCleanBlocks + 100;
    BufferFileOperations device(patternedImage(4 * block), blocks * block);
    DeviceWrapper wrapper(&device);
    const QByteArray data(100, 'd');
    // Makes block 0 dirty before the cache fills up. It is then the oldest entry, and would be the
    // first to go if dirty blocks could be evicted.
    wrapper.pwrite(data.constData(), data.size(), 10);

    const auto readBlock = [&](quint64 nr) {
        char byte;
        wrapper.pread(&byte, 1, nr * block);
    };
    for (quint64 nr = 1; nr < blocks; ++nr) {
        readBlock(nr);
        // Block 1 is used again now and then; block 2 only once, at the start.
        if (nr % 1000 == 0)
            readBlock(1);
    }

    device.clearRecords();
    readBlock(1);
    readBlock(blocks - 1);
    // This is block 101, the oldest one still expected in the cache: block 1 takes one place, and
    // blocks 101 to maxCleanBlocks + 99 take the other maxCleanBlocks - 1.
    readBlock(blocks - DeviceWrapper::maxCleanBlocks + 1);
    QCOMPARE(device.reads().size(), size_t(0));
    // Must come after the hits above, since loading a block into a full cache can push out one of
    // those being checked.
    readBlock(2);
    QCOMPARE(offsetsOf(device.reads()), QList<quint64>{2 * block});

    // The dirty block was never evicted: its change reaches the device.
    wrapper.sync();
    QCOMPARE(device.bytes(10, data.size()), data);
    QCOMPARE(offsetsOf(device.writes()), QList<quint64>{0});
}

void TestDeviceWrapper::deviceErrors_data()
{
    QTest::addColumn<int>("failing");
    QTest::addColumn<quint64>("failAt");
    QTest::addColumn<bool>("writeBlockZero");
    QTest::addColumn<QString>("error");

    // Stored as int so that the operation can be a plain column in the data table; the test casts
    // back the same way when comparing.
    const int seek = int(Operation::Seek), read = int(Operation::Read), write = int(Operation::Write);
    QTest::newRow("seek while loading") << seek << block << false << "Error seeking device";
    QTest::newRow("read while loading") << read << block << false << "Error reading from device";
    QTest::newRow("seek while syncing") << seek << 3 * block << false << "Error seeking device";
    QTest::newRow("write of a block") << write << 3 * block << false << "Error writing to device";
    QTest::newRow("write of block 0") << write << quint64(0) << true << "Error writing MBR to device";
}

void TestDeviceWrapper::deviceErrors()
{
    QFETCH(int, failing);
    QFETCH(quint64, failAt);
    QFETCH(bool, writeBlockZero);
    QFETCH(QString, error);

    BufferFileOperations device(patternedImage(8 * block));
    // Fails one kind of operation at one position only, so everything before that point behaves
    // normally and the message can be tied to a single step.
    device.failWhen = [&](Operation operation, uint64_t position) {
        return int(operation) == failing && position == failAt;
    };
    DeviceWrapper wrapper(&device);
    const QByteArray whole(block, 'z');
    const QString message = errorOf([&] {
        char byte;
        wrapper.pread(&byte, 1, block + 1);
        // A whole-block write needs no load, so the device is first asked for 3 * block during
        // sync. That is what makes the rows failing there test syncing, while the rows failing at
        // block test the load done by the pread above.
        wrapper.pwrite(whole.constData(), block, 3 * block);
        if (writeBlockZero)
            wrapper.pwrite(whole.constData(), block, 0);
        wrapper.sync();
    });
    QCOMPARE(message, error);
    // The wrapper may still hold dirty blocks after the failed sync. Lifting the failure lets the
    // sync in its destructor go through without logging a warning.
    device.failWhen = nullptr;
}

void TestDeviceWrapper::failedSyncKeepsDataForRetry()
{
    BufferFileOperations device(patternedImage(8 * block));
    bool failing = true;
    // The lambda refers to the local flag, so clearing the flag later repairs the device without
    // replacing the callback.
    device.failWhen = [&](Operation operation, uint64_t) { return failing && operation == Operation::Write; };
    DeviceWrapper wrapper(&device);
    const QByteArray data(100, 'r');
    wrapper.pwrite(data.constData(), data.size(), 4 * block + 7);
    QCOMPARE(errorOf([&] { wrapper.sync(); }), QStringLiteral("Error writing to device"));

    failing = false;
    // No new pwrite happens in between: the data can only arrive if the failed sync left the block
    // marked dirty.
    wrapper.sync();
    QCOMPARE(device.bytes(4 * block + 7, data.size()), data);
}

void TestDeviceWrapper::destructorSyncFailureIsLoggedNotThrown()
{
    BufferFileOperations device(patternedImage(2 * block));
    device.failWhen = [](Operation operation, uint64_t) { return operation == Operation::Write; };
    // Has to be registered before the wrapper is destroyed. Qt Test also fails the test if the
    // message never appears, so this line checks the logging itself. Block 0 is the dirty one,
    // hence the MBR wording.
    QTest::ignoreMessage(QtWarningMsg, "DeviceWrapper: sync on destruction failed: Error writing MBR to device");
    {
        DeviceWrapper wrapper(&device);
        wrapper.pwrite("x", 1, 0);
    }
    QCOMPARE(device.writes().size(), size_t(0));
}

void TestDeviceWrapper::partitionWindowBounds_data()
{
    QTest::addColumn<qint64>("seekTo");
    QTest::addColumn<bool>("write");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("error");

    // Positions are relative to the partition. The end itself is a valid place to seek to, but not
    // one byte can be read there.
    const qint64 length = 3 * block;
    QTest::newRow("seek to the very end") << length << false << qint64(0) << QString();
    QTest::newRow("read past the end") << length << false << qint64(1) << "Error: trying to read beyond partition";
    QTest::newRow("write past the end") << length - 1 << true << qint64(2) << "Error: trying to write beyond partition";
    QTest::newRow("read up to the end") << length - 10 << false << qint64(10) << QString();
    QTest::newRow("negative size") << qint64(0) << false << qint64(-1) << "Error: trying to read beyond partition";
    QTest::newRow("seek past the end") << length + 1 << false << qint64(0) << "Error: trying to seek beyond partition";
    QTest::newRow("negative seek") << qint64(-1) << false << qint64(0) << "Error: trying to seek beyond partition";
}

void TestDeviceWrapper::partitionWindowBounds()
{
    QFETCH(qint64, seekTo);
    QFETCH(bool, write);
    QFETCH(qint64, size);
    QFETCH(QString, error);

    const QByteArray image = patternedImage(8 * block);
    BufferFileOperations device(image);
    DeviceWrapper wrapper(&device);
    DeviceWrapperPartition partition(&wrapper, 2 * block, 3 * block);
    // A byte array cannot have a negative length, so the buffer is empty for size -1 while the
    // call below still receives -1.
    QByteArray buffer(qMax<qint64>(size, 0), 'p');
    QCOMPARE(errorOf([&] {
                 partition.seek(seekTo);
                 if (write)
                     partition.write(buffer.constData(), size);
                 else
                     partition.read(buffer.data(), size);
             }),
             error);
    if (error.isEmpty() && !write)
        QCOMPARE(buffer, image.mid(qsizetype(2 * block + seekTo), buffer.size()));
    wrapper.sync();
    // The only row that writes is one that must be refused, so the device has to be unchanged in
    // every row. The sync before this would bring out a write that had reached the cache.
    QCOMPARE(device.contents(), image);
}

void TestDeviceWrapper::partitionLookup_data()
{
    QTest::addColumn<QString>("disk"); // "mbr" or the tool that made the GPT
    QTest::addColumn<int>("nr");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<bool>("reseal"); // the primary's checksums made to fit its damage
    QTest::addColumn<bool>("dropBackup"); // the backup header at the last LBA zeroed
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<quint64>("length");
    QTest::addColumn<QString>("error");

    const quint64 sector = 512;
    const quint64 gptEntry1 = 2 * sector; // both tools put the entries at LBA 2
    // The highest LBA whose byte offset fits in 64 bits: 2^55 * 512 is 2^64, which wraps to 0.
    const quint64 maxLba = (quint64(1) << 55) - 1;
    const quint64 disk = 4 * 1024 * 1024;
    const quint64 backupHeader = disk - sector;
    const QString noPartition = QStringLiteral("Partition does not exist");
    const QString corrupt = QStringLiteral(
        "The GPT partition table is corrupt: neither the primary nor the backup table passes its checks");
    const quint64 p1 = 2048 * sector, p1Length = 2048 * sector;

    const QString mbr = QStringLiteral("mbr");
    QTest::newRow("mbr 1") << mbr << 1 << Damage{} << false << false << p1 << p1Length << QString();
    QTest::newRow("mbr 2") << mbr << 2 << Damage{} << false << false << 4096 * sector << 1024 * sector << QString();
    QTest::newRow("mbr empty slot") << mbr << 3 << Damage{} << false << false << quint64(0) << quint64(0) << noPartition;
    QTest::newRow("number 0") << mbr << 0 << Damage{} << false << false << quint64(0) << quint64(0)
                              << "Only basic partitions 1-4 supported";
    QTest::newRow("number 5") << QStringLiteral("sfdisk") << 5 << Damage{} << false << false << quint64(0) << quint64(0)
                              << "Only basic partitions 1-4 supported";
    QTest::newRow("mbr without signature") << mbr << 1 << Damage{{510, QByteArray(2, '\0')}} << false << false
                                           << quint64(0) << quint64(0) << "MBR does not have valid signature";
    // MBR entries start at byte 446, and the sector count sits 12 bytes into each. A count of zero
    // marks the slot as unused.
    QTest::newRow("mbr count 0") << mbr << 1 << Damage{{446 + 12, littleEndian<quint32>(0)}} << false << false
                                 << quint64(0) << quint64(0) << noPartition;
    // Without a protective MBR, a header that is not at its own LBA is no GPT.
    QTest::newRow("mbr with a stray header not at its own LBA")
        << mbr << 1 << Damage{{sector, QByteArray("EFI PART")}, {sector + 24, littleEndian<quint64>(2)}} << false
        << false << p1 << p1Length << QString();

    for (const QString &tool : {QStringLiteral("sfdisk"), QStringLiteral("sgdisk")}) {
        // Fills in the disk column and returns the row, so each use below streams the remaining
        // seven columns, from nr to error. The tool name in front keeps row names distinct between
        // the two passes.
        const auto row = [&tool](const char *name) -> QTestData & { return QTest::addRow("%s %s", qPrintable(tool), name) << tool; };
        row("1") << 1 << Damage{} << false << false << p1 << p1Length << QString();
        row("2") << 2 << Damage{} << false << false << 4096 * sector << 1024 * sector << QString();
        row("unused slot") << 3 << Damage{} << false << false << quint64(0) << quint64(0) << noPartition;

        // A damaged primary is never used; the backup stands in when it is sound.
        const Damage entryMoved{{gptEntry1 + 32, littleEndian<quint64>(4096)}, {gptEntry1 + 40, littleEndian<quint64>(5119)}};
        row("entry moved, array checksum stale") << 1 << entryMoved << false << false << p1 << p1Length << QString();
        row("entry moved, array checksum stale, no backup") << 1 << entryMoved << false << true << quint64(0)
                                                           << quint64(0) << corrupt;
        row("entry moved, backup damaged too")
            << 1 << (entryMoved + Damage{{backupHeader + 16, QByteArray(1, 'x')}}) << false << false << quint64(0)
            << quint64(0) << corrupt;
        const Damage headerFlipped{{sector + 40, QByteArray(1, '\x7f')}};
        row("header checksum stale") << 1 << headerFlipped << false << false << p1 << p1Length << QString();
        row("header checksum stale, no backup") << 1 << headerFlipped << false << true << quint64(0) << quint64(0)
                                                << corrupt;
        const Damage arrayCrcFlipped{{sector + 88, QByteArray(1, '\x55')}};
        row("array checksum flipped") << 1 << arrayCrcFlipped << false << false << p1 << p1Length << QString();
        row("array checksum flipped, no backup") << 1 << arrayCrcFlipped << false << true << quint64(0) << quint64(0)
                                                 << corrupt;
        row("header signature gone") << 1 << Damage{{sector, QByteArray("EFI TRAP")}} << false << false << p1
                                     << p1Length << QString();
        // Resealing makes the checksums fit, so the LBA stored in the header, 2 instead of 1, is
        // the only thing left to reject it.
        row("header not at its own LBA") << 1 << Damage{{sector + 24, littleEndian<quint64>(2)}} << true << false
                                         << p1 << p1Length << QString();
        row("header not at its own LBA, no backup")
            << 1 << Damage{{sector + 24, littleEndian<quint64>(2)}} << true << true << quint64(0) << quint64(0)
            << corrupt;
        row("header size 91") << 1 << Damage{{sector + 12, littleEndian<quint32>(91)}} << true << true << quint64(0)
                              << quint64(0) << corrupt;
        row("header size beyond its sector") << 1 << Damage{{sector + 12, littleEndian<quint32>(513)}} << true << true
                                             << quint64(0) << quint64(0) << corrupt;

        // Values no table holds, in a header whose checksums fit them.
        row("fewer entries than asked") << 2 << Damage{{sector + 80, littleEndian<quint32>(1)}} << true << true
                                        << quint64(0) << quint64(0) << noPartition;
        row("entry size 64") << 1 << Damage{{sector + 84, littleEndian<quint32>(64)}} << true << true << quint64(0)
                             << quint64(0) << "GPT partition entry size is invalid";
        row("entry size 130") << 1 << Damage{{sector + 84, littleEndian<quint32>(130)}} << true << true << quint64(0)
                              << quint64(0) << "GPT partition entry size is invalid";
        row("entry size 0") << 2 << Damage{{sector + 84, littleEndian<quint32>(0)}} << true << true << quint64(0)
                            << quint64(0) << "GPT partition entry size is invalid";
        // Entry 1 starts at the beginning of the array whatever the entry size is, so the larger
        // stride still finds it at the same place.
        row("entry size 256") << 1 << Damage{{sector + 84, littleEndian<quint32>(256)}} << true << true << p1
                              << p1Length << QString();
        // 0x2000000 entries of 128 bytes make exactly 2^32 bytes, a product that becomes 0 in
        // 32-bit arithmetic and would then look like an empty array.
        row("array of 4 GiB") << 1 << Damage{{sector + 80, littleEndian<quint32>(0x2000000)}} << true << true
                              << quint64(0) << quint64(0) << corrupt;
        // The array would start at LBA 8176 of 8192, leaving 16 sectors, while 128 entries of 128
        // bytes need 32.
        row("array beyond the disk") << 1 << Damage{{sector + 72, littleEndian<quint64>(disk / sector - 16)}} << true
                                     << true << quint64(0) << quint64(0) << corrupt;
        row("entries beyond 2^55") << 1 << Damage{{sector + 72, littleEndian<quint64>(maxLba + 1)}} << true << true
                                   << quint64(0) << quint64(0) << "GPT partition entry LBA overflow";
        // The array starts at byte 2^64 - 512, which still fits. Entry 4 lies 3 * 2^31 bytes
        // further on, and that sum does not.
        row("entry offset wraps")
            << 4 << Damage{{sector + 72, littleEndian<quint64>(maxLba)}, {sector + 84, littleEndian<quint32>(0x80000000u)}}
            << true << true << quint64(0) << quint64(0) << "GPT partition entry offset overflow";
        // The backup stays intact in this and the following rows. A primary that passes its checks
        // is the one used, so its bad values are reported rather than replaced by the good ones in
        // the backup.
        row("ends before it starts") << 1 << Damage{{gptEntry1 + 40, littleEndian<quint64>(2047)}} << true << false
                                     << quint64(0) << quint64(0) << "GPT partition ending LBA before starting LBA";
        row("start beyond 2^55") << 1
                                 << Damage{{gptEntry1 + 32, littleEndian<quint64>(maxLba + 1)},
                                           {gptEntry1 + 40, littleEndian<quint64>(maxLba + 1)}}
                                 << true << false << quint64(0) << quint64(0) << "GPT partition offset/size overflow";
        row("sector count wraps") << 1 << Damage{{gptEntry1 + 40, littleEndian<quint64>(~quint64(0))}} << true
                                  << false << quint64(0) << quint64(0) << "GPT partition offset/size overflow";
        // The count is (2^56 - 3) - (2^55 - 1) + 1 = 2^55 - 1 sectors. Offset and length are then
        // 2^64 - 512 bytes each and fit on their own; only their sum overflows.
        row("end wraps past 2^64")
            << 1
            << Damage{{gptEntry1 + 32, littleEndian<quint64>(maxLba)}, {gptEntry1 + 40, littleEndian<quint64>(2 * maxLba - 1)}}
            << true << false << quint64(0) << quint64(0) << "GPT partition offset/size overflow";
    }
}

namespace {

// The primary header's checksums recomputed over its damaged contents, the
// way a tool that wrote such values would have left them.
void resealPrimaryGpt(BufferFileOperations &device)
{
    QByteArray header = device.bytes(512, 512);
    auto *bytes = reinterpret_cast<uchar *>(header.data());
    const quint64 entriesLba = qFromLittleEndian<quint64>(bytes + 72);
    const quint64 arraySize = quint64(qFromLittleEndian<quint32>(bytes + 80)) * qFromLittleEndian<quint32>(bytes + 84);
    uint64_t diskSize = 0;
    device.GetSize(diskSize);
    // The LBA is tested first so that the multiplication and the subtraction after it cannot wrap.
    // When the array does not lie within the device there is nothing to sum, and the old array
    // checksum stays.
    if (entriesLba < diskSize / 512 && arraySize <= diskSize - entriesLba * 512) {
        const QByteArray entries = device.bytes(entriesLba * 512, size_t(arraySize));
        qToLittleEndian<quint32>(crc32(entries.constData(), size_t(entries.size())), bytes + 88);
    }
    // Limited to the 512 bytes held in the buffer, since a row may set a larger header size.
    const quint32 headerSize = std::min<quint32>(qFromLittleEndian<quint32>(bytes + 12), 512);
    // The header checksum is defined over a header whose own checksum field is zero. It must also
    // come after the array checksum, which is stored at byte 88 and is itself covered by it.
    qToLittleEndian<quint32>(0, bytes + 16);
    qToLittleEndian<quint32>(crc32(bytes, headerSize), bytes + 16);
    device.poke(512, header);
}

} // namespace

void TestDeviceWrapper::partitionLookup()
{
    QFETCH(QString, disk);
    QFETCH(int, nr);
    QFETCH(Damage, damage);
    QFETCH(bool, reseal);
    QFETCH(bool, dropBackup);
    QFETCH(quint64, offset);
    QFETCH(quint64, length);
    QFETCH(QString, error);

    const QByteArray image = disk == QLatin1String("mbr") ? _mbrDisk : _gptDisks.value(disk);
    BufferFileOperations device(image);
    for (const auto &[at, bytes] : damage)
        device.poke(at, bytes);
    // Runs after the damage so that the checksums cover the damaged values; the other way round
    // they would be stale again.
    if (reseal)
        resealPrimaryGpt(device);
    if (dropBackup)
        device.poke(quint64(image.size()) - 512, QByteArray(512, '\0'));
    // Taken before the lookup, to show at the end that looking up a partition changes nothing on
    // the device.
    const QByteArray damaged = device.contents();

    // Stays at its initial value when the lookup throws, which is why the rows with an error
    // expect offset 0 and length 0.
    PartitionBounds bounds;
    {
        // The inner scope destroys the wrapper, and so runs its final sync, before the writes are
        // counted.
        DeviceWrapper wrapper(&device);
        QCOMPARE(errorOf([&] { bounds = findBasicPartition(wrapper, nr); }), error);
    }
    QCOMPARE(bounds.offset, offset);
    QCOMPARE(bounds.length, length);
    QCOMPARE(device.writes().size(), size_t(0));
    QCOMPARE(device.contents(), damaged);
}

void TestDeviceWrapper::partitionBeyondDeviceIsRefused()
{
    BufferFileOperations device(_mbrDisk);
    // Partition 2 grown to end one sector past the disk.
    device.poke(446 + 16 + 12, littleEndian<quint32>(quint32(_mbrDisk.size() / 512 - 4096 + 1)));
    DeviceWrapper wrapper(&device);
    QCOMPARE(errorOf([&] { wrapper.fatPartition(2); }), QStringLiteral("Partition extends beyond the end of the device"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestDeviceWrapper)
#include "tst_devicewrapper.moc"
