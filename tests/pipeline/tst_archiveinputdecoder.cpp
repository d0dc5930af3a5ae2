// The decoder in front of libarchive: an xz stream is decoded here however the
// source splits its first bytes, anything else passes through byte for byte,
// and an xz stream that asks for more memory than a write may use is refused
// before it yields a byte.
#include "archiveinputdecoder.h"
#include "imagefixtures.h"
#include "xz_dictionary.h"

#include <QTest>

#include <archive.h>

using namespace imagefixtures;

namespace {

// Lends `data` first in the chunk sizes given, then in 64 KiB chunks, from a
// buffer it reuses, as the rings and the file reads do.
struct SplitSource {
    QByteArray data;
    QList<int> firstChunks;
    qsizetype offset = 0;
    int reads = 0;
    QByteArray buffer;

    la_ssize_t read(const void **out)
    {
        const qsizetype wanted = reads < firstChunks.size() ? firstChunks[reads] : 64 * 1024;
        ++reads;
        buffer = data.mid(offset, wanted);
        offset += buffer.size();
        *out = buffer.constData();
        return buffer.size();
    }
};

struct Drained {
    QByteArray bytes;
    la_ssize_t last = 0; // 0 at the end, -1 on failure
    QString error;
};

Drained drain(ArchiveInputDecoder &decoder, struct archive *a)
{
    Drained result;
    const void *chunk = nullptr;
    while ((result.last = decoder.read(a, &chunk)) > 0)
        result.bytes.append(static_cast<const char *>(chunk), result.last);
    if (result.last < 0)
        result.error = QString::fromUtf8(archive_error_string(a));
    return result;
}

} // namespace

class TestArchiveInputDecoder : public QObject
{
    Q_OBJECT

    QByteArray m_image;
    QByteArray m_xz;
    QByteArray m_gzip;

private slots:
    void initTestCase()
    {
        m_image = makeImage(700 * 1024, 11);
        m_xz = compress(m_image, QStringLiteral("xz"));
        m_gzip = compress(m_image, QStringLiteral("gz"));
        QVERIFY(!m_xz.isEmpty() && !m_gzip.isEmpty());
    }

    void readsWhatTheStreamHolds_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QList<int>>("firstChunks");
        QTest::addColumn<bool>("decodesXz");
        QTest::newRow("xz, whole first chunk") << "xz" << QList<int>{} << true;
        QTest::newRow("xz, magic in a 1-byte chunk") << "xz" << QList<int>{1} << true;
        QTest::newRow("xz, magic in a 5-byte chunk") << "xz" << QList<int>{5} << true;
        QTest::newRow("xz, magic over three chunks") << "xz" << QList<int>{2, 2, 3} << true;
        QTest::newRow("gzip, 1-byte first chunk") << "gzip" << QList<int>{1} << false;
        QTest::newRow("gzip, whole first chunk") << "gzip" << QList<int>{} << false;
        // Looks like xz for as long as it lasts: handed on as it is, then the end.
        QTest::newRow("the magic's first three bytes alone") << "xz head" << QList<int>{2, 1} << false;
        QTest::newRow("nothing") << "nothing" << QList<int>{} << false;
    }

    void readsWhatTheStreamHolds()
    {
        QFETCH(QString, input);
        QFETCH(QList<int>, firstChunks);
        QFETCH(bool, decodesXz);
        SplitSource source;
        source.data = input == QLatin1String("xz")     ? m_xz
                      : input == QLatin1String("gzip") ? m_gzip
                      : input == QLatin1String("xz head") ? m_xz.left(3)
                                                          : QByteArray();
        source.firstChunks = firstChunks;
        ArchiveInputDecoder decoder([&source](struct archive *, const void **out) { return source.read(out); },
                                    [] { return false; });
        struct archive *a = archive_read_new();
        const Drained drained = drain(decoder, a);
        archive_read_free(a);
        QCOMPARE(drained.last, la_ssize_t(0));
        QCOMPARE(decoder.isDecodingXz(), decodesXz);
        QVERIFY(drained.bytes == (decodesXz ? m_image : source.data));
    }

    void refusesMemoryItCannotHave_data()
    {
        QTest::addColumn<QList<int>>("firstChunks");
        QTest::newRow("whole first chunk") << QList<int>{};
        QTest::newRow("magic in a 3-byte chunk") << QList<int>{3};
    }

    // A few header bytes ask for a 1.5 GiB dictionary: refused at once with
    // the cause, not decoded by any path that trusts them.
    void refusesMemoryItCannotHave()
    {
        QFETCH(QList<int>, firstChunks);
        SplitSource source;
        source.data = tavix::testing::withDictionaryCode(m_xz, 37);
        QVERIFY(!source.data.isEmpty());
        source.firstChunks = firstChunks;
        ArchiveInputDecoder decoder([&source](struct archive *, const void **out) { return source.read(out); },
                                    [] { return false; });
        struct archive *a = archive_read_new();
        const Drained drained = drain(decoder, a);
        archive_read_free(a);
        QCOMPARE(drained.last, la_ssize_t(-1));
        QVERIFY(decoder.exceedsMemoryLimit());
        QCOMPARE(drained.bytes.size(), qsizetype(0));
        QVERIFY2(drained.error.contains(QLatin1String("more than a write may use")), qPrintable(drained.error));
    }
};

QTEST_GUILESS_MAIN(TestArchiveInputDecoder)
#include "tst_archiveinputdecoder.moc"
