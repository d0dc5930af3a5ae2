// Disk images as users write them, in every form they come in, from the
// download, from the download cache and from a local file: the device must hold
// exactly the image. Bare file-system images begin with zeros that libarchive
// takes for an empty tar, hybrid ISO images read as an ISO archive of
// directories; both are images, not archives. Only a zip or tar holding the
// image is unpacked.
#include "diskimages.h"
#include "downloadextractthread.h"
#include "downloadtestworker.h"
#include "imagefixtures.h"
#include "localfileextractthread.h"
#include "scratch_loop_device.h"
#include "testhttpserver.h"
#include "workerharness.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace imagefixtures;
using namespace tavix::testing;
using diskimages::kMiB;

namespace {

const QStringList kForms = {"raw", "xz-multiblock", "xz", "gz", "bz2", "zst", "zip", "tar"};
// One program per source ("download", "cache" or "local file"), so that the three run side by side.
const QString kSource = QStringLiteral(IMAGE_SOURCE);

QString suffixOf(const QString &form)
{
    if (form == QLatin1String("raw"))
        return {};
    if (form.startsWith(QLatin1String("xz")))
        return QStringLiteral(".xz");
    return QLatin1Char('.') + form;
}

// Texts that belong to the library's own bookkeeping, never to a user.
bool looksInternal(const QString &message)
{
    return message.contains(QLatin1String("INTERNAL ERROR")) || message.contains(QLatin1String("state '"));
}

} // namespace

class TestDiskImageFormats : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_dir;
    TestHttpServer m_http;
    QHash<QString, QByteArray> m_images;
    QHash<QString, QByteArray> m_packed;
    int m_run = 0;

    QByteArray packed(const QString &image, const QString &form)
    {
        const QString key = image + QLatin1Char('/') + form;
        if (!m_packed.contains(key))
            m_packed.insert(key, compress(m_images.value(image), form));
        return m_packed.value(key);
    }

    // A worker that reads `bytes` from this program's source, as the orchestrator would start it.
    std::unique_ptr<DownloadExtractThread> makeWorker(const QString &form, const QByteArray &bytes,
                                                      const QString &device, const QByteArray &image)
    {
        const QByteArray sha = sha256Hex(image);
        const int run = ++m_run;
        std::unique_ptr<DownloadExtractThread> worker;
        if (kSource == QLatin1String("download")) {
            const QByteArray path = "/image-" + QByteArray::number(run) + suffixOf(form).toUtf8();
            TestHttpResponse response;
            response.body = bytes;
            m_http.setResponse(path, response);
            worker = std::make_unique<DownloadExtractThread>(m_http.url(path).toEncoded(), device.toUtf8(), sha);
            worker->setCacheFile(cachePath(sha), bytes.size());
        } else if (kSource == QLatin1String("cache")) {
            const QString cache = cachePath(sha);
            writeFile(cache, bytes);
            worker = std::make_unique<LocalFileExtractThread>(cache.toUtf8(), device.toUtf8(), sha);
        } else {
            const QString file = m_dir.filePath(QStringLiteral("image-%1.img%2").arg(run).arg(suffixOf(form)));
            writeFile(file, bytes);
            worker = std::make_unique<LocalFileExtractThread>(QUrl::fromLocalFile(file).toEncoded(), device.toUtf8(), sha);
        }
        worker->_verifyEnabled = true;
        worker->_extractTotal.store(image.size());
        return worker;
    }

    QString cachePath(const QByteArray &sha) const
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath(QString::fromLatin1(sha) + QStringLiteral(".cache"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareWorkerEnvironment(m_home));
        QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
        QVERIFY(m_dir.isValid());
        QVERIFY(m_http.start());
        for (const QString &name : diskimages::names()) {
            QString error;
            const QByteArray image = diskimages::make(name, m_dir, error);
            QVERIFY2(!image.isEmpty(), qPrintable(name + QStringLiteral(": ") + error));
            QVERIFY2(image.size() % 512 == 0, qPrintable(name));
            m_images.insert(name, image);
        }
        // What makes these images hard: zeros where an archive header would be,
        // an ISO 9660 volume behind a boot sector.
        QVERIFY(m_images.value("ext4").left(1024) == QByteArray(1024, 0));
        QVERIFY(m_images.value("ext4 after 4 KiB of zeros").left(4096) == QByteArray(4096, 0));
        QVERIFY(m_images.value("hybrid ISO").mid(510, 2) == "\x55\xAA");
        QVERIFY(m_images.value("hybrid ISO").mid(32769, 5) == "CD001");
        QVERIFY(m_images.value("GPT").mid(512, 8) == "EFI PART");
    }

    void writesTheImageExactly_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("form");
        for (const QString &image : diskimages::names())
            for (const QString &form : kForms)
                QTest::addRow("%s, %s, %s", qPrintable(image), qPrintable(form), qPrintable(kSource)) << image << form;
    }

    // Byte-exact on a loop device, verified by read-back, one success; the
    // download fills the cache with the bytes as they came.
    void writesTheImageExactly()
    {
        const QString reason = ScratchLoopDevice::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QFETCH(QString, image);
        QFETCH(QString, form);
        const QByteArray expected = m_images.value(image);
        const QByteArray bytes = packed(image, form);
        QVERIFY2(!bytes.isEmpty(), "packing the image failed");

        ScratchLoopDevice loop(m_dir.filePath(QStringLiteral("device-%1.img").arg(m_run)), 24 * kMiB);
        QVERIFY2(loop.isValid(), qPrintable(loop.error()));
        std::unique_ptr<DownloadExtractThread> worker = makeWorker(form, bytes, loop.devicePath(), expected);
        const WorkerOutcome outcome = runWorker(*worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        QCOMPARE(worker->_bytesWritten.load(), qint64(expected.size()));
        QVERIFY2(readFile(loop.backingFile(), 0, expected.size()) == expected, "the device does not hold the image");
        if (kSource == QLatin1String("download"))
            QVERIFY(readFile(cachePath(sha256Hex(expected))) == bytes);
        QFile::remove(cachePath(sha256Hex(expected)));
    }

    void brokenStreamEndsOnce_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("damage");
        const QByteArray sourceName = kSource.toUtf8();
        const char *source = sourceName.constData();
        for (const char *image : {"ext4", "hybrid ISO"}) {
            QTest::addRow("%s, gz, cut, %s", image, source) << image << "gz" << "cut";
            QTest::addRow("%s, gz, garbled, %s", image, source) << image << "gz" << "garbled";
            QTest::addRow("%s, multi-block xz, cut, %s", image, source) << image << "xz-multiblock" << "cut";
            QTest::addRow("%s, xz, garbled, %s", image, source) << image << "xz" << "garbled";
            QTest::addRow("%s, zst, cut, %s", image, source) << image << "zst" << "cut";
            QTest::addRow("%s, bz2, garbled, %s", image, source) << image << "bz2" << "garbled";
        }
        // Cut inside what the probe reads: the reader of the image meets the
        // same end the probe met.
        QTest::addRow("ext4, gz, cut in its first bytes, %s", source) << "ext4" << "gz" << "cut early";
        QTest::addRow("ext4, xz, cut in its first bytes, %s", source) << "ext4" << "xz" << "cut early";
    }

    // A damaged stream is no valid image: it ends in one error, with the
    // extraction text, the corruption text or (a stream garbled into more data
    // than the image's size) the size text, never with the library's
    // bookkeeping, and never in success.
    void brokenStreamEndsOnce()
    {
        QFETCH(QString, image);
        QFETCH(QString, form);
        QFETCH(QString, damage);
        const QByteArray expected = m_images.value(image);
        QByteArray bytes = packed(image, form);
        QVERIFY(bytes.size() > 4096);
        if (damage == QLatin1String("cut"))
            bytes.truncate(bytes.size() * 2 / 3);
        else if (damage == QLatin1String("cut early"))
            bytes.truncate(200);
        else
            for (qsizetype i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i)
                bytes[i] = char(bytes[i] ^ 0x5A);

        const QString target = m_dir.filePath(QStringLiteral("broken-target.img"));
        QVERIFY(writeFile(target, QByteArray(24 * kMiB, '\xAA')));
        std::unique_ptr<DownloadExtractThread> worker = makeWorker(form, bytes, target, expected);
        const WorkerOutcome outcome = runWorker(*worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        const QString message = outcome.errors.constFirst();
        QVERIFY2(message.startsWith(QLatin1String("Error extracting archive: "))
                     || message.startsWith(QLatin1String("Download appears to be corrupt"))
                     || message.startsWith(QLatin1String("Local file is corrupt"))
                     || message.startsWith(QLatin1String("Cached file is corrupt"))
                     || message.startsWith(QLatin1String("The image is larger than the catalogue announced")),
                 qPrintable(message));
        QVERIFY2(!looksInternal(message), qPrintable(message));
        // The partition table or boot sector stays zero: nothing boots half an image.
        QVERIFY(readFile(target, 0, 512) == QByteArray(512, 0));
    }
};

QTEST_GUILESS_MAIN(TestDiskImageFormats)
#include "test_diskimageformats.moc"
