// Disk images as users write them, in every form they come in, from the
// download, from the download cache and from a local file: the device must hold
// exactly the image. Bare file-system images begin with zeros that libarchive
// takes for an empty tar, hybrid ISO images read as an ISO archive of
// directories; both are images, not archives. Only a zip or tar holding the
// image is unpacked. What cannot be written ends with its cause.
#include "asynccachewriter.h"
#include "diskimages.h"
#include "downloadextractthread.h"
#include "downloadtestworker.h"
#include "imagefixtures.h"
#include "localfileextractthread.h"
#include "scratch_loop_device.h"
#include "testhttpserver.h"
#include "workerharness.h"
#include "xz_dictionary.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace imagefixtures;
using namespace tavix::testing;
using diskimages::kMiB;
using tavix::testing::withDictionaryCode;

namespace {

const QStringList kForms = {"raw", "xz-multiblock", "xz", "gz", "bz2", "zst", "zip", "tar"};
// One program per source ("download", "cache" or "local file"), so that the three run side by side.
const QString kSource = QStringLiteral(IMAGE_SOURCE);

QString suffixOf(const QString &form)
{
    if (form == QLatin1String("raw"))
        return {};
    const QString tool = form.section(QRegularExpression(QStringLiteral("[ ,-]")), 0, 0);
    if (tool.endsWith(QLatin1String("xz")))
        return QStringLiteral(".xz");
    return QLatin1Char('.') + tool;
}

// A download worker that tells how much its cache copy may hold in memory.
class CacheQueueWorker : public DownloadExtractThread
{
public:
    using DownloadExtractThread::DownloadExtractThread;
    qint64 cacheQueueBound() const { return _cacheWriter ? _cacheWriter->queuedBytesLimit() : -1; }
};

const QByteArray kReadme = "Write image.img to a card, then boot the robot from it.\n";

// Forms made by shell commands in a folder that holds the image as image.img;
// the command leaves its result in `out`.
const QHash<QString, QString> &shellForms()
{
    static const QHash<QString, QString> forms = {
        {QStringLiteral("xz -9"), QStringLiteral("xz -9 -T1 -c image.img > out")},
        // 64 MiB dictionaries in blocks of 3 MiB.
        {QStringLiteral("pixz -9"), QStringLiteral("pixz -9 -p 4 -f 0.05 -t < image.img > out")},
        {QStringLiteral("7z"), QStringLiteral("7z a -bd -y out.7z image.img > /dev/null && mv out.7z out")},
        {QStringLiteral("zip, README first"),
         QStringLiteral("printf '%1' > README.txt && zip -q out.zip README.txt image.img && mv out.zip out")
             .arg(QString::fromLatin1(kReadme).replace(QLatin1String("\n"), QLatin1String("\\n")))},
        {QStringLiteral("tar, folder first"), QStringLiteral("mkdir robot && mv image.img robot/ && tar -cf out robot")},
    };
    return forms;
}

QByteArray packWithShell(const QByteArray &image, const QString &command)
{
    QTemporaryDir dir;
    if (!writeFile(dir.filePath(QStringLiteral("image.img")), image))
        return {};
    const CommandResult result =
        runCommand(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd '%1' && %2").arg(dir.path(), command)});
    return result.succeeded() ? readFile(dir.filePath(QStringLiteral("out"))) : QByteArray();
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
        if (!m_packed.contains(key)) {
            const QByteArray bytes = m_images.value(image);
            if (shellForms().contains(form))
                m_packed.insert(key, packWithShell(bytes, shellForms().value(form)));
            else if (form == QLatin1String("xz, 3 zero bytes after it"))
                m_packed.insert(key, compress(bytes, QStringLiteral("xz")) + QByteArray(3, '\0'));
            else if (form == QLatin1String("xz asking for 1.5 GiB"))
                m_packed.insert(key, withDictionaryCode(compress(bytes, QStringLiteral("xz")), 37));
            else
                m_packed.insert(key, compress(bytes, form));
        }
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
            worker = std::make_unique<CacheQueueWorker>(m_http.url(path).toEncoded(), device.toUtf8(), sha);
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
            m_images.insert(name, image);
        }
        // What makes these images hard: zeros where an archive header would be,
        // an ISO 9660 volume behind a boot sector.
        QVERIFY(m_images.value("ext4").left(1024) == QByteArray(1024, 0));
        QVERIFY(m_images.value("ext4 after 4 KiB of zeros").left(4096) == QByteArray(4096, 0));
        QVERIFY(m_images.value("hybrid ISO").mid(510, 2) == "\x55\xAA");
        QVERIFY(m_images.value("hybrid ISO").mid(32769, 5) == "CD001");
        QVERIFY(m_images.value("GPT").mid(512, 8) == "EFI PART");
        // Lengths the device cannot take without a padded last sector.
        QCOMPARE(m_images.value("1000 random bytes").size(), 1000);
        QCOMPARE(m_images.value("iPXE kernel").size(), 306521);
    }

    void writesTheImageExactly_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("form");
        for (const QString &image : diskimages::names())
            for (const QString &form : kForms)
                QTest::addRow("%s, %s, %s", qPrintable(image), qPrintable(form), qPrintable(kSource)) << image << form;
        // The largest dictionary of xz's presets, in one block and in many.
        for (const char *form : {"xz -9", "pixz -9"})
            QTest::addRow("MBR, %s, %s", form, qPrintable(kSource)) << "MBR" << form;
        // Zeros that are no whole stream padding: a cut after the stream, which the hash clears.
        QTest::addRow("MBR, xz, 3 zero bytes after it, %s", qPrintable(kSource)) << "MBR" << "xz, 3 zero bytes after it";
    }

    // Byte-exact on a loop device, verified by read-back against the hash of
    // the image's own bytes (what `sha256sum image` prints), one success; an
    // image of an odd length ends in a sector filled with zeros. The download
    // fills the cache with the bytes as they came, and names their true hash;
    // beside the xz decoder, whose budget counts it, its cache copy holds a
    // smaller queue.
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
        qint64 cacheQueueBound = -1;
        QByteArray cacheFileHash;
        if (auto *download = dynamic_cast<CacheQueueWorker *>(worker.get())) {
            connect(download, &DownloadThread::finalSyncStarting, download,
                    [&cacheQueueBound, download] { cacheQueueBound = download->cacheQueueBound(); },
                    Qt::DirectConnection);
            connect(download, &DownloadThread::cacheFileHashUpdated, download,
                    [&cacheFileHash](const QByteArray &hash, const QByteArray &) { cacheFileHash = hash; },
                    Qt::DirectConnection);
        }
        const WorkerOutcome outcome = runWorker(*worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.successes, 1);
        if (kSource == QLatin1String("download")) {
            const qint64 tierBound = SystemMemoryManager::instance().getCacheWriterQueueLimits().maxBytes;
            const qint64 xzBound = std::min(tierBound, qint64(SystemMemoryManager::XzCacheQueueBytes));
            QCOMPARE(cacheQueueBound, suffixOf(form) == QLatin1String(".xz") ? xzBound : tierBound);
        }
        const QByteArray onDevice = diskimages::padToSector(expected);
        QCOMPARE(worker->_bytesWritten.load(), qint64(onDevice.size()));
        QVERIFY2(readFile(loop.backingFile(), 0, onDevice.size()) == onDevice, "the device does not hold the image");
        if (kSource == QLatin1String("download")) {
            QVERIFY(readFile(cachePath(sha256Hex(expected))) == bytes);
            // Whether the cache copy hashed its bytes or took the image's hash.
            QCOMPARE(cacheFileHash, sha256Hex(bytes));
        }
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

    void knownCauseIsNamed_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("nothingWritten"); // the device holds only what preparing it wrote
        const QByteArray sourceName = kSource.toUtf8();
        const char *source = sourceName.constData();
        const QString imageSize = QString::number(diskimages::kImageSize);
        QTest::addRow("7z, %s", source)
            << "7z"
            << "Error extracting archive: A 7-Zip archive cannot be written while downloading: its format can only "
               "be read from a complete file, not from a stream." << true;
        QTest::addRow("zip, README first, %s", source)
            << "zip, README first"
            << QStringLiteral("The archive's first entry, \"README.txt\" (%1 bytes), is not the image of %2 bytes.<br>"
                              "The image must be the first entry of the archive.")
                   .arg(kReadme.size())
                   .arg(imageSize)
            << true;
        // The tar itself is written, as any stream that is no image archive; its hash decides.
        QTest::addRow("tar, folder first, %s", source)
            << "tar, folder first"
            << QStringLiteral("The archive's first entry, \"robot/\" (0 bytes), is not the image of %1 bytes.<br>"
                              "The image must be the first entry of the archive.")
                   .arg(imageSize)
            << false;
        QTest::addRow("xz asking for 1.5 GiB, %s", source)
            << "xz asking for 1.5 GiB"
            << "Error extracting archive: The image cannot be decompressed: its xz data asks for more than %1 MB of "
               "memory, more than a write may use." << true;
    }

    // An image that cannot be written ends in one error that says why, not in
    // the text of a damaged download.
    void knownCauseIsNamed()
    {
        QFETCH(QString, form);
        QFETCH(QString, message);
        QFETCH(bool, nothingWritten);
        const QByteArray expected = m_images.value("MBR");
        const QByteArray bytes = packed("MBR", form);
        QVERIFY2(!bytes.isEmpty(), "packing the image failed");

        const QString target = m_dir.filePath(QStringLiteral("refused-target.img"));
        const qint64 targetSize = 24 * kMiB;
        QVERIFY(writeFile(target, QByteArray(targetSize, '\xAA')));
        std::unique_ptr<DownloadExtractThread> worker = makeWorker(form, bytes, target, expected);
        const WorkerOutcome outcome = runWorker(*worker);
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.errors.size(), 1);
        const QString error = outcome.errors.constFirst();
        if (message.contains(QLatin1String("%1"))) {
            const QString head = message.section(QLatin1String("%1"), 0, 0);
            QVERIFY2(error.startsWith(head) && error.endsWith(message.section(QLatin1String("%1"), 1)), qPrintable(error));
        } else {
            QCOMPARE(error, message);
        }
        QVERIFY(readFile(target, 0, 512) == QByteArray(512, 0));
        if (nothingWritten)
            QVERIFY2(readFile(target, kMiB, targetSize - 2 * kMiB) == QByteArray(targetSize - 2 * kMiB, '\xAA'),
                     "bytes of the stream reached the device");
        // A cache file that cannot be written is not taken for a damaged one: it stays.
        if (kSource == QLatin1String("cache") && form != QLatin1String("zip, README first")
            && form != QLatin1String("tar, folder first"))
            QVERIFY(QFile::exists(cachePath(sha256Hex(expected))));
        QFile::remove(cachePath(sha256Hex(expected)));
    }
};

QTEST_GUILESS_MAIN(TestDiskImageFormats)
#include "test_diskimageformats.moc"
