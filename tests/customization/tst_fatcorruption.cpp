/*
 * Checks a FAT16 and FAT32 writer against damaged disk images held in memory. Two good images are
 * built once and kept as bytes together with their geometry; a test then builds a device from
 * those bytes, pokes damage into it and runs file operations through a DeviceWrapper. Three
 * table-driven tests expect an exact error text or a correct result, while a fourth applies seeded
 * random damage and accepts only std::runtime_error. The device records writes, so the tests also
 * prove what did not reach it. Those checks come after the wrapper's scope has closed, because its
 * destructor writes back cached changes.
 */
#include "bufferfileoperations.h"
#include "fatimage.h"

#include <devicewrapper.h>
#include <devicewrapperfatpartition.h>

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <random>
#include <stdexcept>

namespace {

// Where things lie in a fixture, read from its boot sector by the test itself.
struct Layout {
    // Byte offset of the partition in the image. The offsets computed below include it, so they
    // can be passed straight to poke().
    quint64 partition = 0;
    quint64 partitionLength = 0;
    bool fat32 = false;
    quint32 bytesPerSector = 0;
    quint32 bytesPerCluster = 0;
    quint32 reserved = 0;
    quint32 fats = 0;
    quint32 fatSectors = 0;
    quint32 rootSectors = 0;
    quint32 rootCluster = 0;
    quint32 fsInfo = 0;
    // Number of data clusters. Numbering starts at 2, so the last valid cluster is clusterCount +
    // 1 and clusterCount + 2 is the first number out of range.
    quint32 clusterCount = 0;

    // Addresses the first copy of the FAT only. An entry takes 4 bytes on FAT32 and 2 on FAT16:
    // with 512-byte sectors and 32 reserved ones, FAT32 cluster 5 lies 32 * 512 + 20 = 16404 bytes
    // into the partition.
    quint64 fatEntry(quint32 cluster) const
    {
        return partition + quint64(reserved) * bytesPerSector + quint64(cluster) * (fat32 ? 4 : 2);
    }
    quint64 dataOffset() const
    {
        return partition + quint64(reserved + fats * fatSectors + rootSectors) * bytesPerSector;
    }
    // Needs a cluster of at least 2. Subtracting 2 from the unsigned 0 or 1 would wrap round to an
    // offset far outside the image.
    quint64 clusterOffset(quint32 cluster) const { return dataOffset() + quint64(cluster - 2) * bytesPerCluster; }
    // FAT32 keeps its root in an ordinary cluster chain, while FAT16 has a fixed region that ends
    // exactly where the data clusters begin.
    quint64 rootOffset() const
    {
        return fat32 ? clusterOffset(rootCluster) : dataOffset() - quint64(rootSectors) * bytesPerSector;
    }
    // On FAT32 this counts the first root cluster only, so 16 slots of 32 bytes for a 512-byte
    // cluster. On FAT16 it covers the whole fixed region.
    int rootSlots() const { return int((fat32 ? bytesPerCluster : rootSectors * bytesPerSector) / 32); }
};

// Decodes the boot sector without the classes under test, so a parsing mistake in them cannot also
// shift where the damage is put. It does no validation and must be given an undamaged image, since
// bytesPerSector and bs[13] are used as divisors.
Layout layoutOf(const QByteArray &image, quint64 partition, quint64 partitionLength)
{
    const auto *bs = reinterpret_cast<const uchar *>(image.constData() + partition);
    Layout layout;
    layout.partition = partition;
    layout.partitionLength = partitionLength;
    layout.bytesPerSector = qFromLittleEndian<quint16>(bs + 11);
    layout.bytesPerCluster = layout.bytesPerSector * bs[13];
    layout.reserved = qFromLittleEndian<quint16>(bs + 14);
    layout.fats = bs[16];
    // FAT32 leaves the 16-bit FAT size at zero and stores the size in the 32-bit field at offset
    // 36. The flag has to be set before the next line, which chooses between the two.
    layout.fat32 = qFromLittleEndian<quint16>(bs + 22) == 0;
    layout.fatSectors = layout.fat32 ? qFromLittleEndian<quint32>(bs + 36) : qFromLittleEndian<quint16>(bs + 22);
    // Rounds up to whole sectors: 512 entries of 32 bytes make 16384 bytes, or 32 sectors of 512.
    // FAT32 stores a count of 0 here, which gives 0 root sectors.
    layout.rootSectors = (qFromLittleEndian<quint16>(bs + 17) * 32 + layout.bytesPerSector - 1) / layout.bytesPerSector;
    // Meaningful on FAT32 only. A FAT16 boot sector has other fields at offsets 44 and 48.
    layout.rootCluster = qFromLittleEndian<quint32>(bs + 44);
    layout.fsInfo = qFromLittleEndian<quint16>(bs + 48);
    // The 16-bit sector total is zero when the volume is too large for it, and then the 32-bit
    // field at offset 32 counts.
    const quint64 total = qFromLittleEndian<quint16>(bs + 19) ? qFromLittleEndian<quint16>(bs + 19)
                                                             : qFromLittleEndian<quint32>(bs + 32);
    // Sectors left after the reserved area, the FATs and the fixed root, divided by sectors per
    // cluster. A trailing part of a cluster is dropped by the integer division.
    layout.clusterCount = quint32((total - (layout.reserved + layout.fats * layout.fatSectors + layout.rootSectors))
                                  / bs[13]);
    return layout;
}

// Offset of the 8.3 entry with this name among the first slots of a directory.
quint64 entryOffset(const QByteArray &image, quint64 directory, int slotCount, const char *name11)
{
    // Compares the raw 11 bytes as stored: upper case, padded with spaces and without a dot, so
    // CHAIN.BIN is looked up as "CHAIN   BIN". Deleted slots do not match because their first byte
    // has been replaced.
    for (int i = 0; i < slotCount; ++i) {
        const quint64 at = directory + quint64(i) * 32;
        if (image.mid(qsizetype(at), 11) == QByteArray(name11, 11))
            return at;
    }
    // Zero means not found, as no directory starts at the beginning of the image. Callers use the
    // result unchecked, so the names they ask for must be among the files initTestCase() creates.
    return 0;
}

// The type argument sets how many bytes are poked, so callers spell it out:
// littleEndian<quint16>(1) gives 01 00, and the quint32 form gives 01 00 00 00.
template<typename T>
QByteArray littleEndian(T value)
{
    QByteArray bytes(sizeof(T), '\0');
    qToLittleEndian<T>(value, bytes.data());
    return bytes;
}

// Encodes a FAT entry at the width of the file system. FAT16 keeps the low 16 bits, so the
// end-of-chain mark 0x0FFFFFFF becomes 0xFFFF, which is also an end mark there.
QByteArray fatValue(const Layout &layout, quint32 value)
{
    return layout.fat32 ? littleEndian<quint32>(value) : littleEndian<quint16>(quint16(value));
}

// An undamaged image and the geometry read from it. Tests damage a device made from the image and
// leave the fixture itself alone, which keeps rows independent of each other.
struct Fixture {
    QByteArray image;
    Layout layout;
};

using Pokes = QList<QPair<quint64, QByteArray>>;

} // namespace

// Qt Test runs initTestCase() once before the tests and calls the slot ending in _data ahead of
// the test it belongs to, which then runs once per row.
class TestFatCorruption : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void corruptionTable_data();
    void corruptionTable();
    void damagedImagesAreRefusedUntouched_data();
    void damagedImagesAreRefusedUntouched();
    void failedWriteLeavesNothingBehind_data();
    void failedWriteLeavesNothingBehind();
    void mutationLoop_data();
    void mutationLoop();

private:
    // Turns the name of a damage into byte patches for a fixture without applying them. An unknown
    // name yields an empty list, which the callers treat as a test failure.
    Pokes _damage(const QString &damage, const Fixture &fixture) const;

    QTemporaryDir _dir;
    // Keyed by FAT width, 16 or 32, the same number the data rows carry in their fatBits column.
    QMap<int, Fixture> _fixtures;
};

void TestFatCorruption::initTestCase()
{
    QVERIFY(_dir.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    for (int fatBits : {16, 32}) {
        // The sizes decide the FAT type, since FAT16 holds fewer than 65525 clusters and FAT32 at
        // least that many. With one 512-byte sector per cluster, 8 MiB gives at most 16384
        // clusters, while 34 MiB has 69632 sectors and stays above the limit after its FATs are
        // taken off.
        FatImage::Options options;
        options.fatBits = fatBits;
        options.table = fatBits == 16 ? FatImage::Table::Mbr : FatImage::Table::Gpt;
        options.partitionMiB = fatBits == 16 ? 8 : 34;
        options.sectorsPerCluster = 1;
        options.label = QStringLiteral("BOOT");
        FatImage image(_dir.filePath(QStringLiteral("fat%1.img").arg(fatBits)), options);
        QVERIFY2(image.isValid(), qPrintable(image.error()));
        // Five clusters of 512 bytes, copied first into an empty file system. The chain damages
        // rely on this file having several clusters in consecutive order, so its size and position
        // in this list matter.
        QVERIFY(image.copyIn(QStringLiteral("CHAIN.BIN"), QByteArray(5 * 512, 'c')));
        QVERIFY(image.copyIn(QStringLiteral("config.txt"), QByteArray("dtparam=audio=on\n")));
        QVERIFY(image.copyIn(QStringLiteral("A long file name.txt"), QByteArray(700, 'l')));
        QVERIFY(image.copyIn(QStringLiteral("EMPTY.TXT"), QByteArray()));
        QVERIFY(image.makeDirectory(QStringLiteral("SUB")));
        QVERIFY(image.copyIn(QStringLiteral("SUB/INNER.TXT"), QByteArray(1000, 'i')));
        QVERIFY(image.makeDirectory(QStringLiteral("SUB/DEEP")));
        QVERIFY(image.copyIn(QStringLiteral("SUB/DEEP/X.TXT"), QByteArray("x")));
        // From here on the tests work on these bytes in memory and no longer need the image file.
        const QByteArray bytes = image.readImage();
        _fixtures.insert(fatBits, {bytes, layoutOf(bytes, image.partitionOffset(), image.partitionLength())});
    }
}

Pokes TestFatCorruption::_damage(const QString &damage, const Fixture &fixture) const
{
    const Layout &layout = fixture.layout;
    const QByteArray &image = fixture.image;
    const quint64 chain = entryOffset(image, layout.rootOffset(), layout.rootSlots(), "CHAIN   BIN");
    const quint64 sub = entryOffset(image, layout.rootOffset(), layout.rootSlots(), "SUB        ");
    // A directory entry splits the first cluster number: the low half is at offset 26 and the high
    // half at 20. Halves 0x2345 and 0x0001 combine to 0x12345.
    const quint32 chainStart = qFromLittleEndian<quint16>(image.constData() + chain + 26)
        | (quint32(qFromLittleEndian<quint16>(image.constData() + chain + 20)) << 16);
    // The low half is enough here, because the fixture's few files and directories occupy low
    // cluster numbers.
    const quint32 subCluster = qFromLittleEndian<quint16>(image.constData() + sub + 26);
    const quint64 inner = entryOffset(image, layout.clusterOffset(subCluster), 16, "INNER   TXT");
    const quint32 beyond = layout.clusterCount + 2;
    // The number by which an entry refers to the root directory: 0 on FAT16, whose root has no
    // cluster, and the real root cluster on FAT32.
    const quint32 rootKey = layout.fat32 ? layout.rootCluster : 0;

    // Every free slot of the root directory's first region or cluster made a
    // deleted entry: the directory then has no end marker.
    Pokes noEndMarker;
    // Besides serving as damage, this list doubles as a map of the root's free slots: its size is
    // how many there are and its first offset is where new entries can go.
    for (int i = 0; i < layout.rootSlots(); ++i) {
        const quint64 at = layout.rootOffset() + quint64(i) * 32;
        if (image.at(qsizetype(at)) == '\0')
            noEndMarker.append({at, QByteArray(1, char(0xE5))});
    }

    const quint64 config = entryOffset(image, layout.rootOffset(), layout.rootSlots(), "CONFIG  TXT");
    const quint64 deep = entryOffset(image, layout.clusterOffset(subCluster), 16, "DEEP       ");
    const quint32 configCluster = qFromLittleEndian<quint16>(image.constData() + config + 26)
        | (quint32(qFromLittleEndian<quint16>(image.constData() + config + 20)) << 16);
    const quint32 deepCluster = qFromLittleEndian<quint16>(image.constData() + deep + 26);
    // Redirects an entry to another chain while leaving its size and the FAT alone. The high half
    // is written as 0 on FAT16, where cluster numbers have 16 bits.
    const auto firstClusterPokes = [&](quint64 entry, quint32 cluster) {
        return Pokes{{entry + 26, littleEndian<quint16>(quint16(cluster))},
                     {entry + 20, littleEndian<quint16>(quint16(layout.fat32 ? cluster >> 16 : 0))}};
    };

    // Used by FAT32 rows only, since a FAT16 root cannot be extended by chaining clusters.
    if (damage.startsWith(QLatin1String("root of "))) {
        // The root's free slots and as many more whole clusters as it takes
        // filled with plain 8.3 entries, chained through clusters nobody uses.
        const int wanted = damage.section(QLatin1Char(' '), 2, 2).toInt();
        const int perCluster = int(layout.bytesPerCluster / 32);
        Pokes pokes;
        // Starts at the number of slots already taken, so that existing entries count towards the
        // total. With 16 slots of which 6 are free it starts at 10.
        int made = layout.rootSlots() - int(noEndMarker.size());
        const auto entry = [&made] {
            QByteArray bytes(32, '\0');
            // Seven zero-padded digits after the G and three blanks make exactly 11 bytes, for
            // example "G0000010   ". The running counter keeps the names unique.
            bytes.replace(0, 11, QStringLiteral("G%1   ").arg(made++, 7, 10, QLatin1Char('0')).toLatin1());
            bytes[11] = 0x20;
            return bytes;
        };
        for (const auto &[at, marker] : noEndMarker)
            pokes.append({at, entry()});
        quint32 previous = layout.rootCluster;
        // Starts well above the clusters the fixture uses. From 16 slots in the first cluster,
        // 65536 entries need 4095 further clusters of 16, numbers 1000 to 5094; entry 65537 spills
        // into one more.
        for (quint32 cluster = 1000; made < wanted; ++cluster) {
            pokes.append({layout.fatEntry(previous), fatValue(layout, cluster)});
            QByteArray full;
            // Slots past the wanted count stay zero and so end the directory. At 65536 the last
            // cluster is exactly full, and only the end of the chain stops a scan.
            for (int i = 0; i < perCluster; ++i)
                full += made < wanted ? entry() : QByteArray(32, '\0');
            pokes.append({layout.clusterOffset(cluster), full});
            previous = cluster;
        }
        // Closes the chain at the last cluster added, or at the root cluster itself if none was
        // needed.
        pokes.append({layout.fatEntry(previous), fatValue(layout, 0x0FFFFFFF)});
        return pokes;
    }
    if (damage == QLatin1String("two files share one chain"))
        return firstClusterPokes(chain, configCluster);
    if (damage == QLatin1String("file cross-linked with a directory"))
        return firstClusterPokes(config, subCluster);
    if (damage == QLatin1String("whole FAT marked free")) {
        const quint64 fatBytes = quint64(layout.fatSectors) * layout.bytesPerSector;
        // Entries 0 and 1 are reserved and do not describe clusters, so they keep their values.
        // The length is reduced by those two entries to stop the zeros exactly at the end of this
        // FAT copy.
        const quint64 firstEntry = layout.fatEntry(2);
        return {{firstEntry, QByteArray(qsizetype(layout.fatEntry(0) + fatBytes - firstEntry), '\0')}};
    }
    if (damage == QLatin1String("deep directory cluster marked bad"))
        return {{layout.fatEntry(deepCluster), fatValue(layout, layout.fat32 ? 0x0FFFFFF7 : 0xFFF7)}};
    if (damage == QLatin1String("file chain marked free"))
        return {{layout.fatEntry(configCluster), fatValue(layout, 0)}};
    if (damage == QLatin1String("GPT entry moved, no backup")) {
        // Partition 1 given other LBAs with the entry checksum left stale, and no backup table.
        const quint64 diskEnd = quint64(image.size());
        // The partition entries start at LBA 2, byte 1024, and offset 32 in an entry holds its
        // first LBA. The backup GPT header occupies the last sector of the disk, so clearing it
        // removes the fallback.
        return {{1024 + 32, littleEndian<quint64>(layout.partition / 512 + 8)},
                {diskEnd - 512, QByteArray(512, '\0')}};
    }
    // Links the third cluster back to the first. If the file starts at cluster 5, the chain runs
    // 5, 6, 7, 5 and never reaches an end mark.
    if (damage == QLatin1String("chain loops"))
        return {{layout.fatEntry(chainStart + 2), fatValue(layout, chainStart)}};
    // The second cluster's entry is altered, not the first cluster number, so the fault shows only
    // after the chain has been followed for a step. The next three chain damages do the same.
    if (damage == QLatin1String("chain reaches a free cluster"))
        return {{layout.fatEntry(chainStart + 1), fatValue(layout, 0)}};
    if (damage == QLatin1String("chain reaches cluster 1"))
        return {{layout.fatEntry(chainStart + 1), fatValue(layout, 1)}};
    if (damage == QLatin1String("chain runs past the last cluster"))
        return {{layout.fatEntry(chainStart + 1), fatValue(layout, beyond)}};
    if (damage == QLatin1String("chain reaches a bad cluster"))
        return {{layout.fatEntry(chainStart + 1), fatValue(layout, layout.fat32 ? 0x0FFFFFF7 : 0xFFF7)}};
    if (damage == QLatin1String("first cluster past the last"))
        return {{chain + 26, littleEndian<quint16>(quint16(beyond))},
                {chain + 20, littleEndian<quint16>(quint16(layout.fat32 ? beyond >> 16 : 0))}};
    // The size field claims 4 GiB less one byte while the chain still holds five clusters.
    if (damage == QLatin1String("size beyond the chain"))
        return {{chain + 28, littleEndian<quint32>(0xFFFFFFFF)}};
    if (damage == QLatin1String("root cluster 0"))
        return {{layout.partition + 44, littleEndian<quint32>(0)}};
    if (damage == QLatin1String("root cluster past the last"))
        return {{layout.partition + 44, littleEndian<quint32>(beyond)}};
    // The deleted markers are needed as well: with an end marker in the first cluster, a scan
    // would stop there and never follow the loop.
    if (damage == QLatin1String("root chain loops"))
        return noEndMarker + Pokes{{layout.fatEntry(layout.rootCluster), fatValue(layout, layout.rootCluster)}};
    if (damage == QLatin1String("root without end marker"))
        return noEndMarker;
    if (damage == QLatin1String("root cluster marked free"))
        return {{layout.fatEntry(layout.rootCluster), fatValue(layout, 0)}};
    if (damage == QLatin1String("subdirectory cluster marked free"))
        return {{layout.fatEntry(subCluster), fatValue(layout, 0)}};
    if (damage == QLatin1String("FSinfo signature"))
        return {{layout.partition + quint64(layout.fsInfo) * layout.bytesPerSector, QByteArray("XXXX")}};
    // Turns the file INNER.TXT into a directory whose contents are the root, so SUB can be reached
    // from within itself. The high cluster half is 0, as the fixture's root cluster number fits in
    // 16 bits.
    if (damage == QLatin1String("directory leads back to the root")) {
        return {{inner + 11, QByteArray(1, 0x10)},
                {inner + 26, littleEndian<quint16>(quint16(rootKey))},
                {inner + 20, littleEndian<quint16>(0)}};
    }
    if (damage == QLatin1String("long name of 25 pieces")) {
        // Pieces of an absurd name in front of a new 8.3 entry at the end of the root.
        const quint64 end = noEndMarker.first().first;
        const unsigned char name[11] = {'B', 'I', 'G', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'};
        // The standard checksum of the 8.3 name: rotate right by one bit, then add the next byte.
        // Every piece carries it, so the pieces really belong to BIG.TXT and cannot be dismissed
        // as orphans.
        uint8_t sum = 0;
        for (unsigned char c : name)
            sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + c);
        Pokes pokes;
        for (int i = 0; i < 25; ++i) {
            QByteArray piece(32, 'A');
            // Pieces are stored last one first, and the first stored has bit 0x40 set: 0x59 for
            // 25, followed by 24 down to 1. A legal name has at most 20 pieces, enough for 255
            // characters at 13 each.
            piece[0] = char(i == 0 ? (25 | 0x40) : 25 - i);
            piece[11] = 0x0F;
            piece[12] = 0;
            piece[13] = char(sum);
            piece[26] = piece[27] = 0;
            pokes.append({end + quint64(i) * 32, piece});
        }
        QByteArray entry(32, '\0');
        entry.replace(0, 11, QByteArray(reinterpret_cast<const char *>(name), 11));
        entry[11] = 0x20;
        pokes.append({end + 25 * 32, entry});
        return pokes;
    }
    // Reached only by a name that matches no case above, such as a misspelt data row.
    return {};
}

void TestFatCorruption::corruptionTable_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("writesNothing");

    // Compared word for word with what the exception carries, so a changed message in the classes
    // has to be changed here too.
    const QString circular = QStringLiteral("Corrupt file system. Circular references in FAT table");
    const QString invalid = QStringLiteral("Corrupt file system. Invalid cluster number in FAT table");
    for (int fatBits : {16, 32}) {
        // The damage and action strings are both the row's title and the keys that _damage() and
        // corruptionTable() look for, so they must match those literals exactly. An empty error
        // means the operation has to succeed in spite of the damage.
        const auto row = [fatBits](const char *damage, const char *action, const QString &error, bool writesNothing) {
            QTest::addRow("FAT%d %s, %s", fatBits, damage, action)
                << fatBits << QString::fromLatin1(damage) << QString::fromLatin1(action) << error << writesNothing;
        };
        row("chain loops", "read", circular, true);
        row("chain loops", "overwrite", circular, true);
        row("chain loops", "delete", circular, true);
        row("chain reaches a free cluster", "read", invalid, true);
        row("chain reaches cluster 1", "read", invalid, true);
        row("chain runs past the last cluster", "read", invalid, true);
        row("chain reaches a bad cluster", "delete", invalid, true);
        row("first cluster past the last", "read", invalid, true);
        row("size beyond the chain", "read", QString(), true);
        row("directory leads back to the root", "list", QString(), true);
        row("root without end marker", "list", QString(), true);
        // The next allocation would hand the directory's own cluster to the new file.
        row("subdirectory cluster marked free", "create in subdirectory", invalid, true);
    }
    const auto fat32Row = [](const char *damage, const char *action, const QString &error, bool writesNothing) {
        QTest::addRow("FAT32 %s, %s", damage, action)
            << 32 << QString::fromLatin1(damage) << QString::fromLatin1(action) << error << writesNothing;
    };
    // On FAT32 freeing it would free the root, a directory still in use.
    fat32Row("directory leads back to the root", "delete directory", circular, true);
    fat32Row("root cluster 0", "list", invalid, true);
    // The format's limit on a directory's length bounds what every scan costs.
    fat32Row("root of 65537 entries", "create",
             QStringLiteral("Corrupt file system. A directory holds more than 65536 entries"), true);
    fat32Row("root of 65536 entries", "create", QStringLiteral("Directory full: a directory holds at most 65536 entries"),
             true);
    fat32Row("root of 65536 entries", "read", QString(), true);
    fat32Row("root cluster past the last", "create", invalid, true);
    fat32Row("root chain loops", "list", QStringLiteral("Circular cluster references in FAT32 directory detected"), true);
    // The one row allowed to write: a FAT32 root with no room in its cluster can grow by another
    // one, so the file is really created.
    fat32Row("root without end marker", "create", QString(), false);
    fat32Row("root cluster marked free", "create", invalid, true);
    fat32Row("FSinfo signature", "overwrite", QStringLiteral("FAT32 FSinfo structure corrupt. Signature does not match."), true);
    // The fixed FAT16 root cannot grow. Most of its slots are merely deleted entries here, and the
    // expected error shows that these do not count as room for a new file.
    QTest::addRow("FAT16 root without end marker, create")
        << 16 << QStringLiteral("root without end marker") << QStringLiteral("create")
        << QStringLiteral("FAT16: ran out of root directory entry space") << true;
    QTest::addRow("FAT16 long name of 25 pieces, list")
        << 16 << QStringLiteral("long name of 25 pieces") << QStringLiteral("list") << QString() << true;
}

void TestFatCorruption::corruptionTable()
{
    QFETCH(int, fatBits);
    QFETCH(QString, damage);
    QFETCH(QString, action);
    QFETCH(QString, error);
    QFETCH(bool, writesNothing);

    const Fixture &fixture = _fixtures[fatBits];
    const Pokes pokes = _damage(damage, fixture);
    // Without this check a misspelt damage name would test an undamaged image.
    QVERIFY(!pokes.isEmpty());
    BufferFileOperations device(fixture.image);
    for (const auto &[at, bytes] : pokes)
        device.poke(at, bytes);
    const Layout &layout = fixture.layout;
    // Set to the partition's bounds so that a stray write, to the partition table for example, is
    // counted as a change outside the window.
    device.guardWindow(layout.partition, layout.partition + layout.partitionLength);

    QString thrown;
    QList<QString> listed;
    QByteArray read;
    {
        // The inner scope destroys the wrapper before the checks below, so they also see whatever
        // it writes back on destruction.
        DeviceWrapper wrapper(&device);
        try {
            DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
            if (action == QLatin1String("read")) {
                // Asks in lower case for a file stored as CHAIN.BIN, so the lookup has to ignore
                // case as well.
                read = fat->readFile(QStringLiteral("chain.bin"));
            } else if (action == QLatin1String("overwrite")) {
                fat->writeFile(QStringLiteral("CHAIN.BIN"), QByteArray(7000, 'o'));
            } else if (action == QLatin1String("delete")) {
                fat->deleteFile(QStringLiteral("CHAIN.BIN"));
            } else if (action == QLatin1String("delete directory")) {
                fat->deleteFile(QStringLiteral("SUB"));
            } else if (action == QLatin1String("create in subdirectory")) {
                fat->writeFile(QStringLiteral("SUB/NEW.TXT"), QByteArray(100, 'n'));
                QCOMPARE(fat->readFile(QStringLiteral("SUB/NEW.TXT")), QByteArray(100, 'n'));
            } else if (action == QLatin1String("create")) {
                fat->writeFile(QStringLiteral("a new file with a long name.txt"), QByteArray(100, 'n'));
                QCOMPARE(fat->readFile(QStringLiteral("a new file with a long name.txt")), QByteArray(100, 'n'));
            } else {
                // The fallback for an action not named above. In the data rows that is "list".
                listed = fat->listAllFilesRecursive();
            }
        } catch (const std::runtime_error &e) {
            thrown = QString::fromUtf8(e.what());
        }
    }
    QCOMPARE(thrown, error);
    QCOMPARE(device.bytesChangedOutsideWindow(), quint64(0));
    if (writesNothing)
        QCOMPARE(device.writes().size(), size_t(0));

    // Reading must stop at the end of the chain whatever size the entry claims, giving 5 * 512 =
    // 2560 bytes. The other case shows that a root holding exactly the maximum number of entries
    // can still be read.
    if (damage == QLatin1String("size beyond the chain")
        || (damage == QLatin1String("root of 65536 entries") && action == QLatin1String("read")))
        QCOMPARE(read, QByteArray(5 * 512, 'c'));
    if (action == QLatin1String("list") && error.isEmpty()) {
        QStringList expected{"CHAIN.BIN", "config.txt", "A long file name.txt", "EMPTY.TXT", "SUB/INNER.TXT", "SUB/DEEP/X.TXT"};
        // INNER.TXT is now a directory and so drops out of the file list. The root's files must
        // not appear a second time beneath it either.
        if (damage == QLatin1String("directory leads back to the root"))
            expected.removeAll(QStringLiteral("SUB/INNER.TXT"));
        // The oversized long name has to be ignored in favour of the 8.3 name, without losing the
        // file.
        if (damage == QLatin1String("long name of 25 pieces"))
            expected << QStringLiteral("BIG.TXT");
        // Both lists are sorted because the test cares about which files are found, not their
        // order.
        QStringList sorted = listed;
        sorted.sort();
        expected.sort();
        QCOMPARE(sorted, expected);
    }
}

void TestFatCorruption::damagedImagesAreRefusedUntouched_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("error");

    const QString circular = QStringLiteral("Corrupt file system. Circular references in FAT table");
    const QString invalid = QStringLiteral("Corrupt file system. Invalid cluster number in FAT table");
    for (int fatBits : {16, 32}) {
        // There is no action column: every row goes through the same sequence of edits and names
        // the first error that sequence must run into.
        const auto row = [fatBits](const char *damage, const QString &error) {
            QTest::addRow("FAT%d %s", fatBits, damage) << fatBits << QString::fromLatin1(damage) << error;
        };
        row("subdirectory cluster marked free", invalid);
        row("deep directory cluster marked bad", invalid);
        row("two files share one chain", circular);
        row("file cross-linked with a directory", circular);
        row("whole FAT marked free", invalid);
        row("file chain marked free", invalid);
        row("chain loops", circular);
        row("chain runs past the last cluster", invalid);
        row("chain reaches a bad cluster", invalid);
        row("chain reaches cluster 1", invalid);
    }
    QTest::addRow("FAT32 GPT entry moved, no backup")
        << 32 << QStringLiteral("GPT entry moved, no backup")
        << QStringLiteral("The GPT partition table is corrupt: neither the primary nor the backup table passes its checks");
}

// The first-boot edits on an image whose table or FAT lies: refused with the
// damage named, before a single byte reaches the device.
void TestFatCorruption::damagedImagesAreRefusedUntouched()
{
    QFETCH(int, fatBits);
    QFETCH(QString, damage);
    QFETCH(QString, error);

    const Fixture &fixture = _fixtures[fatBits];
    BufferFileOperations device(fixture.image);
    const Pokes pokes = _damage(damage, fixture);
    QVERIFY(!pokes.isEmpty());
    for (const auto &[at, bytes] : pokes)
        device.poke(at, bytes);
    // Taken after the pokes, so the final comparison is with the damaged image and not with the
    // fixture.
    const QByteArray damaged = device.contents();

    QString thrown;
    {
        DeviceWrapper wrapper(&device);
        try {
            DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
            // A new file first: it is what takes the clusters the FAT wrongly calls free.
            fat->writeFile(QStringLiteral("user-data"), QByteArray(3000, 'u'));
            fat->writeFile(QStringLiteral("config.txt"), fat->readFile(QStringLiteral("config.txt")) + "enable_uart=1\n");
            fat->deleteFile(QStringLiteral("CHAIN.BIN"));
            // Kept inside the try so that an error raised during write-back is caught and compared
            // too.
            wrapper.sync();
        } catch (const std::runtime_error &e) {
            thrown = QString::fromUtf8(e.what());
        }
    }
    QCOMPARE(thrown, error);
    QCOMPARE(device.writes().size(), size_t(0));
    QCOMPARE(device.contents(), damaged);
}

void TestFatCorruption::failedWriteLeavesNothingBehind_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fsInfoDamaged");
    QTest::addColumn<QString>("error");

    // The entry is made, then the first allocation finds FSinfo damaged.
    QTest::newRow("FAT32 new file, FSinfo damaged")
        << 32 << QStringLiteral("user-data") << true
        << QStringLiteral("FAT32 FSinfo structure corrupt. Signature does not match.");
    // Entry, FAT and first clusters are changed when the device stops reading.
    for (int fatBits : {16, 32}) {
        // The two files differ in what must be undone: user-data has to vanish again, while
        // config.txt has to get its old contents and chain back.
        QTest::addRow("FAT%d new file, device read fails", fatBits)
            << fatBits << QStringLiteral("user-data") << false << QStringLiteral("Error reading from device");
        QTest::addRow("FAT%d longer file, device read fails", fatBits)
            << fatBits << QStringLiteral("config.txt") << false << QStringLiteral("Error reading from device");
    }
}

// A write that fails halfway leaves nothing of itself in the cache: the
// wrapper's later sync writes only what the operations before it did.
void TestFatCorruption::failedWriteLeavesNothingBehind()
{
    QFETCH(int, fatBits);
    QFETCH(QString, name);
    QFETCH(bool, fsInfoDamaged);
    QFETCH(QString, error);

    const Fixture &fixture = _fixtures[fatBits];
    const Layout &layout = fixture.layout;
    BufferFileOperations device(fixture.image);
    // Poked before the snapshot below is taken, so the damage itself does not count as a change.
    if (fsInfoDamaged)
        device.poke(layout.partition + quint64(layout.fsInfo) * layout.bytesPerSector, QByteArray("XXXX"));
    const QByteArray before = device.contents();
    // Past the clusters the fixture uses, the device fails every read.
    const quint64 readsFailFrom = layout.dataOffset() + 8 * 4096;
    // Positions are offsets into the whole device, matching dataOffset(), which includes the
    // partition start. Writes are not failed, so an unwanted one would go through and show up in
    // device.writes().
    device.failWhen = [&](BufferFileOperations::Operation operation, uint64_t position) {
        return operation == BufferFileOperations::Operation::Read && position >= readsFailFrom;
    };

    QString thrown;
    {
        DeviceWrapper wrapper(&device);
        DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
        try {
            // 100 KiB takes 200 clusters, more than the 64 that lie before the failing area, so
            // the write is under way when it hits the error.
            fat->writeFile(name, QByteArray(100 * 1024, 'w'));
        } catch (const std::runtime_error &e) {
            thrown = QString::fromUtf8(e.what());
        }
        // Read through the same wrapper, whose cache must already be rolled back: the old contents
        // for config.txt, nothing for the file that was never completed.
        QCOMPARE(fat->readFile(name), name == QLatin1String("config.txt") ? QByteArray("dtparam=audio=on\n") : QByteArray());
        QVERIFY(!fat->fileExists(QStringLiteral("user-data")));
    }
    QCOMPARE(thrown, error);
    QCOMPARE(device.writes().size(), size_t(0));
    QCOMPARE(device.contents(), before);
}

void TestFatCorruption::mutationLoop_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<int>("cases");
    QTest::newRow("FAT16 on MBR") << 16 << 6000;
    QTest::newRow("FAT32 on GPT") << 32 << 4000;
}

// Random damage to the places a FAT implementation trusts: the partition
// table, the boot sector, FSinfo, the FAT, the root directory and the first
// data clusters. Whatever the damage, only the classes' own errors may come
// out, and nothing may change outside the partition.
void TestFatCorruption::mutationLoop()
{
    QFETCH(int, fatBits);
    QFETCH(int, cases);

    const Fixture &fixture = _fixtures[fatBits];
    const Layout &layout = fixture.layout;
    // A byte range of the image in which random damage may land. The length must not be zero, as
    // it is used as a modulus.
    struct Region {
        quint64 start;
        quint64 length;
    };
    const QList<Region> regions{
        {0, 2048}, // MBR, GPT header and first entries
        {layout.partition, 512},
        {layout.partition + quint64(layout.fsInfo) * layout.bytesPerSector, 512},
        {layout.fatEntry(0), 256},
        {layout.rootOffset(), quint64(layout.rootSlots()) * 32 > 1024 ? 1024 : quint64(layout.rootSlots()) * 32},
        {layout.dataOffset(), 16 * quint64(layout.bytesPerCluster)},
    };
    // Values at the edges of cluster validity, along with the bad-cluster and end-of-chain marks
    // of both FAT widths, which purely random numbers would hardly ever hit.
    const QList<quint32> interesting{0, 1, 2, 3, layout.clusterCount, layout.clusterCount + 1, layout.clusterCount + 2,
                                     0xFFF7, 0xFFF8, 0xFFFF, 0x0FFFFFF7, 0x0FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

    // A fixed seed for each FAT width makes a run repeatable, so the case number in a failure
    // message is enough to find the damage again. Adding or removing a random() call changes the
    // cases that follow.
    std::mt19937 random(20240611u + fatBits);
    int completed = 0;
    int refused = 0;
    QElapsedTimer timer;
    timer.start();
    for (int n = 0; n < cases; ++n) {
        BufferFileOperations device(fixture.image);
        const int mutations = 1 + int(random() % 10);
        for (int m = 0; m < mutations; ++m) {
            // The partition table is damaged less often: most damage should
            // reach the file system.
            const Region &region = regions.at(random() % 12 == 0 ? 0 : 1 + int(random() % (regions.size() - 1)));
            const quint64 at = region.start + random() % region.length;
            switch (random() % 4) {
            case 0:
                device.poke(at, QByteArray(1, char(random())));
                break;
            case 1:
                device.poke(at, QByteArray(1, "\x00\xFF\xE5\x0F\x10\x08"[random() % 6]));
                break;
            case 2:
                // Rounding down to the field width puts the value on a whole FAT entry or field:
                // offset 1027 becomes 1026 here and 1024 in the 4-byte case. The regions start at
                // sector boundaries, so rounding cannot leave them.
                device.poke(at & ~quint64(1), littleEndian<quint16>(quint16(interesting.at(random() % interesting.size()))));
                break;
            default:
                device.poke(at & ~quint64(3), littleEndian<quint32>(interesting.at(random() % interesting.size())));
                break;
            }
        }

        QString unexpected;
        bool partitionFound = false;
        {
            DeviceWrapper wrapper(&device);
            try {
                DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
                partitionFound = true;
                // Uses the bounds the class itself took from the possibly damaged table, not the
                // fixture's layout, since a mutated entry may describe a different partition.
                device.guardWindow(fat->partitionStart(), fat->partitionStart() + fat->partitionLength());
                const QList<QString> files = fat->listAllFilesRecursive();
                // At most 12 files are read, which limits the cost when a damaged directory yields
                // a very long list.
                for (const QString &file : files.mid(0, 12))
                    fat->readFile(file);
                fat->writeFile(QStringLiteral("config.txt"), QByteArray(100, 'c'));
                fat->writeFile(QStringLiteral("a new file with a long name.txt"), QByteArray(3000, 'n'));
                fat->writeFile(QStringLiteral("SUB/added.txt"), QByteArray(600, 'a'));
                // Taking at least 1 as the modulus avoids dividing by zero on an empty list, for
                // which value() then falls back to CHAIN.BIN. This draw happens only if the steps
                // before it succeeded, so a change in what the classes refuse also shifts the
                // damage in later cases.
                fat->deleteFile(files.value(int(random() % qMax<qsizetype>(files.size(), 1)), QStringLiteral("CHAIN.BIN")));
                fat->deleteFile(QStringLiteral("SUB"));
                wrapper.sync();
                ++completed;
            } catch (const std::runtime_error &) {
                // An ordinary outcome, because the damage may rightly be refused. Exceptions
                // outside this family, such as std::bad_alloc or std::out_of_range, fall through
                // to the handlers below and fail the test.
                ++refused;
            } catch (const std::exception &e) {
                unexpected = QString::fromUtf8(e.what());
            } catch (...) {
                unexpected = QStringLiteral("a non-standard exception");
            }
        } // the destructor writes back what the operations that succeeded left in the cache

        QVERIFY2(unexpected.isEmpty(), qPrintable(QStringLiteral("case %1: %2").arg(n).arg(unexpected)));
        QVERIFY2(device.bytesChangedOutsideWindow() == 0, qPrintable(QStringLiteral("case %1").arg(n)));
        // Without a partition there is no window to judge by, so the rule is stricter: no write at
        // all.
        if (!partitionFound)
            QVERIFY2(device.writes().empty(), qPrintable(QStringLiteral("case %1").arg(n)));
    }
    // The time is only reported, not checked against a limit.
    qInfo("%d cases: %d completed, %d refused, %lld ms", cases, completed, refused, timer.elapsed());
    // Both outcomes must occur, or the damage misses what it is meant to hit.
    QVERIFY(completed > 0);
    QVERIFY(refused > 0);
}

// Runs on a QCoreApplication, so no display is needed. The moc output has to be included after it
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestFatCorruption)
#include "tst_fatcorruption.moc"
