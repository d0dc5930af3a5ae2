// What a stream opens as: an archive only when its first entry is a file with
// data; anything else is the whole stream, from its first byte, read through
// the replay of what the probe consumed.
#include "archiveinputreplay.h"
#include "byte_pattern.h"
#include "imagefixtures.h"
#include "imagestreamopener.h"
#include "run_command.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <archive.h>

#include <cerrno>
#include <cstring>

using namespace imagefixtures;

Q_DECLARE_METATYPE(ImageStreamOpener::Outcome)

namespace {

// Hands out `data` in chunks of `chunk` bytes from a buffer it reuses, as the
// rings and the file reads do, and counts how often it was asked.
struct ChunkedSource {
    QByteArray data;
    qsizetype chunk = 4096;
    qsizetype offset = 0;
    int reads = 0;
    QByteArray buffer;
    // Fails instead of handing out bytes from this offset on (-1: never).
    qsizetype failAt = -1;

    la_ssize_t read(struct archive *a, const void **out)
    {
        ++reads;
        if (failAt >= 0 && offset >= failAt) {
            archive_set_error(a, EIO, "source broke");
            return -1;
        }
        const qsizetype n = std::min(chunk, data.size() - offset);
        buffer = data.mid(offset, n);
        offset += n;
        *out = buffer.constData();
        return n;
    }
    ArchiveInputReplay::Source callback()
    {
        return [this](struct archive *a, const void **out) { return read(a, out); };
    }
};

QByteArray readAll(struct archive *a)
{
    QByteArray all;
    char block[65536];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block, sizeof block);
        if (n <= 0)
            return n == 0 ? all : QByteArray("read failed: ") + archive_error_string(a);
        all.append(block, n);
    }
}

// What the replay hands out from here to the end of the stream.
QByteArray readRest(ArchiveInputReplay &replay, struct archive *a)
{
    QByteArray seen;
    const void *chunk = nullptr;
    la_ssize_t n;
    while ((n = replay.read(a, &chunk)) > 0)
        seen.append(static_cast<const char *>(chunk), n);
    return seen;
}

QByteArray tool(const QString &dir, const QString &shell)
{
    const CommandResult result = runCommand(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd '%1' && %2").arg(dir, shell)});
    return result.succeeded() ? readFile(dir + QStringLiteral("/out")) : QByteArray();
}

} // namespace

class TestImageStreamOpener : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_image;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_image = patternBytes(300 * 1024, 3);
        memset(m_image.data(), 0, 1024);
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("image.img")), m_image));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("folder")));
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("folder/image.img")), m_image));
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("empty")), {}));
    }

    void opens_data()
    {
        QTest::addColumn<QString>("make");
        QTest::addColumn<ImageStreamOpener::Outcome>("outcome");
        QTest::addColumn<bool>("readsTheFile"); // else the whole stream, decompressed
        using O = ImageStreamOpener::Outcome;
        QTest::newRow("tar, file first") << "tar -cf out image.img" << O::Archive << true;
        QTest::newRow("gzip tar, file first") << "tar -czf out image.img" << O::Archive << true;
        QTest::newRow("zip, file first") << "zip -q out.zip image.img && mv out.zip out" << O::Archive << true;
        QTest::newRow("tar, folder first") << "tar -cf out folder" << O::Image << false;
        QTest::newRow("zip, folder first") << "zip -qr out.zip folder && mv out.zip out" << O::Image << false;
        QTest::newRow("tar, empty file first") << "tar -cf out empty image.img" << O::Image << false;
        QTest::newRow("empty tar") << "tar -cf out -T /dev/null" << O::Image << false;
        QTest::newRow("ISO 9660 without boot sector") << "xorriso -as mkisofs -quiet -o out folder" << O::Image << false;
        QTest::newRow("zero first sector") << "cp image.img out" << O::Image << false;
        QTest::newRow("zero first sector, gzip") << "gzip -c image.img > out" << O::Image << false;
        QTest::newRow("zero first sector, bzip2") << "bzip2 -c image.img > out" << O::Image << false;
        QTest::newRow("nothing") << "cp empty out" << O::Empty << false;
        QTest::newRow("nothing, gzip") << "gzip -c empty > out" << O::Empty << false;
        // Neither its entries nor its bytes are the image: refused.
        QTest::newRow("7z") << "7z a -bd out.7z image.img > /dev/null && mv out.7z out" << O::NeedsRandomAccess << false;
        QTest::newRow("7z, folder first") << "7z a -bd out.7z folder > /dev/null && mv out.7z out" << O::NeedsRandomAccess
                                          << false;
    }

    void opens()
    {
        QFETCH(QString, make);
        QFETCH(ImageStreamOpener::Outcome, outcome);
        QFETCH(bool, readsTheFile);
        QFile::remove(m_dir.filePath(QStringLiteral("out")));
        ChunkedSource source;
        source.data = tool(m_dir.path(), make);
        QVERIFY2(QFileInfo::exists(m_dir.filePath(QStringLiteral("out"))), qPrintable(make));

        ImageStreamOpener opener(source.callback());
        QCOMPARE(opener.open(), outcome);
        if (outcome == ImageStreamOpener::Outcome::NeedsRandomAccess)
            QCOMPARE(opener.formatName(), QStringLiteral("7-Zip"));
        if (outcome == ImageStreamOpener::Outcome::Empty || outcome == ImageStreamOpener::Outcome::NeedsRandomAccess)
            return;
        const QByteArray read = readAll(opener.reader());
        if (readsTheFile) {
            QVERIFY(read == m_image);
        } else {
            const QByteArray plain = tool(m_dir.path(), QStringLiteral("(gzip -dc out 2>/dev/null || bzip2 -dc out 2>/dev/null || cat out) > plain && mv plain out"));
            QVERIFY2(read == plain, qPrintable(QStringLiteral("%1 of %2 bytes").arg(read.size()).arg(plain.size())));
        }
    }

    void namesTheFirstEntry_data()
    {
        QTest::addColumn<QString>("make");
        QTest::addColumn<QString>("name"); // empty: no archive entry to name
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("isImageFile");
        QTest::newRow("zip, README first") << "printf 'read me\\n' > README && zip -q out.zip README image.img && mv out.zip out"
                                           << "README" << qint64(8) << true;
        QTest::newRow("tar, folder first") << "tar -cf out folder" << "folder/" << qint64(0) << false;
        QTest::newRow("tar, empty file first") << "tar -cf out empty image.img" << "empty" << qint64(0) << false;
        // An ISO 9660 image is itself the image; its root folder is no archive entry.
        QTest::newRow("ISO 9660") << "xorriso -as mkisofs -quiet -o out folder" << QString() << qint64(0) << false;
        QTest::newRow("zero first sector") << "cp image.img out" << QString() << qint64(0) << false;
    }

    // What the message of a write names when the image is not the archive's first entry.
    void namesTheFirstEntry()
    {
        QFETCH(QString, make);
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QFETCH(bool, isImageFile);
        QFile::remove(m_dir.filePath(QStringLiteral("out")));
        ChunkedSource source;
        source.data = tool(m_dir.path(), make);
        QVERIFY2(!source.data.isEmpty(), qPrintable(make));
        ImageStreamOpener opener(source.callback());
        opener.open();
        const std::optional<ImageStreamOpener::FirstEntry> &entry = opener.firstEntry();
        QCOMPARE(entry.has_value(), !name.isEmpty());
        if (!entry)
            return;
        QCOMPARE(entry->name, name);
        QCOMPARE(entry->size, size);
        QCOMPARE(entry->isImageFile, isImageFile);
    }

    // The probe and the reader of the image meet the same failure of the
    // source at the same byte, and its text is the source's own.
    void sourceFailureIsReplayed()
    {
        ChunkedSource source;
        source.data = m_image;
        source.failAt = 8192;
        ImageStreamOpener opener(source.callback());
        const ImageStreamOpener::Outcome outcome = opener.open();
        QCOMPARE(source.reads, 3);
        QCOMPARE(outcome, ImageStreamOpener::Outcome::Image);
        QCOMPARE(readAll(opener.reader()), QByteArray("read failed: source broke"));
        QCOMPARE(source.reads, 3);
    }

    // A stream that fails before its first byte cannot be opened, and says why.
    void failureBeforeTheFirstByte()
    {
        ChunkedSource source;
        source.data = m_image;
        source.failAt = 0;
        ImageStreamOpener opener(source.callback());
        QCOMPARE(opener.open(), ImageStreamOpener::Outcome::Failed);
        QCOMPARE(opener.errorText(), QStringLiteral("source broke"));
    }

    void replayGivesEveryByteOnce_data()
    {
        QTest::addColumn<size_t>("limit");
        QTest::addColumn<QList<int>>("probeReads"); // what each read of the probe returns
        QTest::addColumn<bool>("limitReached");
        QTest::newRow("within the limit") << size_t(1024) << QList<int>{3, 3} << false;
        // Refused before anything past the limit is taken from the source.
        QTest::newRow("past the limit") << size_t(5) << QList<int>{3, 3, -1, -1} << true;
    }

    // The recording keeps copies (the source reuses its buffer), and after the
    // rewind the reader of the image gets every byte once, in order, each chunk
    // asked of the source once.
    void replayGivesEveryByteOnce()
    {
        QFETCH(size_t, limit);
        QFETCH(QList<int>, probeReads);
        QFETCH(bool, limitReached);
        auto *a = archive_read_new();
        ChunkedSource source;
        source.data = "abcdefghij";
        source.chunk = 3;
        ArchiveInputReplay replay(source.callback(), limit);
        const void *chunk = nullptr;
        for (int expected : probeReads)
            QCOMPARE(replay.read(a, &chunk), la_ssize_t(expected));
        QCOMPARE(replay.limitReached(), limitReached);
        QVERIFY(!replay.sourceFailed());
        QCOMPARE(source.reads, 2);
        replay.rewind();
        QCOMPARE(readRest(replay, a), QByteArray("abcdefghij"));
        QCOMPARE(source.reads, 5); // four chunks and the end
        archive_read_free(a);
    }
};

QTEST_GUILESS_MAIN(TestImageStreamOpener)
#include "tst_imagestreamopener.moc"
