// The download loop under the decompress-and-write worker: the compressed stream
// arrives over loopback HTTP, breaks off, resumes and is decompressed onto a file
// target on the worker's extract thread. A byte written twice or skipped in the
// compressed stream would break the decoder or the image hash.
#include "downloadextractthread.h"
#include "downloadtestworker.h"
#include "imagefixtures.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QTest>

using namespace imagefixtures;
using namespace tavix::testing;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kRunTimeoutMs = 120000;

qint64 rangeStartOf(const TestHttpRequest &request)
{
    const QByteArray range = request.header("Range");
    return range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : 0;
}

} // namespace

class TestDownloadLoopDecompressing : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_dir;
    TestHttpServer m_http;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareWorkerEnvironment(m_home));
        QVERIFY(m_dir.isValid());
        QVERIFY(m_http.start());
    }

    void init()
    {
        m_http.clearResponses();
        m_http.clearRequests();
    }

    // The first answer breaks off at `dropAt` (a fraction of the compressed size);
    // the second is the rest of the stream, or `secondStatus` instead.
    void resumesCompressedStream_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<double>("dropAt");
        QTest::addColumn<int>("secondStatus");

        QTest::newRow("gz, drop early") << "gz" << 0.1 << 206;
        QTest::newRow("multi-block xz, drop midway") << "xz-multiblock" << 0.5 << 206;
        QTest::newRow("zst, drop late") << "zst" << 0.9 << 206;
        QTest::newRow("gz, resumption answered 404") << "gz" << 0.5 << 404;
    }

    void resumesCompressedStream()
    {
        QFETCH(QString, format);
        QFETCH(double, dropAt);
        QFETCH(int, secondStatus);

        const QByteArray image = makeImage(2 * kMiB + 100, 29);
        const QByteArray compressed = compress(image, format);
        QVERIFY2(!compressed.isEmpty(), "compressing the image failed");
        const qint64 drop = qint64(compressed.size() * dropAt);
        auto served = std::make_shared<std::atomic<int>>(0);
        m_http.setHandler([=](const TestHttpRequest &request) -> std::optional<TestHttpResponse> {
            const int index = served->fetch_add(1);
            if (index > 0 && secondStatus != 206)
                return TestHttpResponse::text(secondStatus, "no more\n");
            TestHttpResponse response;
            response.body = compressed;
            if (index == 0)
                response.dropAfterBytes = drop - rangeStartOf(request);
            return response;
        });

        const QString target = m_dir.filePath(QStringLiteral("target.img"));
        QVERIFY(writeFile(target, QByteArray(4 * kMiB, '\xAA')));
        // The worker pads the last block to whole sectors, and hashes what it writes.
        const QByteArray written = padTo512(image);
        DownloadExtractThread worker(m_http.url("/image." + format.toUtf8()).toEncoded(), target.toUtf8(),
                                     sha256Hex(written));
        worker._verifyEnabled = true;
        worker._extractTotal.store(image.size());
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        const QList<TestHttpRequest> requests = m_http.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(1).header("Range"), "bytes=" + QByteArray::number(drop) + '-');
        if (secondStatus == 206) {
            QCOMPARE(record.errors(), QStringList());
            QCOMPARE(record.successes(), 1);
            QVERIFY(readFile(target, 0, written.size()) == written);
        } else {
            QCOMPARE(record.successes(), 0);
            QCOMPARE(record.errors().size(), 1);
            QVERIFY2(record.errors().constFirst().startsWith(QLatin1String("Error downloading: ")),
                     qPrintable(record.errors().constFirst()));
        }
    }

    void emptyDownload_data()
    {
        QTest::addColumn<QByteArray>("expectedHash");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("an image was expected") << sha256Hex("the image") << false;
        QTest::newRow("the hash of nothing") << sha256Hex({}) << true;
    }

    // A transfer that delivers no byte never starts the extract thread: the
    // completion runs on the worker thread and its hash check decides, once.
    void emptyDownload()
    {
        QFETCH(QByteArray, expectedHash);
        QFETCH(bool, succeeds);
        m_http.setResponse("/empty.img.xz", TestHttpResponse());
        const QString target = m_dir.filePath(QStringLiteral("empty-download.img"));
        QVERIFY(writeFile(target, QByteArray(4 * kMiB, '\xAA')));
        DownloadExtractThread worker(m_http.url("/empty.img.xz").toEncoded(), target.toUtf8(), expectedHash);
        worker._verifyEnabled = true;
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        QVERIFY(record.statuses().contains(QStringLiteral("Writing image...")));
        QCOMPARE(record.successes(), succeeds ? 1 : 0);
        if (succeeds) {
            QCOMPARE(record.errors(), QStringList());
        } else {
            QCOMPARE(record.errors(),
                     QStringList{QStringLiteral("Download appears to be corrupt. SHA256 hash does not match.<br>Expected: "
                                                "%1<br>Actual: %2<br>Please check your network connection and try again.")
                                     .arg(QString::fromLatin1(expectedHash), QString::fromLatin1(sha256Hex({})))});
        }
        QCOMPARE(worker._bytesWritten.load(), qint64(0));
        // Nothing of an image reached the device: its start is as the preparation left it.
        QVERIFY(readFile(target, 0, kMiB) == QByteArray(kMiB, 0));
    }

    // A cancel while the body stalls: the transfer ends at its next progress report,
    // the extract thread at its next ring wait, and neither end signal is sent.
    void cancelDuringTransferEndsQuietly()
    {
        const QByteArray image = makeImage(2 * kMiB, 31);
        const QByteArray compressed = compress(image, QStringLiteral("gz"));
        QVERIFY(!compressed.isEmpty());
        TestHttpResponse response;
        response.body = compressed;
        response.stalls = {{compressed.size() / 2, TestHttpResponse::never}};
        m_http.setResponse("/image.gz", response);

        const QString target = m_dir.filePath(QStringLiteral("cancel.img"));
        QVERIFY(writeFile(target, QByteArray(4 * kMiB, '\xAA')));
        DownloadExtractThread worker(m_http.url("/image.gz").toEncoded(), target.toUtf8(), sha256Hex(image));
        WorkerRecord record(worker);
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(worker._dlNow.load() >= compressed.size() / 2, 20000);

        QElapsedTimer timer;
        timer.start();
        worker.cancelDownload();
        QVERIFY(worker.wait(kRunTimeoutMs));
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QStringLiteral("took %1 ms").arg(timer.elapsed())));
        QCOMPARE(record.successes(), 0);
        QCOMPARE(record.errors(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestDownloadLoopDecompressing)
#include "test_downloadloop_decompressing.moc"
