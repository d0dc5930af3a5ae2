/*
 * Tests reading and writing files in FAT16 and FAT32 partitions by setting the partition class
 * against outside tools that look at the same bytes. A typical test builds an image file with
 * FatImage, seeds it, and opens a copy of its bytes through ImageSession. It then reads or writes
 * through the partition class, and save() carries the recorded writes back to the image file,
 * where mtools and a file system check judge them. The order matters: seeding has to come before
 * the session, which reads the image once, and save() before a tool looks. Tests of volume
 * geometry build their boot sectors by hand instead, and tests of refusals check that nothing
 * reached the device.
 */
#include "bufferfileoperations.h"
#include "fatimage.h"

#include <devicewrapper.h>
#include <devicewrapperfatpartition.h>

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>
#include <stdexcept>

namespace {

// One operation of a round-trip scenario. For Delete the contents are not used, and the name may
// be a directory.
struct Step {
    enum Action { Write, Delete } action;
    QString name;
    QByteArray contents;
};
using Steps = QList<Step>;
// Boot-sector fields to change: offset and value (8-bit at offsets 13 and 16, else 16-bit).
using Fields = QList<QPair<int, int>>;

// Contents that differ from byte to byte and from file to file.
QByteArray pattern(qsizetype size, char seed)
{
    // The step of 13 makes neighbouring bytes differ but repeats after 256 bytes. The added i /
    // 251 breaks that period: bytes 0 and 512 would both equal the seed, but byte 512 gets 2 more.
    // Swapped or repeated clusters therefore show up in a comparison.
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(seed + i * 13 + i / 251);
    return data;
}

// Turns a thrown std::runtime_error into its message so that a test can compare it. An empty
// result means the action finished without throwing; an exception of another type passes through
// and ends the test.
QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// A fixture image opened through the classes; save() syncs and puts the
// device's bytes back into the image file for the tools to read.
struct ImageSession {
    // The members are initialised in the order of their declaration, and that order is needed: the
    // wrapper takes the address of the device, and the partition comes from the wrapper. The
    // device works on a copy of the image taken here, so what the tools change in the file later
    // is not seen by this session.
    explicit ImageSession(const FatImage &fixture)
        : image(fixture)
        , device(fixture.readImage())
        , wrapper(&device)
        , fat(wrapper.fatPartition(1))
    {
        // Sets the partition as the permitted range, which the tests later query with
        // bytesChangedOutsideWindow() to prove that the partition table and the space around the
        // partition kept their bytes.
        device.guardWindow(image.partitionOffset(), image.partitionOffset() + image.partitionLength());
    }
    bool save()
    {
        // The wrapper may still hold changes back, so without this sync the records below could
        // lack the latest ones.
        wrapper.sync();
        // Copies the recorded ranges and not the whole image. The bytes come from the device's
        // present state, so a range written twice ends up with its final contents in either pass.
        for (const auto &written : device.writes()) {
            if (!image.writeAt(written.offset, device.bytes(written.offset, written.size)))
                return false;
        }
        // The next save() then starts from an empty record and copies just what was written since.
        // After a failed writeAt the records are kept, because the function has returned before
        // this point.
        device.clearRecords();
        return true;
    }

    // A reference and not a copy: the fixture has to outlive the session.
    const FatImage &image;
    BufferFileOperations device;
    DeviceWrapper wrapper;
    // Obtained from the wrapper and not deleted here.
    DeviceWrapperFatPartition *fat;
};

// Options shared by most tests, which change single fields afterwards. FAT type follows from the
// cluster count, so the sizes matter: 40 MiB in 512-byte clusters is 81920 sectors, which stays
// above the FAT32 minimum of 65525 clusters after the FATs are taken off. A smaller FAT32
// partition or larger clusters could fall below it.
FatImage::Options optionsFor(int fatBits, FatImage::Table table)
{
    FatImage::Options options;
    options.fatBits = fatBits;
    options.table = table;
    // 512-byte clusters on FAT32, so that directories and files cross
    // cluster boundaries quickly; mkfs.fat's own choice on FAT16.
    options.partitionMiB = fatBits == 32 ? 40 : 16;
    options.sectorsPerCluster = fatBits == 32 ? 1 : 0;
    options.label = QStringLiteral("BOOT");
    return options;
}

// Joins both output streams, so that a failure message shows the tool's complaint whichever stream
// it went to.
QString toolReport(const ToolRun &run)
{
    return QString::fromLocal8Bit(run.output + run.errors);
}

} // namespace

// Lets a list of steps be a test data column. The macro specialises a Qt template and so has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Step)

class TestDeviceWrapperFatPartition : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot once before the others; if it fails, the tests are not run.
    void initTestCase();

    // Qt Test pairs a slot with the one of the same name plus "_data" and runs it once for each
    // row made there. Renaming one of the two without the other breaks the pair.
    void writesWhatMtoolsReadsBack_data();
    void writesWhatMtoolsReadsBack();
    void soundFileSystemsTakeTheFirstBootFiles_data();
    void soundFileSystemsTakeTheFirstBootFiles();
    void listsAndReadsWhatMtoolsMade_data();
    void listsAndReadsWhatMtoolsMade();
    void newEntryLayout_data();
    void newEntryLayout();
    void shortNames_data();
    void shortNames();
    void fullFat16RootDirectory();
    void fullDiskRefusesBeforeWriting_data();
    void fullDiskRefusesBeforeWriting();
    void clusterOffsetsBeyondFourGiB();
    void bootSectorChecks_data();
    void bootSectorChecks();
    void namesOutsideTheRootAreRefusedOrMissed_data();
    void namesOutsideTheRootAreRefusedOrMissed();

private:
    // Rows of one test use the same file name. They run one after another, so a row's image takes
    // the place of the one before.
    QString imagePath(const QString &name) const { return _dir.filePath(name); }

    // Removes the images when the test object is destroyed.
    QTemporaryDir _dir;
};

void TestDeviceWrapperFatPartition::initTestCase()
{
    QVERIFY(_dir.isValid());
    // Silences debug output of the default category, which would otherwise bury the test results;
    // warnings still appear.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

void TestDeviceWrapperFatPartition::writesWhatMtoolsReadsBack_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<int>("table");
    QTest::addColumn<Steps>("steps");

    // Sizes and names are chosen for their edges. 9000 and 700 bytes need 18 and 2 clusters of 512
    // bytes, so rewriting makes chains grow and shrink. "thirteen.char" has exactly 13 characters,
    // which fills one long-name entry with no room for a terminator. The last scenario here
    // empties a directory partly and then deletes it with what is left inside.
    QList<QPair<const char *, Steps>> scenarios{
        {"new file", {{Step::Write, QStringLiteral("config.txt"), pattern(10, 'c')}}},
        {"longer file",
         {{Step::Write, QStringLiteral("cmdline.txt"), pattern(40, 'a')},
          {Step::Write, QStringLiteral("cmdline.txt"), pattern(9000, 'b')}}},
        {"shorter file",
         {{Step::Write, QStringLiteral("cmdline.txt"), pattern(9000, 'd')},
          {Step::Write, QStringLiteral("cmdline.txt"), pattern(700, 'e')}}},
        {"empty file",
         {{Step::Write, QStringLiteral("firstrun.sh"), pattern(3000, 'f')},
          {Step::Write, QStringLiteral("firstrun.sh"), QByteArray()}}},
        {"long names",
         {{Step::Write, QStringLiteral("a long name with spaces and more than twenty-six characters.txt"), pattern(5, 'g')},
          {Step::Write, QStringLiteral("thirteen.char"), pattern(6, 'h')},
          {Step::Write, QStringLiteral("network-config"), pattern(7, 'i')},
          {Step::Write, QStringLiteral("a.b.c"), pattern(8, 'j')}}},
        {"colliding short names",
         {{Step::Write, QStringLiteral("bootcode1.bin"), pattern(100, 'k')},
          {Step::Write, QStringLiteral("bootcode2.bin"), pattern(200, 'l')},
          {Step::Write, QStringLiteral("bootcode3.bin"), pattern(300, 'm')}}},
        {"delete frees clusters and long name",
         {{Step::Write, QStringLiteral("user-data"), pattern(5000, 'n')},
          {Step::Delete, QStringLiteral("user-data"), {}}}},
        {"delete after create again",
         {{Step::Write, QStringLiteral("meta-data"), pattern(10, 'o')},
          {Step::Delete, QStringLiteral("meta-data"), {}},
          {Step::Write, QStringLiteral("meta-data"), pattern(20, 'p')},
          {Step::Delete, QStringLiteral("meta-data"), {}}}},
        {"file and directory in a subdirectory",
         {{Step::Write, QStringLiteral("overlays/new overlay.dtbo"), pattern(3000, 'q')},
          {Step::Write, QStringLiteral("overlays/existing.dtbo"), pattern(10, 'r')},
          {Step::Delete, QStringLiteral("overlays/deep/inner.txt"), {}},
          {Step::Delete, QStringLiteral("overlays"), {}}}},
    };
    // Names of 17 or 18 characters take two long-name entries and one short entry. Twenty files
    // thus need 60 entries of 32 bytes, while a 512-byte cluster holds 16, so the FAT32 root has
    // to be extended several times. On FAT16 the same files go into the fixed root area.
    Steps manyFiles;
    for (int i = 0; i < 20; ++i)
        manyFiles.append({Step::Write, QStringLiteral("file number %1.txt").arg(i), pattern(600, char(i))});
    scenarios.append({"directory growing past its cluster", manyFiles});

    // Ten scenarios by two FAT types by two partition tables give 40 rows.
    for (int fatBits : {16, 32}) {
        for (FatImage::Table table : {FatImage::Table::Mbr, FatImage::Table::Gpt}) {
            for (const auto &[name, steps] : std::as_const(scenarios)) {
                // The table goes into its column as an int and is cast back in the test, which
                // spares registering the enum as a meta type.
                QTest::addRow("FAT%d %s: %s", fatBits, table == FatImage::Table::Mbr ? "MBR" : "GPT", name)
                    << fatBits << int(table) << steps;
            }
        }
    }
}

void TestDeviceWrapperFatPartition::writesWhatMtoolsReadsBack()
{
    QFETCH(int, fatBits);
    QFETCH(int, table);
    QFETCH(Steps, steps);

    FatImage fixture(imagePath(QStringLiteral("roundtrip.img")), optionsFor(fatBits, FatImage::Table(table)));
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    QVERIFY(fixture.makeDirectory(QStringLiteral("overlays")));
    QVERIFY(fixture.makeDirectory(QStringLiteral("overlays/deep")));
    QVERIFY(fixture.copyIn(QStringLiteral("overlays/existing.dtbo"), pattern(4000, 'x')));
    QVERIFY(fixture.copyIn(QStringLiteral("overlays/deep/inner.txt"), pattern(2000, 'y')));
    // Model of what the partition should hold. It starts with the seeded files and follows each
    // step, so untouched files are checked as well as the one just written.
    QMap<QString, QByteArray> expected{{QStringLiteral("overlays/existing.dtbo"), pattern(4000, 'x')},
                                       {QStringLiteral("overlays/deep/inner.txt"), pattern(2000, 'y')}};

    ImageSession session(fixture);
    // One session runs through the whole scenario, so later steps work with whatever the wrapper
    // and partition object keep in memory from earlier ones, not with a freshly opened disk.
    for (const Step &step : std::as_const(steps)) {
        if (step.action == Step::Write) {
            session.fat->writeFile(step.name, step.contents);
            expected.insert(step.name, step.contents);
        } else {
            QVERIFY(session.fat->deleteFile(step.name));
            // Drops the name itself and whatever lies below it. Deleting "overlays" removes
            // "overlays/existing.dtbo" from the model too; the added slash keeps a name such as
            // "overlays2" from matching.
            for (auto it = expected.begin(); it != expected.end();)
                it = it.key() == step.name || it.key().startsWith(step.name + QLatin1Char('/')) ? expected.erase(it)
                                                                                                 : std::next(it);
        }
        QVERIFY(session.save());

        // Checked after each step and not just at the end, so that damage is reported at the step
        // that caused it and a later step cannot cover it up.
        const ToolRun fsck = fixture.check();
        QVERIFY2(fsck.exitCode == 0, qPrintable(toolReport(fsck)));
        QStringList listed = fixture.listFiles();
        // The tool lists in directory order while the map's keys are sorted, so the two agree only
        // after sorting.
        listed.sort();
        QCOMPARE(listed, QStringList(expected.keys()));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const ToolRun typed = fixture.type(it.key());
            QCOMPARE(typed.exitCode, 0);
            QCOMPARE(typed.output, it.value());
            // Reads through the still open partition object too: the tool proves what reached the
            // image, this proves that the object's own view matches it.
            QCOMPARE(session.fat->readFile(it.key()), it.value());
        }
    }
    // Covers the whole scenario: the writes stayed within the partition.
    QCOMPARE(session.device.bytesChangedOutsideWindow(), quint64(0));
}

void TestDeviceWrapperFatPartition::soundFileSystemsTakeTheFirstBootFiles_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<QString>("shape");

    for (int fatBits : {16, 32}) {
        for (const char *shape : {"nearly full", "deep directories", "damaged primary GPT"})
            QTest::addRow("FAT%d %s", fatBits, shape) << fatBits << QString::fromLatin1(shape);
    }
}

// What the check before the first write must let through: file systems that
// are sound, however full or deep, and a GPT whose backup stands in.
void TestDeviceWrapperFatPartition::soundFileSystemsTakeTheFirstBootFiles()
{
    QFETCH(int, fatBits);
    QFETCH(QString, shape);

    const bool gpt = shape == QLatin1String("damaged primary GPT");
    // The damaged-table shape needs a GPT image; the other two shapes use MBR.
    FatImage fixture(imagePath(QStringLiteral("sound.img")), optionsFor(fatBits, gpt ? FatImage::Table::Gpt : FatImage::Table::Mbr));
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    QMap<QString, QByteArray> existing{{QStringLiteral("config.txt"), QByteArray("dtparam=audio=on\n")},
                                       {QStringLiteral("cmdline.txt"), QByteArray("console=tty1 root=/dev/sda2\n")}};
    if (shape == QLatin1String("deep directories")) {
        QString directory;
        for (int depth = 0; depth < 12; ++depth) {
            directory += QStringLiteral("level %1/").arg(depth);
            // The path carries a trailing slash for building file names, which is cut off here.
            // The second round makes "level 0/level 1".
            QVERIFY(fixture.makeDirectory(directory.chopped(1)));
            // The added 1 keeps the first file from being empty; the sizes run from 1 byte at
            // depth 0 to 7701 at depth 11.
            existing.insert(directory + QStringLiteral("file %1.txt").arg(depth), pattern(700 * depth + 1, char(depth)));
        }
    }
    for (auto it = existing.cbegin(); it != existing.cend(); ++it)
        QVERIFY(fixture.copyIn(it.key(), it.value()));
    if (shape == QLatin1String("nearly full")) {
        // All but four clusters taken by one file.
        const ToolRun mdir = runTool(QStringLiteral("mdir"), {QStringLiteral("-i"), fixture.path() + QStringLiteral("@@1048576"), QStringLiteral("::")});
        // mdir groups digits with blanks, as in "16 703 488 bytes free", so the pattern accepts
        // blanks and they are removed before the conversion.
        const QRegularExpressionMatch free = QRegularExpression(QStringLiteral("([\\d ]+) bytes free")).match(QString::fromLatin1(mdir.output));
        QVERIFY2(free.hasMatch(), mdir.output.constData());
        const qint64 freeBytes = free.captured(1).remove(QLatin1Char(' ')).toLongLong();
        const QByteArray bootSector = fixture.readImage().mid(qsizetype(fixture.partitionOffset()), 512);
        // Bytes per sector at offset 11 times sectors per cluster at offset 13. It is read from
        // the image because on FAT16 the cluster size was left to mkfs.fat.
        const qint64 cluster = qFromLittleEndian<quint16>(bootSector.constData() + 11) * quint8(bootSector[13]);
        // With 512-byte clusters the writes below need three new ones: two for the 600 bytes of
        // user-data and one for firstrun.sh. The longer config.txt has 31 bytes and still fits one
        // cluster. Four free clusters are therefore tight but enough.
        existing.insert(QStringLiteral("filler.bin"), pattern(freeBytes - 4 * cluster, 'f'));
        QVERIFY(fixture.copyIn(QStringLiteral("filler.bin"), existing.value(QStringLiteral("filler.bin"))));
    }
    // Has to happen before the session is opened, because the session reads the image at that
    // moment. Byte 1024 is where the GPT entry array starts with 512-byte sectors, and the first
    // sector of a partition is at offset 32 of its entry; the bytes written there make it sector
    // 8.
    if (gpt) {
        // Partition 1 moved in the primary, its checksum left stale; the backup is sound.
        QVERIFY(fixture.writeAt(1024 + 32, QByteArray::fromHex("0800000000000000")));
    }

    ImageSession session(fixture);
    const QMap<QString, QByteArray> written{{QStringLiteral("user-data"), pattern(600, 'u')},
                                            {QStringLiteral("config.txt"), QByteArray("dtparam=audio=on\nenable_uart=1\n")},
                                            {QStringLiteral("firstrun.sh"), QByteArray("#!/bin/sh\n")}};
    // The three files are written before a single save, so changes to the FAT and the root
    // directory pile up and go out together.
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        session.fat->writeFile(it.key(), it.value());
    QVERIFY(session.save());
    // For the damaged GPT this also means that the primary table was left as it was and not
    // repaired.
    QCOMPARE(session.device.bytesChangedOutsideWindow(), quint64(0));

    const ToolRun fsck = fixture.check();
    QVERIFY2(fsck.exitCode == 0, qPrintable(toolReport(fsck)));
    // Replaces the old config.txt in the map, since that name is in both, and adds the two new
    // files. The loop then confirms the untouched files along with the written ones.
    existing.insert(written);
    for (auto it = existing.cbegin(); it != existing.cend(); ++it)
        QVERIFY2(fixture.type(it.key()).output == it.value(), qPrintable(it.key()));
}

void TestDeviceWrapperFatPartition::listsAndReadsWhatMtoolsMade_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::newRow("FAT16") << 16;
    QTest::newRow("FAT32") << 32;
}

void TestDeviceWrapperFatPartition::listsAndReadsWhatMtoolsMade()
{
    QFETCH(int, fatBits);

    FatImage fixture(imagePath(QStringLiteral("seeded.img")), optionsFor(fatBits, FatImage::Table::Mbr));
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    // Mixes what a directory scan can trip over: short upper-case names, long names, a file of
    // many clusters, an empty one, and files two levels down.
    const QMap<QString, QByteArray> files{
        {QStringLiteral("config.txt"), pattern(1500, '1')},
        {QStringLiteral("README.TXT"), pattern(30, '2')},
        {QStringLiteral("Mixed Case Long Name.txt"), pattern(70000, '3')},
        {QStringLiteral("hidden.dat"), pattern(12, '4')},
        {QStringLiteral("readonly.txt"), pattern(13, '5')},
        {QStringLiteral("overlays/a-very-long-overlay-name.dtbo"), pattern(2500, '6')},
        {QStringLiteral("overlays/deep/x.txt"), pattern(14, '7')},
        {QStringLiteral("overlays/README"), pattern(15, '8')},
        {QStringLiteral("empty.txt"), QByteArray()},
    };
    QVERIFY(fixture.makeDirectory(QStringLiteral("overlays")));
    QVERIFY(fixture.makeDirectory(QStringLiteral("overlays/deep")));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(fixture.copyIn(it.key(), it.value()));
    // Hidden and read-only files are ordinary files to the listing; they must neither be skipped
    // nor unreadable.
    QVERIFY(fixture.setAttributes(QStringLiteral("+h"), QStringLiteral("hidden.dat")));
    QVERIFY(fixture.setAttributes(QStringLiteral("+r"), QStringLiteral("readonly.txt")));
    // Entries of deleted files stay behind in the directory.
    QVERIFY(fixture.copyIn(QStringLiteral("gone with a long name.txt"), pattern(10, '9')));
    // Deletes through mtools, which marks the long-name and short entries as deleted and leaves
    // them in place. The scan has to pass over them without rebuilding the name.
    QVERIFY(runTool(QStringLiteral("mdel"),
                    {QStringLiteral("-i"), fixture.path() + QStringLiteral("@@1048576"),
                     QStringLiteral("::gone with a long name.txt")})
                .exitCode
            == 0);

    ImageSession session(fixture);
    // Kept in its original order beside the sorted copy, because the order itself is checked
    // further down.
    const QList<QString> listed = session.fat->listAllFilesRecursive();
    QStringList sortedListing = listed;
    sortedListing.sort();
    QStringList byMtools = fixture.listFiles();
    byMtools.sort();
    QCOMPARE(sortedListing, byMtools);
    // Comparing with the seeded names as well rules out that both listings share an omission. It
    // also shows that directories, the volume label and the deleted file are not listed.
    QCOMPARE(sortedListing, QStringList(files.keys()));

    // Each directory's files come before the files of its subdirectories.
    const qsizetype firstNested = listed.indexOf(QStringLiteral("overlays/README")) < 0
        ? -1
        : std::min(listed.indexOf(QStringLiteral("overlays/README")),
                   listed.indexOf(QStringLiteral("overlays/a-very-long-overlay-name.dtbo")));
    QVERIFY(listed.indexOf(QStringLiteral("overlays/deep/x.txt")) > firstNested);
    for (const QString &rootFile : {QStringLiteral("config.txt"), QStringLiteral("empty.txt")})
        QVERIFY(listed.indexOf(rootFile) < firstNested);

    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QCOMPARE(session.fat->readFile(it.key()), fixture.type(it.key()).output);
        // Lookup ignores case, for long names and directory parts alike: "OVERLAYS/DEEP/X.TXT"
        // opens "overlays/deep/x.txt".
        QCOMPARE(session.fat->readFile(it.key().toUpper()), it.value());
        QVERIFY(session.fat->fileExists(it.key()));
    }
    // The volume label sits in the root directory like a file entry but must not be found as one.
    // Since readFile() gives an empty array both for an empty file and for a missing one, the
    // existence check is needed as well.
    QCOMPARE(session.fat->readFile(QStringLiteral("BOOT")), QByteArray());
    QVERIFY(!session.fat->fileExists(QStringLiteral("BOOT")));
    QVERIFY(!session.fat->fileExists(QStringLiteral("gone with a long name.txt")));
    QCOMPARE(session.fat->readFile(QStringLiteral("missing.txt")), QByteArray());
    QCOMPARE(session.fat->readFile(QStringLiteral("overlays/missing.txt")), QByteArray());

    // Reading and listing write nothing.
    session.device.clearRecords();
    // A change still held by the wrapper would reach the device here, so the writes are counted
    // after this call.
    session.wrapper.sync();
    QCOMPARE(session.device.writes().size(), size_t(0));
}

void TestDeviceWrapperFatPartition::newEntryLayout_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::newRow("FAT16") << 16;
    QTest::newRow("FAT32") << 32;
}

void TestDeviceWrapperFatPartition::newEntryLayout()
{
    QFETCH(int, fatBits);

    FatImage::Options options = optionsFor(fatBits, FatImage::Table::Mbr);
    // A label would take the first root entry and shift the fixed offsets used below.
    options.label.clear();
    FatImage fixture(imagePath(QStringLiteral("layout.img")), options);
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    ImageSession session(fixture);
    // The order of the two writes fixes the layout: config.txt gets entries 0 and 1, empty gets 2
    // and 3, and entry 4 ends the directory.
    session.fat->writeFile(QStringLiteral("config.txt"), QByteArray("0123456789"));
    session.fat->writeFile(QStringLiteral("empty"), QByteArray());
    session.wrapper.sync();

    const QByteArray partition = session.device.bytes(fixture.partitionOffset(), 512);
    const auto *bs = reinterpret_cast<const uchar *>(partition.constData());
    const quint32 bytesPerSector = qFromLittleEndian<quint16>(bs + 11);
    const quint32 bytesPerCluster = bytesPerSector * bs[13];
    const quint32 reserved = qFromLittleEndian<quint16>(bs + 14);
    // FAT32 keeps the 16-bit FAT size at offset 22 zero and stores the size as 32 bits at offset
    // 36.
    const quint32 fatSectors = qFromLittleEndian<quint16>(bs + 22) ? qFromLittleEndian<quint16>(bs + 22)
                                                                    : qFromLittleEndian<quint32>(bs + 36);
    // Root entries have 32 bytes each, rounded up to whole sectors: 512 entries give 32 sectors.
    // On FAT32 the count is 0 and so is the result.
    const quint32 rootSectors = (qFromLittleEndian<quint16>(bs + 17) * 32 + bytesPerSector - 1) / bytesPerSector;
    const quint64 dataArea = fixture.partitionOffset() + quint64(reserved + bs[16] * fatSectors + rootSectors) * bytesPerSector;
    // The FAT16 root lies directly in front of the data area. On FAT32 the root is a cluster chain
    // whose first number is at offset 44; clusters count from 2, so cluster 2 is the start of the
    // data area.
    const quint64 rootDir = fatBits == 16 ? dataArea - rootSectors * bytesPerSector
                                          : dataArea + (qFromLittleEndian<quint32>(bs + 44) - 2) * bytesPerCluster;
    const QByteArray root = session.device.bytes(rootDir, 32 * 5);

    // One long-name piece (10 characters and the terminator), then the 8.3 entry.
    QCOMPARE(quint8(root[0]), quint8(0x41));
    // The attribute value 0x0F marks a long-name entry.
    QCOMPARE(quint8(root[11]), quint8(0x0F));
    QCOMPARE(root.mid(32, 11), QByteArray("CONFIG  TXT"));
    // Attribute 0x20 is the archive bit, which marks an ordinary file here.
    QCOMPARE(quint8(root[32 + 11]), quint8(0x20));
    QCOMPARE(qFromLittleEndian<quint32>(root.constData() + 32 + 28), quint32(10));
    // The first cluster number is stored in two halves, the low 16 bits at offset 26 and the high
    // 16 bits at offset 20.
    const quint32 cluster = qFromLittleEndian<quint16>(root.constData() + 32 + 26)
        | (quint32(qFromLittleEndian<quint16>(root.constData() + 32 + 20)) << 16);
    const QByteArray data = session.device.bytes(dataArea + quint64(cluster - 2) * bytesPerCluster, bytesPerCluster);
    // The rest of the cluster has to be zero, so no old data stays behind the end of the file.
    QCOMPARE(data, QByteArray("0123456789") + QByteArray(bytesPerCluster - 10, '\0'));

    // The empty file has no cluster and size 0; the entry after it ends the directory.
    QCOMPARE(root.mid(96, 11), QByteArray("EMPTY      "));
    QCOMPARE(qFromLittleEndian<quint16>(root.constData() + 96 + 26), quint16(0));
    QCOMPARE(qFromLittleEndian<quint32>(root.constData() + 96 + 28), quint32(0));
    // A first byte of 0 tells readers that no entries follow.
    QCOMPARE(quint8(root[128]), quint8(0));
    QCOMPARE(session.fat->readFile(QStringLiteral("EMPTY")), QByteArray());
}

void TestDeviceWrapperFatPartition::shortNames_data()
{
    QTest::addColumn<QStringList>("seeded"); // files the tools put there first
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("shortNames");

    // These fit 8.3 once in upper case, so they get no numeric tail.
    QTest::newRow("fit as they are") << QStringList{}
                                     << QStringList{"config.txt", "cmdline.txt", "boot.img", "firstrun.sh"}
                                     << QStringList{"CONFIG  TXT", "CMDLINE TXT", "BOOT    IMG", "FIRSTRUNSH "};
    // Nine characters do not fit, so six are kept and a tail is added. The tail counts up because
    // the earlier names have taken the lower numbers.
    QTest::newRow("differ beyond the eighth character")
        << QStringList{} << QStringList{"bootcode1.bin", "bootcode2.bin", "bootcode3.bin"}
        << QStringList{"BOOTCO~1BIN", "BOOTCO~2BIN", "BOOTCO~3BIN"};
    // Twelve names ending in a to l. The tenth needs a two-digit tail, and the base shrinks to
    // five characters so that "BOOTC~10" still has eight.
    QStringList many, manyShort;
    for (char c = 'a'; c <= 'l'; ++c)
        many << QStringLiteral("bootcode%1.bin").arg(QLatin1Char(c));
    for (int i = 1; i <= 12; ++i)
        manyShort << (i < 10 ? QStringLiteral("BOOTCO~%1BIN").arg(i) : QStringLiteral("BOOTC~%1BIN").arg(i));
    QTest::newRow("two-digit tail") << QStringList{} << many << manyShort;
    // Without a dot the extension stays blank. With two dots the base ends at the first and the
    // extension starts after the last: "a.b.c" becomes A~1 with extension C.
    QTest::newRow("no dot or two dots") << QStringList{} << QStringList{"user-data", "network-config", "meta-data", "a.b.c"}
                                        << QStringList{"USER-D~1   ", "NETWOR~1   ", "META-D~1   ", "A~1     C  "};
    // Blanks and the leading dot are dropped, and signs or letters outside ASCII become
    // underscores. "my file+1" turns into MYFILE_1, which has eight characters but still gets a
    // tail because it was altered, hence MYFILE~1.
    QTest::newRow("blanks, signs and a leading dot")
        << QStringList{} << QStringList{"my file+1.txt", ".hidden", "ünïcode.dat"}
        << QStringList{"MYFILE~1TXT", "HIDDEN~1   ", "_N_COD~1DAT"};
    // The seeded USER-D~1 pushes the new file to ~2. For bootcode.bin.bak ~1 is free, since the
    // seeded file has another extension and no tail.
    QTest::newRow("tail already taken") << QStringList{"USER-D~1", "BOOTCODE.BIN"}
                                        << QStringList{"user-data", "bootcode.bin.bak"}
                                        << QStringList{"USER-D~2   ", "BOOTCO~1BAK"};
}

void TestDeviceWrapperFatPartition::shortNames()
{
    QFETCH(QStringList, seeded);
    QFETCH(QStringList, names);
    QFETCH(QStringList, shortNames);

    FatImage::Options options = optionsFor(16, FatImage::Table::Mbr);
    options.label.clear();
    FatImage fixture(imagePath(QStringLiteral("names.img")), options);
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    for (const QString &name : std::as_const(seeded))
        QVERIFY(fixture.copyIn(name, "seeded " + name.toUtf8()));
    ImageSession session(fixture);
    // Each file holds its own name, so an entry that points to another file's data is noticed.
    for (const QString &name : std::as_const(names))
        session.fat->writeFile(name, name.toUtf8());
    QVERIFY(session.save());

    // mdir prints "BASE     EXT" before the long name.
    const ToolRun mdir = runTool(QStringLiteral("mdir"), {QStringLiteral("-i"), fixture.path() + QStringLiteral("@@1048576"), QStringLiteral("::")});
    QStringList listed;
    // The names form the outer loop, so the result follows their order and not that of the
    // directory. A name missing from the output leaves the list short, and the comparison below
    // fails.
    for (const QString &name : std::as_const(names)) {
        for (const QString &line : QString::fromUtf8(mdir.output).split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1Char(' ') + name))
                listed << line.left(8) + line.mid(9, 3);
        }
    }
    // Column 8 of the mdir line is the gap between base and extension. Leaving it out gives the 11
    // characters as they are stored, so "CONFIG   TXT" becomes "CONFIG  TXT".
    QCOMPARE(listed, shortNames);
    for (qsizetype i = 0; i < names.size(); ++i) {
        QCOMPARE(session.fat->readFile(names.at(i)), names.at(i).toUtf8());
        // The short name opens the same file.
        const QString base = shortNames.at(i).left(8).trimmed(), extension = shortNames.at(i).mid(8).trimmed();
        // Rebuilds the name as typed: "BOOTCO~1BIN" becomes BOOTCO~1.BIN, while "USER-D~1   " has
        // no extension and gets no dot.
        QCOMPARE(fixture.type(extension.isEmpty() ? base : base + QLatin1Char('.') + extension).output, names.at(i).toUtf8());
    }
    const ToolRun fsck = fixture.check();
    QVERIFY2(fsck.exitCode == 0, qPrintable(toolReport(fsck)));
}

void TestDeviceWrapperFatPartition::fullFat16RootDirectory()
{
    FatImage::Options options = optionsFor(16, FatImage::Table::Mbr);
    options.sectorsPerCluster = 1;
    // Sixteen entries of 32 bytes fill one 512-byte sector, so the directory can be filled with a
    // few files.
    options.rootEntries = 16;
    FatImage fixture(imagePath(QStringLiteral("fullroot.img")), options);
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    const QByteArray bootSector = fixture.readImage().mid(qsizetype(fixture.partitionOffset()), 512);
    // Taken from the image and not from the option, so the counts below hold for the size that was
    // really made.
    const int rootEntries = qFromLittleEndian<quint16>(bootSector.constData() + 17);

    // The label takes one slot; 8.3 names take one each. Leave one free.
    for (int i = 0; i < rootEntries - 2; ++i)
        QVERIFY(fixture.copyIn(QStringLiteral("F%1").arg(i), "x"));
    {
        // The block ends this session before the tool adds another file. The second session reads
        // the image anew and sees that file.
        ImageSession session(fixture);
        // config.txt needs two entries, a long-name piece and the short entry, but one is free.
        // The FAT16 root cannot grow, so the write has to be refused.
        QCOMPARE(errorOf([&] { session.fat->writeFile(QStringLiteral("config.txt"), "abc"); }),
                 QStringLiteral("FAT16: ran out of root directory entry space"));
        // The refusal has to come before any change: neither a half-made entry nor an allocated
        // cluster may reach the device.
        session.wrapper.sync();
        QCOMPARE(session.device.writes().size(), size_t(0));
    }

    // Full to its last slot, the root directory still scans to its end.
    QVERIFY(fixture.copyIn(QStringLiteral("LAST"), "y"));
    ImageSession session(fixture);
    // With 16 entries the label takes one and the other 15 are files. No end mark follows, so the
    // scan must stop at the size of the directory.
    QCOMPARE(session.fat->listAllFilesRecursive().size(), rootEntries - 1);
    QCOMPARE(session.fat->readFile(QStringLiteral("last")), QByteArray("y"));
    QCOMPARE(session.fat->readFile(QStringLiteral("absent")), QByteArray());
    // Works in a full directory because the file keeps its existing entry.
    session.fat->writeFile(QStringLiteral("F0"), "rewritten");
    // Frees one entry, which is still one short of what config.txt needs, so the same error is
    // expected again.
    QVERIFY(session.fat->deleteFile(QStringLiteral("F1")));
    QCOMPARE(errorOf([&] { session.fat->writeFile(QStringLiteral("config.txt"), "abc"); }),
             QStringLiteral("FAT16: ran out of root directory entry space"));
    QVERIFY(session.save());
    QCOMPARE(fixture.type(QStringLiteral("F0")).output, QByteArray("rewritten"));
    const ToolRun fsck = fixture.check();
    QVERIFY2(fsck.exitCode == 0, qPrintable(toolReport(fsck)));
}

void TestDeviceWrapperFatPartition::fullDiskRefusesBeforeWriting_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");

    // F0 holds 3 bytes at first, so in the first two rows growing to 5000 bytes calls for more
    // clusters.
    QTest::newRow("FAT16 file growing") << 16 << "F0" << 5000;
    QTest::newRow("FAT32 file growing") << 32 << "F0" << 5000;
    // The 14 characters take two long-name entries and a short one, three in all, with one free.
    // The file is empty, so the cluster that cannot be had is the one for the directory.
    QTest::newRow("FAT32 new file in a nearly full root cluster") << 32 << "a new file.txt" << 0;
}

void TestDeviceWrapperFatPartition::fullDiskRefusesBeforeWriting()
{
    QFETCH(int, fatBits);
    QFETCH(QString, name);
    QFETCH(int, size);

    FatImage fixture(imagePath(QStringLiteral("full.img")), optionsFor(fatBits, FatImage::Table::Mbr));
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    // With the label, 14 short names leave one slot of a 512-byte root
    // cluster: too few for a long name, which must not be begun.
    for (int i = 0; i < 14; ++i)
        QVERIFY(fixture.copyIn(QStringLiteral("F%1").arg(i), "old"));

    // Every free cluster marked in use.
    const QByteArray image = fixture.readImage();
    const auto *bs = reinterpret_cast<const uchar *>(image.constData() + fixture.partitionOffset());
    // The first FAT follows the reserved sectors, whose count is at offset 14.
    const quint64 fat = fixture.partitionOffset() + quint64(qFromLittleEndian<quint16>(bs + 14)) * 512;
    const quint64 fatBytes = quint64(fatBits == 16 ? qFromLittleEndian<quint16>(bs + 22) : qFromLittleEndian<quint32>(bs + 36)) * 512;
    // Built by hand and not through ImageSession, because the FAT has to be changed before the
    // wrapper reads it. The image file itself stays as it is.
    BufferFileOperations device(image);
    const int entryBytes = fatBits / 8;
    // Starts at entry 2, as the first two are reserved. Entries in use are left alone, so the
    // seeded files keep their chains and F0 can still be read at the end.
    for (quint64 at = fat + 2 * entryBytes; at < fat + fatBytes; at += entryBytes) {
        if (image.mid(qsizetype(at), entryBytes) == QByteArray(entryBytes, '\0'))
            device.poke(at, QByteArray(entryBytes, '\xFF'));
    }

    DeviceWrapper wrapper(&device);
    DeviceWrapperFatPartition *partition = wrapper.fatPartition(1);
    QCOMPARE(errorOf([&] { partition->writeFile(name, QByteArray(size, 's')); }),
             QStringLiteral("Out of disk space on FAT partition"));
    wrapper.sync();
    // Shows that space is checked before the first change; otherwise a long name without its short
    // entry or a cut chain could be left on the disk.
    QCOMPARE(device.writes().size(), size_t(0));
    QCOMPARE(partition->readFile(QStringLiteral("F0")), QByteArray("old"));
}

void TestDeviceWrapperFatPartition::clusterOffsetsBeyondFourGiB()
{
    // FAT32 with two FATs of 4 GiB each: the second FAT and the data area lie
    // beyond 2^32 bytes. Only the pages written cost memory.
    const quint64 reserved = 32, fatSectors = quint64(1) << 23, clusters = 100000;
    const quint64 totalSectors = reserved + 2 * fatSectors + clusters;
    // Covers the boot sector, the FSinfo sector and the start of the first FAT at byte 16384. The
    // 16-bit fields for root entries and FAT size stay zero, as FAT32 requires.
    QByteArray head(64 * 1024, '\0');
    auto *bs = reinterpret_cast<uchar *>(head.data());
    qToLittleEndian<quint16>(512, bs + 11);
    bs[13] = 1;
    qToLittleEndian<quint16>(quint16(reserved), bs + 14);
    bs[16] = 2;
    qToLittleEndian<quint32>(quint32(totalSectors), bs + 32);
    qToLittleEndian<quint32>(quint32(fatSectors), bs + 36);
    qToLittleEndian<quint32>(2, bs + 44);
    qToLittleEndian<quint16>(1, bs + 48);
    bs[510] = 0x55;
    bs[511] = 0xAA;
    // FSinfo is sector 1, as named at offset 48. Its three signatures frame the free-cluster count
    // at offset 488, which is one below the total because the root directory uses a cluster.
    uchar *fsInfo = bs + 512;
    qToLittleEndian<quint32>(0x41615252, fsInfo);
    qToLittleEndian<quint32>(0x61417272, fsInfo + 484);
    qToLittleEndian<quint32>(quint32(clusters - 1), fsInfo + 488);
    qToLittleEndian<quint32>(0xAA550000, fsInfo + 508);
    const quint64 firstFat = reserved * 512, secondFat = firstFat + fatSectors * 512;
    const quint64 dataArea = secondFat + fatSectors * 512;
    // Three FAT entries of four bytes: the two reserved ones and an end-of-chain mark for cluster
    // 2, the root directory.
    const QByteArray reservedEntries = QByteArray::fromHex("f8ffff0fffffff0fffffff0f");
    head.replace(qsizetype(firstFat), reservedEntries.size(), reservedEntries);

    BufferFileOperations device(head, totalSectors * 512);
    // Both FATs have to start out the same; the second lies beyond the head and is therefore put
    // in separately.
    device.poke(secondFat, reservedEntries);
    DeviceWrapper wrapper(&device);
    // Constructed directly with offset 0, since this disk has no partition table and the volume
    // takes up all of it.
    DeviceWrapperFatPartition fat(&wrapper, 0, totalSectors * 512);
    QCOMPARE(int(fat.fatType()), int(FAT32));
    fat.writeFile(QStringLiteral("config.txt"), QByteArray("hello"));
    QCOMPARE(fat.readFile(QStringLiteral("CONFIG.TXT")), QByteArray("hello"));
    wrapper.sync();

    // Root directory in cluster 2, the file in cluster 3, both FATs updated.
    QCOMPARE(device.bytes(dataArea + 32, 11), QByteArray("CONFIG  TXT"));
    QCOMPARE(device.bytes(dataArea + 512, 5), QByteArray("hello"));
    // Entry 3 is at byte 3 * 4 = 12 and marks the end of a chain of one cluster.
    QCOMPARE(device.bytes(firstFat + 12, 4), QByteArray::fromHex("ffffff0f"));
    // The second FAT starts at byte 4294983680. Cut to 32 bits that would be 16384, the first FAT,
    // so this check at the full offset is what exposes a wrapped one.
    QCOMPARE(device.bytes(secondFat + 12, 4), QByteArray::fromHex("ffffff0f"));
    // One cluster went to the root directory and one to the file, which leaves 99998 free.
    QCOMPARE(qFromLittleEndian<quint32>(device.bytes(512 + 488, 4).constData()), quint32(clusters - 2));
    // Between the head and the second FAT lies the unused part of the first FAT, where no write
    // belongs.
    for (const auto &written : device.writes())
        QVERIFY(written.offset < 64 * 1024 || written.offset >= secondFat);
}

void TestDeviceWrapperFatPartition::bootSectorChecks_data()
{
    QTest::addColumn<int>("clusters");
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("fatType");

    // The FAT type depends on the number of clusters alone: below 4085 it is FAT12, below 65525
    // FAT16, and from there on FAT32. The four rows stand on both sides of the two limits. A type
    // of -1 means that no object is expected.
    QTest::newRow("4084 clusters") << 4084 << Fields{} << "FAT12 file system not supported" << -1;
    QTest::newRow("4085 clusters") << 4085 << Fields{} << QString() << int(FAT16);
    QTest::newRow("65524 clusters") << 65524 << Fields{} << QString() << int(FAT16);
    QTest::newRow("65525 clusters") << 65525 << Fields{} << QString() << int(FAT32);
    // The 16-bit zero clears both signature bytes, 510 and 511.
    QTest::newRow("no signature") << 5000 << Fields{{510, 0}} << "Partition does not have a FAT file system" << -1;
    // exFAT keeps this part of its boot sector zero, hence the separate message for 0.
    QTest::newRow("bytes per sector 0") << 5000 << Fields{{11, 0}} << "exFAT file system not supported" << -1;
    // 1000 is not a power of two; the next two rows are powers of two outside the range from 512
    // to 4096.
    QTest::newRow("bytes per sector 1000") << 5000 << Fields{{11, 1000}} << "FAT file system: invalid bytes per sector" << -1;
    QTest::newRow("bytes per sector 256") << 5000 << Fields{{11, 256}} << "FAT file system: invalid bytes per sector" << -1;
    QTest::newRow("bytes per sector 8192") << 5000 << Fields{{11, 8192}} << "FAT file system: invalid bytes per sector" << -1;
    QTest::newRow("sectors per cluster 0") << 5000 << Fields{{13, 0}} << "FAT file system: invalid sectors per cluster" << -1;
    QTest::newRow("sectors per cluster 3") << 5000 << Fields{{13, 3}} << "FAT file system: invalid sectors per cluster" << -1;
    QTest::newRow("no reserved sector") << 5000 << Fields{{14, 0}} << "FAT file system: invalid reserved sector count" << -1;
    QTest::newRow("no FAT") << 5000 << Fields{{16, 0}} << "FAT file system: invalid number of FATs" << -1;
    // Nine sectors hold 2304 entries of two bytes, too few for about 5000 clusters.
    QTest::newRow("FAT too small") << 5000 << Fields{{22, 9}} << "FAT file system: FAT too small for its clusters" << -1;
    // The 32-bit size at offset 36 is zero as well in this boot sector, so no FAT size is left to
    // fall back on.
    QTest::newRow("FAT16 without a 16-bit FAT size") << 5000 << Fields{{22, 0}} << "FAT file system: FAT too small for its clusters" << -1;
    // 65535 reserved sectors exceed the 5053 sectors of the whole volume.
    QTest::newRow("metadata beyond the volume") << 5000 << Fields{{14, 0xFFFF}} << "FAT file system: invalid total sector count" << -1;
    // The two halves at 32 and 34 form the sector count 0x007FFFFF, or 8388607, against a
    // partition of 5053 sectors.
    QTest::newRow("volume beyond the partition") << 5000 << Fields{{19, 0}, {32, 0xFFFF}, {34, 0x7F}} << "FAT file system: larger than its partition" << -1;
    // With one reserved sector only sector 0 is available, so an FSinfo sector number of 1 points
    // into the FAT.
    QTest::newRow("FSinfo outside the reserved sectors") << 70000 << Fields{{48, 1}} << "FAT file system: invalid FSinfo sector" << -1;
}

void TestDeviceWrapperFatPartition::bootSectorChecks()
{
    QFETCH(int, clusters);
    QFETCH(Fields, fields);
    QFETCH(QString, error);
    QFETCH(int, fatType);

    // A hand-made boot sector: 512-byte sectors and clusters, one reserved
    // sector, one FAT just large enough, a 512-entry root on FAT16.
    const bool fat32 = clusters >= 65525;
    const quint32 entryBytes = fat32 ? 4 : 2;
    // Two entries are added for the reserved ones, and the result is rounded up. For 4085 clusters
    // that is 4087 * 2 = 8174 bytes, or 16 sectors.
    const quint32 fatSectors = ((clusters + 2) * entryBytes + 511) / 512;
    const quint32 rootSectors = fat32 ? 0 : 32;
    // Adding up the parts in this way makes the volume come out at exactly the requested cluster
    // count, which the rows at the type limits depend on.
    const quint32 totalSectors = 1 + fatSectors + rootSectors + clusters;
    QByteArray bootSector(512, '\0');
    auto *bs = reinterpret_cast<uchar *>(bootSector.data());
    qToLittleEndian<quint16>(512, bs + 11);
    bs[13] = 1;
    qToLittleEndian<quint16>(1, bs + 14);
    bs[16] = 1;
    qToLittleEndian<quint16>(fat32 ? 0 : 512, bs + 17);
    // The 32-bit count is used for both types; the 16-bit one at offset 19 stays zero.
    qToLittleEndian<quint32>(totalSectors, bs + 32);
    if (fat32) {
        qToLittleEndian<quint32>(fatSectors, bs + 36);
        qToLittleEndian<quint32>(2, bs + 44);
    } else {
        qToLittleEndian<quint16>(quint16(fatSectors), bs + 22);
    }
    bs[510] = 0x55;
    bs[511] = 0xAA;
    // Applied last, so that a row's changes override the sound values set above.
    for (const auto &[offset, value] : std::as_const(fields)) {
        // These two fields are single bytes. A 16-bit write at 13 would also change the reserved
        // sector count at 14, and one at 16 the root entry count at 17.
        if (offset == 13 || offset == 16)
            bs[offset] = uchar(value);
        else
            qToLittleEndian<quint16>(quint16(value), bs + offset);
    }

    QByteArray disk(qsizetype(totalSectors) * 512, '\0');
    disk.replace(0, 512, bootSector);
    BufferFileOperations device(disk);
    DeviceWrapper wrapper(&device);
    DeviceWrapperFatPartition *fat = nullptr;
    // If the constructor throws, the pointer stays null. Rows with a type expect an empty error,
    // so the pointer is set whenever the type is read below.
    QCOMPARE(errorOf([&] { fat = new DeviceWrapperFatPartition(&wrapper, 0, disk.size(), &wrapper); }), error);
    if (fatType >= 0)
        QCOMPARE(int(fat->fatType()), fatType);
}

void TestDeviceWrapperFatPartition::namesOutsideTheRootAreRefusedOrMissed_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("writeError");

    // Messages are compared in full, so a change of wording in the partition class has to be
    // repeated here.
    QTest::newRow("empty name") << QString() << "Filename cannot not be empty";
    // Not empty as a string, but it has no component left once it is split at the slashes.
    QTest::newRow("only slashes") << QStringLiteral("//") << "Invalid file path";
    QTest::newRow("missing directory") << QStringLiteral("nodir/file.txt") << "Directory not found";
    QTest::newRow("file as directory") << QStringLiteral("config.txt/file.txt") << "Path component is not a directory";
    QTest::newRow("missing inner directory") << QStringLiteral("overlays/nodir/file.txt") << "Directory not found";
    QTest::newRow("directory as file") << QStringLiteral("overlays") << "Cannot overwrite a directory with a file";
    // A long name may have at most 255 characters; 256 is the first length to be refused.
    QTest::newRow("name too long") << QString(256, QLatin1Char('n')) << "Filename too long";
}

void TestDeviceWrapperFatPartition::namesOutsideTheRootAreRefusedOrMissed()
{
    QFETCH(QString, name);
    QFETCH(QString, writeError);

    FatImage fixture(imagePath(QStringLiteral("paths.img")), optionsFor(16, FatImage::Table::Mbr));
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    QVERIFY(fixture.copyIn(QStringLiteral("config.txt"), "c"));
    QVERIFY(fixture.makeDirectory(QStringLiteral("overlays")));
    // Taken after seeding, so that the final comparison covers the whole disk and not just the
    // partition.
    const QByteArray before = fixture.readImage();

    ImageSession session(fixture);
    QCOMPARE(errorOf([&] { session.fat->writeFile(name, "data"); }), writeError);
    // For the empty name just the write is tested.
    if (!name.isEmpty()) {
        QCOMPARE(session.fat->readFile(name), QByteArray());
        // Deleting the directory overlays is allowed and would change the disk. The left side of
        // the condition is then true, so deleteFile() is not called for it.
        QVERIFY(name == QLatin1String("overlays") || !session.fat->deleteFile(name));
    }
    session.wrapper.sync();
    // Compares contents and not the number of writes: after the refused calls the disk has to be
    // the same byte for byte.
    QCOMPARE(session.device.contents(), before);
}

// Runs the tests with a core application, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestDeviceWrapperFatPartition)
#include "tst_devicewrapperfatpartition.moc"
