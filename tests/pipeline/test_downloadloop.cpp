// The download loop against a real loopback server and a real target (a regular
// file, or as root a loop device): whole images, resumes after drops, answers that
// ignore the range, HTTP errors, redirects, cancels, the base sink's zero pages and
// what reaches the log.
#include "byte_pattern.h"
#include "curlnetworkconfig.h"
#include "downloadtestworker.h"
#include "logredaction.h"
#include "scratch_loop_device.h"
#include "testcertificateauthority.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace tavix::testing;

namespace {

// Sizes are in bytes. The largest image served below is 2 MiB, so the 4 MiB target always has room
// and no run ends because the device is full. kPage is the unit in which the sink test counts data
// and zero pages.
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kPage = 4096;
constexpr qint64 kTargetSize = 4 * kMiB;
// Upper bound for one worker run in milliseconds. It must stay well above the 5 second back-off
// that a second drop in quick succession causes, or the resume test would time out on a correct
// worker.
constexpr int kRunTimeoutMs = 60000;

// Creates or overwrites a file of `size` equal bytes. Truncating matters because paths are reused,
// such as sink.img by every row of the sink test: bytes left by an earlier row would otherwise
// pass for the work of the current one. A short write counts as failure.
bool makeFile(const QString &path, qint64 size, char fill)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(QByteArray(size, fill)) == size;
}

// Reads through a fresh handle, so a target can be inspected after the worker has closed it. A
// failed open or seek gives an empty array and a file that ends early gives a short one; either
// fails the comparison with a non-empty expectation.
QByteArray readFile(const QString &path, qint64 offset, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {};
    return file.read(size);
}

// "bytes=N-" gives N; no Range header gives 0.
qint64 rangeStartOf(const TestHttpRequest &request)
{
    const QByteArray range = request.header("Range");
    if (!range.startsWith("bytes="))
        return 0;
    // The digits run from index 6, just after "bytes=", up to the dash: in "bytes=65537-" the dash
    // is at index 11, so 5 characters are taken and the result is 65537. Text that is no number
    // gives 0, as toLongLong does.
    return range.mid(6, range.indexOf('-') - 6).toLongLong();
}

// Picks the logged requests for one path, in the order the server holds them. The path is compared
// without its query, which the request keeps in a field of its own, so "/image.img?token=..." is
// found under "/image.img".
QList<TestHttpRequest> requestsFor(const TestHttpServer &server, const QByteArray &path)
{
    QList<TestHttpRequest> matching;
    for (const TestHttpRequest &request : server.requests()) {
        if (request.path == path)
            matching << request;
    }
    return matching;
}

// The plain good answer that the tests start from. It is returned by value, so each caller can add
// a drop, a stall, other headers or another framing to its own copy.
TestHttpResponse imageResponse(const QByteArray &image)
{
    TestHttpResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.body = image;
    return response;
}

// Finishes the write from its sink as soon as the whole image has arrived, the way
// a decompressing thread ends the write while the transfer is still open.
class EarlyEndWorker : public DownloadTestWorker
{
public:
    // The end is measured by the image's size and not by what the server announces, because the
    // test that uses this worker lets the server promise 1000 bytes more than the image has.
    EarlyEndWorker(const QByteArray &url, const QString &target, const QByteArray &image)
        : DownloadTestWorker(url, target, image)
        , m_imageSize(image.size())
    {
    }

protected:
    // Passes the data to the sink of DownloadThread by a qualified call, which bypasses virtual
    // dispatch, and then counts what that sink took.
    size_t _writeData(const char *buf, size_t len) override
    {
        const size_t accepted = DownloadThread::_writeData(buf, len);
        m_received += qint64(accepted);
        // The test for equality fires once, at the exact last byte, and relies on no block
        // reaching past it. The server keeps to that by closing after exactly 300000 bytes of a
        // 301000 byte answer. A block that was only partly accepted must not end the write as a
        // success.
        if (accepted == len && m_received == m_imageSize)
            _writeComplete();
        return accepted;
    }

private:
    qint64 m_imageSize;
    // Runs over the whole write and is not reset when the transfer resumes, since a resumed
    // request continues behind the bytes already taken.
    qint64 m_received = 0;
};

} // namespace

// The two servers, the certificate authority and the folders live for the whole run; responses and
// logged requests belong to a single data row. Every test follows the same order: set up the
// answers, make a target, attach the record, start the worker, wait for its thread, and only then
// look at signals, requests and target bytes.
class TestDownloadLoop : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_dir;
    // Declared before the servers, since members are destroyed in reverse order: both servers are
    // gone before the authority whose certificate the TLS server was started with, and the
    // temporary folders go last.
    std::unique_ptr<TestCertificateAuthority> m_ca;
    TestHttpServer m_http;
    TestHttpServer m_https;

    // A target the worker may write: a regular file of its own, or a loop device
    // when `loop` is given.
    QString makeTarget(const QString &name, std::unique_ptr<ScratchLoopDevice> *loop = nullptr)
    {
        // Turns a data tag into a file name, since tags hold slashes, colons and spaces. Each run
        // of other characters becomes one dash: "http, 1 MiB + 100 bytes" gives
        // downloadloop-http-1-MiB-100-bytes.img. Tags that differ in punctuation alone would share
        // a file, so keep their words different.
        QString safeName = name;
        safeName.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        const QString path = m_dir.filePath(QStringLiteral("downloadloop-%1.img").arg(safeName));
        // The caller owns the loop device and must keep it alive until the worker is done and the
        // content has been read back. When it cannot be set up the path is empty, but the object
        // remains, so the caller can still print its error.
        if (loop) {
            *loop = std::make_unique<ScratchLoopDevice>(path, kTargetSize);
            return (*loop)->isValid() ? (*loop)->devicePath() : QString();
        }
        // The 0xAA filling makes three states distinguishable afterwards: untouched bytes read
        // 0xAA, cleared ones read zero, and written ones match the image.
        return makeFile(path, kTargetSize, '\xAA') ? path : QString();
    }

    QByteArray url(const TestHttpServer &server, const QByteArray &pathAndQuery) const
    {
        return server.url(pathAndQuery).toEncoded();
    }

    // The first `size` bytes of the target, as it is now.
    QByteArray targetContent(const QString &target, qint64 size) { return readFile(target, 0, size); }

private slots:
    // Qt Test runs this once before the first test, and a failure here stops the whole class. The
    // servers listen on their ports from here on, so later tests may build URLs from them at any
    // time.
    void initTestCase()
    {
        QVERIFY(prepareWorkerEnvironment(m_home));
        QVERIFY(m_dir.isValid());
        m_ca = std::make_unique<TestCertificateAuthority>();
        QVERIFY2(m_ca->isValid(), qPrintable(m_ca->errorString()));
        // This setting is shared by the whole process and has to be in place before the first
        // worker connects to the TLS server, whose certificate comes from the test's own
        // authority. Without it the https rows would fail on certificate verification instead of
        // testing the download.
        CurlNetworkConfig::instance().caBundlePath = m_ca->certificatePath().toLocal8Bit();
        QVERIFY(m_http.start());
        QVERIFY(m_https.startTls(*m_ca));
    }

    // Qt Test calls this before every data row, not just before every function. Several tests
    // compare the exact number of requests, so one request left over from an earlier row would
    // make the next row fail.
    void init()
    {
        for (TestHttpServer *server : {&m_http, &m_https}) {
            server->clearResponses();
            server->clearRequests();
        }
    }

    void writesWholeImage_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("loopTarget");

        // 1 MiB + 100 bytes is 1048676 bytes, or 256 whole pages and a tail of 100 bytes, so this
        // size also covers the end of an image that does not fill its last page. The next row
        // covers an image that ends on a page boundary.
        QTest::newRow("http, 1 MiB + 100 bytes") << "http" << kMiB + 100 << false;
        QTest::newRow("http, whole pages") << "http" << 2 * kMiB << false;
        QTest::newRow("https") << "https" << kMiB + 100 << false;
        QTest::newRow("chunked answer without a length") << "chunked" << kMiB + 100 << false;
        QTest::newRow("file:// source") << "file" << kMiB + 100 << false;
        // "file://" and no third slash: the first path element reads as a host, and the
        // URL becomes "file:////..." (on this system the same path).
        QTest::newRow("file:// source with a host part") << "file-host" << kMiB + 100 << false;
        QTest::newRow("zero bytes") << "http" << qint64(0) << false;
        QTest::newRow("http onto a loop device") << "http" << kMiB + 100 << true;
    }

    // Runs one complete write per row and checks it from each side: the signals, the success
    // handler, the log, the byte count, the closed target, the content and the statistics line.
    void writesWholeImage()
    {
        QFETCH(QString, source);
        QFETCH(qint64, size);
        QFETCH(bool, loopTarget);
        if (loopTarget && !ScratchLoopDevice::unavailableReason().isEmpty())
            QSKIP(qPrintable(ScratchLoopDevice::unavailableReason()));

        const QByteArray image = patternBytes(size, uint32_t(size));
        TestHttpResponse response = imageResponse(image);
        QByteArray imageUrl;
        if (source.startsWith(QLatin1String("file"))) {
            const QString path = m_dir.filePath(QStringLiteral("source.img"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(image) == size);
            file.close();
            imageUrl = QUrl::fromLocalFile(path).toEncoded();
            if (source == QLatin1String("file-host"))
                imageUrl = "file://" + path.mid(1).toUtf8();
        } else {
            if (source == QLatin1String("chunked"))
                response.framing = TestHttpResponse::Framing::Chunked;
            TestHttpServer &server = source == QLatin1String("https") ? m_https : m_http;
            server.setResponse("/image.img", response);
            imageUrl = url(server, "/image.img");
        }

        // Declared before the worker so that it is destroyed after it: the device must not be
        // detached while the worker object still exists.
        std::unique_ptr<ScratchLoopDevice> loop;
        const QString target = makeTarget(QTest::currentDataTag(), loopTarget ? &loop : nullptr);
        QVERIFY2(!target.isEmpty(), loop ? qPrintable(loop->error()) : "no target file");

        // The capture and the record are both in place before start(), because the worker runs on
        // its own thread and could log or emit before the next statement here is reached.
        LogCapture log;
        DownloadTestWorker worker(imageUrl, target, image);
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        QCOMPARE(record.errors(), QStringList());
        // One end is counted in two ways, by the signal and by the calls of the success handler.
        // Both must be exactly 1, so a second end shows even if only one of the two paths repeats
        // it.
        QCOMPARE(record.successes(), 1);
        QCOMPARE(worker.successHandlerCalls.load(), 1);
        QCOMPARE(log.contains(QStringLiteral("Corrected UNC URL to: \"file:////")),
                 source == QLatin1String("file-host"));
        QVERIFY(record.statuses().contains(QStringLiteral("Starting download...")));
        QCOMPARE(worker.acceptedBytes(), size);
        QVERIFY(!worker.isTargetOpen());
        QVERIFY(targetContent(target, size) == image);

        // A write reports its connection statistics once, with the size of the image in bytes. The
        // protocol version at the end of the line is checked for the network sources alone, since
        // a file has none.
        QCOMPARE(record.connectionStats().size(), 1);
        const QString stats = record.connectionStats().constFirst();
        QVERIFY2(stats.contains(QStringLiteral("; size_bytes: %1; ").arg(size)), qPrintable(stats));
        if (!source.startsWith(QLatin1String("file")))
            QVERIFY2(stats.endsWith(QStringLiteral("; http: HTTP/1.1")), qPrintable(stats));
    }

    // The server closes the connection once the image has reached each offset in
    // turn; every new request must ask for the bytes after the last one the sink took.
    void resumesAfterDrops_data()
    {
        // Drops are absolute offsets in the image, in rising order, one for each request that gets
        // cut off. The edges matter most: at 0 nothing has arrived and the retry must ask for the
        // whole image, while at 1048675 a single byte is still missing.
        QTest::addColumn<QList<qint64>>("drops");
        const qint64 size = kMiB + 100;
        QTest::newRow("before the first byte") << QList<qint64>{0};
        QTest::newRow("after one byte") << QList<qint64>{1};
        QTest::newRow("on a page boundary") << QList<qint64>{kPage};
        QTest::newRow("inside a page") << QList<qint64>{65537};
        QTest::newRow("one byte before the end") << QList<qint64>{size - 1};
        QTest::newRow("twice in quick succession") << QList<qint64>{100000, 700001};
    }

    void resumesAfterDrops()
    {
        QFETCH(QList<qint64>, drops);
        const qint64 size = kMiB + 100;
        const QByteArray image = patternBytes(size, 7);
        auto served = std::make_shared<std::atomic<int>>(0);
        // The handler stays with the server, which outlives this function, so it captures by
        // value; a reference to `image` or `drops` would dangle. The counter is shared and atomic
        // because the handler runs for the server and not in the flow of this function.
        m_http.setHandler([image, drops, served](const TestHttpRequest &request) -> std::optional<TestHttpResponse> {
            TestHttpResponse response = imageResponse(image);
            const int index = served->fetch_add(1);
            // The drop counts from the start of this answer, while `drops` counts from the start
            // of the image, so the requested offset is subtracted. With drops at 100000 and 700001
            // the second request starts at 100000 and is cut after 600001 bytes. Requests beyond
            // the list are served to the end.
            if (index < drops.size())
                response.dropAfterBytes = drops.at(index) - rangeStartOf(request);
            return response;
        });

        const QString target = makeTarget(QTest::currentDataTag());
        QVERIFY(!target.isEmpty());
        DownloadTestWorker worker(url(m_http, "/image.img"), target, image);
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        QCOMPARE(record.errors(), QStringList());
        QCOMPARE(record.successes(), 1);
        QVERIFY(targetContent(target, size) == image);
        // The progress counter has to come out at the image's size across all attempts. Counting
        // bytes again after a resume would make it larger, and restarting it would make it
        // smaller.
        QCOMPARE(worker._dlNow.load(), size);

        const QList<TestHttpRequest> requests = m_http.requests();
        // One request for each drop and one that completes the image. The first carries no range;
        // each later one must name the previous drop, so a drop at 65537 gives "bytes=65537-".
        // After a drop at 0 there is again no Range header.
        QCOMPARE(requests.size(), drops.size() + 1);
        QCOMPARE(requests.constFirst().header("Range"), QByteArray());
        for (qsizetype i = 1; i < requests.size(); ++i) {
            const qint64 resumeAt = drops.at(i - 1);
            const QByteArray expected = resumeAt > 0 ? "bytes=" + QByteArray::number(resumeAt) + '-' : QByteArray();
            QCOMPARE(requests.at(i).header("Range"), expected);
        }

        // The first failure retries at once; one within 4 seconds of it waits.
        const QStringList retries = record.retries();
        QCOMPARE(retries.size(), drops.size());
        for (qsizetype i = 0; i < retries.size(); ++i) {
            QVERIFY2(retries.at(i).startsWith(i == 0 ? QLatin1String("0|") : QLatin1String("5000|")),
                     qPrintable(retries.at(i)));
            // The offset is reported in whole MiB by integer division: 700001 gives 0, and the
            // drop one byte before the end, 1048675, gives 1.
            QVERIFY2(retries.at(i).contains(QStringLiteral("; offset: %1 MB;").arg(drops.at(i) / kMiB)),
                     qPrintable(retries.at(i)));
        }
    }

    // After a drop at 300000 bytes the server answers the range request with the
    // wrong bytes; writing them would put the image's start into its middle.
    void refusesAnswerThatIgnoresRange_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<bool>("bodyFromOffset");

        // Content-Range names the last byte and not the length, hence 99 against 100: the whole
        // image reads "bytes 0-1048675/1048676".
        const QByteArray whole = "bytes 0-" + QByteArray::number(kMiB + 99) + '/' + QByteArray::number(kMiB + 100);
        const QByteArray claimed = "bytes 300000-" + QByteArray::number(kMiB + 99) + '/'
                                   + QByteArray::number(kMiB + 100);
        QTest::newRow("200 with the whole image") << 200 << QByteArray() << false;
        QTest::newRow("206 from the image's start") << 206 << whole << false;
        // Here the body does hold the right bytes, but the answer does not say where they begin.
        // The worker must refuse it too, as it cannot tell this answer from a misplaced one.
        QTest::newRow("206 without Content-Range") << 206 << QByteArray() << true;
        QTest::newRow("200 claiming the range, whole image") << 200 << claimed << false;
    }

    void refusesAnswerThatIgnoresRange()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(bool, bodyFromOffset);
        constexpr qint64 dropAt = 300000;
        const QByteArray image = patternBytes(kMiB + 100, 11);

        auto served = std::make_shared<std::atomic<int>>(0);
        m_http.setHandler([=](const TestHttpRequest &) -> std::optional<TestHttpResponse> {
            TestHttpResponse response = imageResponse(image);
            if (served->fetch_add(1) == 0) {
                response.dropAfterBytes = dropAt;
                return response;
            }
            // Turns off the server's own range handling, so that the body goes out as set here
            // whatever range the worker asked for. The first answer above leaves it alone and only
            // breaks off at 300000 bytes.
            response.honourRanges = false;
            response.status = status;
            if (!contentRange.isEmpty())
                response.headers.emplaceBack("Content-Range", contentRange);
            if (bodyFromOffset)
                response.body = image.mid(dropAt);
            return response;
        });

        const QString target = makeTarget(QTest::currentDataTag());
        QVERIFY(!target.isEmpty());
        DownloadTestWorker worker(url(m_http, "/image.img"), target, image);
        // Without an expected hash nothing later would notice the misplaced bytes.
        worker.setExpectedHash({});
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        QCOMPARE(record.successes(), 0);
        QCOMPARE(record.errors().size(), 1);
        QVERIFY2(record.errors().constFirst().startsWith(QLatin1String("Error downloading: ")),
                 qPrintable(record.errors().constFirst()));
        // Two requests are the first one and the refused resume. A refusal is final: asking again
        // would show up here as a third request.
        QCOMPARE(m_http.requests().size(), 2);
        QVERIFY(!worker.isTargetOpen());
        // The held-back first block never reached the device: it does not boot a broken image.
        QVERIFY(targetContent(target, kPage) == QByteArray(kPage, '\0'));
    }

    void reportsHttpErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("403") << 403;
        QTest::newRow("500") << 500;
    }

    // An error status is final, in contrast to a dropped connection: one request, one error, no
    // retry. The message must carry the status and end with the server's address, which the test
    // can know because the server runs on loopback.
    void reportsHttpErrors()
    {
        QFETCH(int, status);
        m_http.setResponse("/image.img", TestHttpResponse::text(status, "no image here\n"));
        const QString target = makeTarget(QTest::currentDataTag());
        QVERIFY(!target.isEmpty());
        DownloadTestWorker worker(url(m_http, "/image.img"), target, "image");
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        QCOMPARE(record.successes(), 0);
        QCOMPARE(record.errors().size(), 1);
        const QString message = record.errors().constFirst();
        QVERIFY2(message.startsWith(QLatin1String("Error downloading: ")), qPrintable(message));
        QVERIFY2(message.contains(QString::number(status)), qPrintable(message));
        QVERIFY2(message.endsWith(QLatin1String(" - Server IP: 127.0.0.1")), qPrintable(message));
        QCOMPARE(m_http.requests().size(), 1);
        QVERIFY(!worker.isTargetOpen());
        // The device is prepared only for a good answer: this one left it untouched.
        QVERIFY(targetContent(target, kTargetSize) == QByteArray(kTargetSize, '\xAA'));
    }

    // The write has ended with success when the transfer breaks off (the server
    // promised more bytes than the image) and its resumption fails with 404: that
    // late failure must not become a second end.
    void transferFailureAfterTheWriteEndedStaysQuiet()
    {
        // The order of events: 300000 image bytes arrive and the sink ends the write with success,
        // the server closes with 1000 promised bytes missing, the worker asks again and gets 404.
        const QByteArray image = patternBytes(300000, 17);
        auto served = std::make_shared<std::atomic<int>>(0);
        m_http.setHandler([image, served](const TestHttpRequest &) -> std::optional<TestHttpResponse> {
            if (served->fetch_add(1) > 0)
                return TestHttpResponse::text(404, "gone\n");
            TestHttpResponse response = imageResponse(image + QByteArray(1000, 'x'));
            response.dropAfterBytes = image.size();
            return response;
        });

        const QString target = makeTarget(QStringLiteral("early-end"));
        QVERIFY(!target.isEmpty());
        EarlyEndWorker worker(url(m_http, "/image.img"), target, image);
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        // The second request proves that the late failure did happen. Without this check the test
        // would also pass if the transfer simply stopped after the success.
        QCOMPARE(m_http.requests().size(), 2);
        QCOMPARE(record.successes(), 1);
        QCOMPARE(record.errors(), QStringList());
        QVERIFY(targetContent(target, image.size()) == image);
    }

    // "/start" on the source server redirects to `location`; {http} and {https} stand
    // for the two servers, {file} for a local file the download must never read.
    void followsOnlySafeRedirects_data()
    {
        // An empty refusal means that the redirect must be followed and the image written; any
        // other text is the reason the error has to give.
        QTest::addColumn<bool>("secureSource");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QString>("refusal");

        QTest::newRow("http to http") << false << QByteArray("{http}/image.img") << QString();
        QTest::newRow("http to https") << false << QByteArray("{https}/image.img") << QString();
        QTest::newRow("https to https, relative") << true << QByteArray("/image.img") << QString();
        QTest::newRow("https to http") << true << QByteArray("{http}/image.img")
                                       << QStringLiteral("insecure (http) address");
        QTest::newRow("https to HTTP in capitals") << true << QByteArray("{HTTP}/image.img")
                                                   << QStringLiteral("insecure (http) address");
        // Every hop keeps to the rule of a first address, and gets its refusal.
        QTest::newRow("http to file") << false << QByteArray("{file}")
                                      << QStringLiteral("Refused image source {file}: images are only downloaded over HTTPS.");
        QTest::newRow("http to ftp") << false << QByteArray("ftp://127.0.0.1:21/image.img")
                                     << QStringLiteral("Refused image source ftp://127.0.0.1:21/image.img: images are "
                                                       "only downloaded over HTTPS.");
        // Linux connects 0.0.0.0 to this machine: a request would reach the plain server.
        QTest::newRow("http to http on another host")
            << false << QByteArray("http://0.0.0.0:{port}/image.img?signature=secret")
            << QStringLiteral("Refused image source http://0.0.0.0:{port}/image.img: images are only downloaded over HTTPS.");
        QTest::newRow("https to http on another host")
            << true << QByteArray("http://0.0.0.0:{port}/image.img")
            << QStringLiteral("Refused image source http://0.0.0.0:{port}/image.img: images are only downloaded over HTTPS.");
    }

    // Fills the placeholders, serves the image from both servers and lets the worker start at
    // "/start". As the image is available at either end, a refused row can only pass because the
    // worker declined the hop, not because nothing was there to fetch.
    void followsOnlySafeRedirects()
    {
        QFETCH(bool, secureSource);
        QFETCH(QByteArray, location);
        QFETCH(QString, refusal);

        const QByteArray image = patternBytes(200000, 3);
        const QString localFile = m_dir.filePath(QStringLiteral("not-for-download.img"));
        // The file consists of the letter L alone, so a single L on the target after a refused
        // redirect would show that the local file was read.
        QVERIFY(makeFile(localFile, 200000, 'L'));
        const QByteArray httpBase = m_http.baseUrl().toEncoded();
        location.replace("{https}", m_https.baseUrl().toEncoded());
        location.replace("{http}", httpBase);
        location.replace("{HTTP}", "HTTP" + httpBase.mid(4));
        location.replace("{file}", QUrl::fromLocalFile(localFile).toEncoded());
        location.replace("{port}", QByteArray::number(m_http.port()));
        refusal.replace(QStringLiteral("{file}"), QUrl::fromLocalFile(localFile).toString());
        refusal.replace(QStringLiteral("{port}"), QString::number(m_http.port()));

        TestHttpServer &source = secureSource ? m_https : m_http;
        source.setResponse("/start", TestHttpResponse::redirect(302, location));
        m_http.setResponse("/image.img", imageResponse(image));
        m_https.setResponse("/image.img", imageResponse(image));

        const QString target = makeTarget(QTest::currentDataTag());
        QVERIFY(!target.isEmpty());
        DownloadTestWorker worker(url(source, "/start"), target, image);
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        const qsizetype imageRequests = requestsFor(m_http, "/image.img").size()
                                        + requestsFor(m_https, "/image.img").size();
        if (refusal.isEmpty()) {
            QCOMPARE(record.errors(), QStringList());
            QCOMPARE(record.successes(), 1);
            QCOMPARE(imageRequests, 1);
            QVERIFY(targetContent(target, image.size()) == image);
            return;
        }
        QCOMPARE(record.successes(), 0);
        QCOMPARE(record.errors().size(), 1);
        const QString message = record.errors().constFirst();
        // A refusal comes in one of two forms. "Refused image source" must match in full, which
        // also shows that the query "?signature=secret" was cut from the address in the message.
        // Any other refusal is a download error that contains the expected reason.
        QVERIFY2(message.startsWith(QLatin1String("Refused image source ")) ? message == refusal
                                                                             : message.startsWith(QLatin1String("Error downloading: "))
                                                                                   && message.contains(refusal),
                 qPrintable(message));
        QCOMPARE(imageRequests, 0);
        QVERIFY(!targetContent(target, kMiB).contains('L'));
    }

    void refusesOtherSourceProtocols_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::newRow("ftp") << QByteArray("ftp");
        QTest::newRow("dict") << QByteArray("dict");
        QTest::newRow("telnet") << QByteArray("telnet");
    }

    // The address points at the port of the running HTTP server, so something does listen there.
    // The error therefore has to come from the scheme being disabled, as its text says, and not
    // from a connection that failed.
    void refusesOtherSourceProtocols()
    {
        QFETCH(QByteArray, scheme);
        const QString target = makeTarget(QTest::currentDataTag());
        QVERIFY(!target.isEmpty());
        DownloadTestWorker worker(scheme + "://127.0.0.1:" + QByteArray::number(m_http.port()) + "/image.img", target,
                                  "image");
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));

        QCOMPARE(record.successes(), 0);
        QCOMPARE(record.errors().size(), 1);
        const QString message = record.errors().constFirst();
        QVERIFY2(message.startsWith(QLatin1String("Error downloading: "))
                     && message.contains(QLatin1String("not supported or disabled")),
                 qPrintable(message));
        QVERIFY(!worker.isTargetOpen());
    }

    // A cancel ends the write with neither signal, and soon: the transfer notices it
    // at its next progress report, the back-off sleep within 100 ms.
    void cancelEndsQuietly_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<int>("promptMs");
        // The limits are upper bounds from the cancel to the end of the thread. For the back-off
        // 1500 ms is far below the 5 second sleep, so a cancel that waited for the sleep to finish
        // would fail.
        QTest::newRow("waiting for the answer") << "answer" << 3000;
        QTest::newRow("during the body") << "body" << 3000;
        QTest::newRow("during the back-off sleep") << "backoff" << 1500;
    }

    // Brings the worker into one phase and holds it there, cancels from the test's thread, and
    // measures how long the worker's thread takes to end.
    void cancelEndsQuietly()
    {
        QFETCH(QString, phase);
        QFETCH(int, promptMs);
        const QByteArray image = patternBytes(2 * kMiB, 5);
        TestHttpResponse response = imageResponse(image);
        if (phase == QLatin1String("answer"))
            response.delayBeforeHeaders = TestHttpResponse::never;
        if (phase == QLatin1String("body"))
            response.stalls = {{200000, TestHttpResponse::never}};
        // Every answer breaks off after 1000 bytes, not just the first: the first failure is
        // retried at once, and it takes a second one shortly after to start the 5 second sleep
        // that this phase needs.
        if (phase == QLatin1String("backoff")) {
            m_http.setHandler([image](const TestHttpRequest &) -> std::optional<TestHttpResponse> {
                TestHttpResponse dropping = imageResponse(image);
                dropping.dropAfterBytes = 1000;
                return dropping;
            });
        } else {
            m_http.setResponse("/image.img", response);
        }

        LogCapture log;
        const QString target = makeTarget(QTest::currentDataTag());
        QVERIFY(!target.isEmpty());
        DownloadTestWorker worker(url(m_http, "/image.img"), target, image);
        WorkerRecord record(worker);
        worker.start();

        // Waits until the phase has really been reached, by a sign of its own: the logged request,
        // the 200000 bytes delivered before the stall, or the log line of the sleep. Cancelling
        // earlier would test another phase than the row names.
        if (phase == QLatin1String("answer"))
            QTRY_COMPARE_WITH_TIMEOUT(m_http.requests().size(), 1, 20000);
        else if (phase == QLatin1String("body"))
            QTRY_VERIFY_WITH_TIMEOUT(worker._dlNow.load() >= 200000, 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Sleeping 5 seconds")), 20000);
        // Taken before the cancel and compared after the thread has ended, so a retry sent in
        // spite of the cancel shows up as one request more.
        const qsizetype requestsAtCancel = m_http.requests().size();

        QElapsedTimer timer;
        timer.start();
        worker.cancelDownload();
        QVERIFY(worker.wait(kRunTimeoutMs));
        QVERIFY2(timer.elapsed() < promptMs, qPrintable(QStringLiteral("took %1 ms").arg(timer.elapsed())));

        QCOMPARE(record.successes(), 0);
        QCOMPARE(record.errors(), QStringList());
        QCOMPARE(m_http.requests().size(), requestsAtCancel);
        QVERIFY(!worker.isTargetOpen());
        // Cancelled before the source answered: the device was never prepared.
        if (phase == QLatin1String("answer"))
            QVERIFY(targetContent(target, kTargetSize) == QByteArray(kTargetSize, '\xAA'));
    }

    // The base sink after the first block, with no expected hash: whole zero pages
    // are skipped by moving the device position. `pages` describes the buffer, 'D'
    // a data page and '0' a zero page, followed by `zeroTail` zero bytes. The target
    // starts filled with 0xAA, so a skipped page shows as 0xAA and a written one as
    // its bytes.
    void baseSinkSkipsZeroPages_data()
    {
        QTest::addColumn<QByteArray>("pages");
        QTest::addColumn<int>("zeroTail");
        QTest::addColumn<bool>("withHash");

        QTest::newRow("zero middle page") << QByteArray("D0D") << 0 << false;
        QTest::newRow("zero run between data") << QByteArray("D00D0") << 0 << false;
        QTest::newRow("zero pages at both ends") << QByteArray("0D0") << 0 << false;
        QTest::newRow("only zero pages") << QByteArray("000") << 0 << false;
        QTest::newRow("no zero page") << QByteArray("DDD") << 0 << false;
        QTest::newRow("short zero tail is written") << QByteArray("D0") << 100 << false;
        QTest::newRow("nothing skipped with an expected hash") << QByteArray("D0D") << 0 << true;
    }

    // Drives the sink directly on the test's thread, with no transfer and no start(): open, one
    // first block, the described buffer, close, then compare the file byte by byte.
    void baseSinkSkipsZeroPages()
    {
        QFETCH(QByteArray, pages);
        QFETCH(int, zeroTail);
        QFETCH(bool, withHash);

        QByteArray buffer;
        QByteArray expected;
        for (qsizetype i = 0; i < pages.size(); ++i) {
            const QByteArray page = pages.at(i) == 'D' ? patternBytes(kPage, uint32_t(i + 1)) : QByteArray(kPage, '\0');
            buffer += page;
            // Builds what the file should hold. For "D0D" that is a data page, 4096 bytes of 0xAA
            // where the page was skipped, and another data page; with an expected hash the middle
            // page is written and reads as zeros. The seed differs for each page, so that pages in
            // the wrong place are noticed.
            expected += pages.at(i) == '0' && !withHash ? QByteArray(kPage, '\xAA') : page;
        }
        buffer += QByteArray(zeroTail, '\0');
        expected += QByteArray(zeroTail, '\0');

        const QString target = m_dir.filePath(QStringLiteral("sink.img"));
        QVERIFY(makeFile(target, kMiB, '\xAA'));
        DownloadTestWorker worker("http://unused.invalid/", target, {});
        // Only the presence of a hash matters here, as the write is never finished and nothing is
        // compared with it.
        worker.setExpectedHash(withHash ? QByteArray("0123abcd") : QByteArray());
        QVERIFY(worker.openTarget());

        // The first block gets special treatment in the sink, so it is sent on its own. The buffer
        // after it then meets the code that handles all later blocks, which is where zero pages
        // are skipped.
        const QByteArray first = patternBytes(kPage, 99);
        QCOMPARE(worker.sink(first), size_t(kPage));
        const qint64 before = worker._bytesWritten.load();
        QCOMPARE(worker.sink(buffer), size_t(buffer.size()));
        worker.closeTarget();

        // Skipped pages count as written: "D0D" advances the counter by 12288 although 8192 bytes
        // reach the file.
        QCOMPARE(worker._bytesWritten.load() - before, qint64(buffer.size()));
        // The first block is held back for the end of the write; the rest follows it.
        QVERIFY(readFile(target, 0, kPage) == QByteArray(kPage, '\xAA'));
        // The buffer begins one page in, behind the space reserved for the first block, and the
        // page after it must be untouched. For "D0" with a tail of 100 bytes the buffer has 8292
        // bytes, so that last check starts at offset 12388.
        QVERIFY(readFile(target, kPage, buffer.size()) == expected);
        QVERIFY(readFile(target, kPage + buffer.size(), kPage) == QByteArray(kPage, '\xAA'));
    }

    // Headers that carry credentials or challenges lose their whole value but keep their name in
    // its own spelling. Addresses lose only their query, also inside another header, where the
    // closing bracket and the parameters behind it must survive. Lines with neither stay as they
    // are.
    void headerLineRedaction_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("logged");

        QTest::newRow("Set-Cookie") << QByteArray("Set-Cookie: session=abc; Path=/; HttpOnly")
                                    << QByteArray("Set-Cookie: <redacted>");
        QTest::newRow("Cookie, any case") << QByteArray("cookie: a=1; b=2") << QByteArray("cookie: <redacted>");
        QTest::newRow("Authorization") << QByteArray("Authorization: Bearer eyJhbGciOi")
                                       << QByteArray("Authorization: <redacted>");
        QTest::newRow("Proxy-Authorization") << QByteArray("Proxy-Authorization: Basic dXNlcjpwYXNz")
                                             << QByteArray("Proxy-Authorization: <redacted>");
        QTest::newRow("WWW-Authenticate") << QByteArray("WWW-Authenticate: Digest realm=\"r\", nonce=\"n0nce\"")
                                          << QByteArray("WWW-Authenticate: <redacted>");
        QTest::newRow("absolute Location")
            << QByteArray("Location: https://cdn.example/img.xz?X-Amz-Signature=abc&X-Amz-Credential=def")
            << QByteArray("Location: https://cdn.example/img.xz");
        QTest::newRow("relative Location") << QByteArray("location: /img.xz?token=abc")
                                           << QByteArray("location: /img.xz");
        QTest::newRow("URL inside another header")
            << QByteArray("Link: <https://cdn.example/next?sig=abc>; rel=\"next\"")
            << QByteArray("Link: <https://cdn.example/next>; rel=\"next\"");
        QTest::newRow("plain header unchanged") << QByteArray("Content-Length: 1048676")
                                                << QByteArray("Content-Length: 1048676");
        QTest::newRow("status line unchanged") << QByteArray("HTTP/1.1 302 Found")
                                               << QByteArray("HTTP/1.1 302 Found");
    }

    void headerLineRedaction()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, logged);
        QCOMPARE(redactHeaderLineForLog(line), logged);
    }

    // A signed URL that redirects, with cookies and a challenge on the way: none of
    // their secrets may reach the log of a whole download.
    void keepsSecretsOutOfTheLog()
    {
        // Every secret planted in this test contains the word SECRET, so one search covers them
        // all. Anything added here has to contain it as well, or the loop over the log lines will
        // not notice it.
        const QByteArray image = patternBytes(50000, 13);
        TestHttpResponse redirect = TestHttpResponse::redirect(302, "/image.img?token=LOCATIONSECRET");
        redirect.headers.emplaceBack("Set-Cookie", "session=COOKIESECRET; HttpOnly");
        redirect.headers.emplaceBack("WWW-Authenticate", "Bearer realm=\"images\", error=\"CHALLENGESECRET\"");
        m_http.setResponse("/start", redirect);
        TestHttpResponse answer = imageResponse(image);
        answer.headers.emplaceBack("Set-Cookie", "id=COOKIESECRET2");
        answer.headers.emplaceBack("Link", "<" + m_http.baseUrl().toEncoded() + "/next?sig=LINKSECRET>; rel=\"next\"");
        m_http.setResponse("/image.img", answer);

        LogCapture log;
        const QString target = makeTarget(QStringLiteral("log"));
        QVERIFY(!target.isEmpty());
        DownloadTestWorker worker(url(m_http, "/start?X-Signature=URLSECRET&user=me"), target, image);
        WorkerRecord record(worker);
        worker.start();
        QVERIFY(worker.wait(kRunTimeoutMs));
        QCOMPARE(record.successes(), 1);

        // The secrets did go over the wire; they only stay out of the log.
        QCOMPARE(requestsFor(m_http, "/image.img").constFirst().query, QByteArray("token=LOCATIONSECRET"));
        // Goes through all captured lines, so a leak anywhere in the download counts, not just one
        // in the header lines.
        for (const QString &line : log.lines()) {
            QVERIFY2(!line.contains(QLatin1String("SECRET")), qPrintable(line));
        }
        // These two lines prove that headers were logged at all. Without them a silent log would
        // pass the loop above.
        QVERIFY(log.contains(QStringLiteral("Set-Cookie: <redacted>")));
        QVERIFY(log.contains(QStringLiteral("Location: /image.img")));
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The generated file has to be
// included below it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestDownloadLoop)
#include "test_downloadloop.moc"
