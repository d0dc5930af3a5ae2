// Whole writes as the wizard starts them, against a server that answers as a
// hostile or broken mirror would: each answer ends the write as a failure that
// names its cause, with nothing of a half image that boots, nothing written past
// what was announced or past the device, and no cache file left behind.
#include "curlnetworkconfig.h"
#include "imagefixtures.h"
#include "taviximagewriter.h"
#include "testhttpserver.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace imagefixtures;
using tavix::testing::TestHttpRequest;
using tavix::testing::TestHttpResponse;
using tavix::testing::TestHttpServer;

namespace {

constexpr qint64 MiB = 1024 * 1024;
// Twice the 4 MiB test image, so a write that runs on past the image still has room to show, and
// smaller than the 12 MiB image of the row that must not fit.
constexpr qint64 kDeviceSize = 8 * MiB;
// Not zero, so that an untouched disk can be told from one whose start was zeroed.
constexpr char kDeviceFill = '\x5A';
// Ends an answer "without end" only so that a client that never stops still fails.
constexpr qint64 kEndless = 256 * MiB;

// What one row serves and what the catalogue announced for it.
struct Source {
    // A size of 0 stands for a size the catalogue does not know, and an empty sha256 for no
    // announced checksum. An empty url means that serve() did not recognise the row.
    QString url;
    qint64 downloadSize = 0;
    qint64 extractSize = 0;
    QString sha256;
};

// An empty validator leaves its header out altogether, which lets a row choose whether ETag,
// Last-Modified, both or neither can reveal a changed file.
TestHttpResponse answerOf(const QByteArray &body, QByteArray etag = {}, QByteArray lastModified = {})
{
    TestHttpResponse response;
    response.body = body;
    if (!etag.isEmpty())
        response.headers.emplaceBack("ETag", etag);
    if (!lastModified.isEmpty())
        response.headers.emplaceBack("Last-Modified", lastModified);
    return response;
}

} // namespace

class TestHostileAnswers : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestHttpServer m_server;

    // Asks a fresh writer for the path, so call it after initTestCase has redirected the cache
    // directory.
    QString cacheDir() const { return TavixImageWriter().cacheDir(); }

    // The first answer stops after 1 MiB; the resumed request gets `second`.
    void serveChangingFile(const TestHttpResponse &first, const TestHttpResponse &second)
    {
        // Copies of the handler must share one count, and an atomic cannot be copied, hence the
        // shared pointer. fetch_add returns the count before the call: 0 for the first request,
        // which gets the dropped answer, and 1 or more for later ones, which get `second`. Each
        // call makes a new counter, so every row starts at the first answer.
        auto served = std::make_shared<std::atomic<int>>(0);
        m_server.setHandler([=](const TestHttpRequest &) -> std::optional<TestHttpResponse> {
            if (served->fetch_add(1) > 0)
                return second;
            TestHttpResponse dropped = first;
            dropped.dropAfterBytes = MiB;
            return dropped;
        });
    }

    // Sets up the server for the row and returns what the catalogue announced.
    Source serve(const QString &answer)
    {
        // The seed 91 and the size are repeated in hostileAnswers(), which rebuilds this image to
        // compare the disk with it; change both places together.
        const QByteArray image = makeImage(4 * MiB, 91);
        // As long as `image`, so a swap between the two cannot be noticed by length.
        const QByteArray other = makeImage(4 * MiB, 92);
        const QString sha = QString::fromLatin1(sha256Hex(image));
        const QString url = m_server.url("/image?signature=secret").toString();
        const qint64 size = image.size();

        if (answer == QLatin1String("not found")) {
            m_server.setResponse("/image", TestHttpResponse::text(404, "no such image\n"));
            return {url, size, size, sha};
        }
        if (answer == QLatin1String("server down")) {
            // Starting a server and stopping it again yields a port that was free a moment ago and
            // has no listener now, so the connection fails.
            TestHttpServer gone;
            gone.start();
            const quint16 port = gone.port();
            gone.stop();
            return {QStringLiteral("http://127.0.0.1:%1/image").arg(port), size, size, sha};
        }
        if (answer == QLatin1String("redirect to http on another host")) {
            // Linux connects 0.0.0.0 to this machine: a request would reach this server.
            m_server.setResponse("/image", TestHttpResponse::redirect(
                                               302, "http://0.0.0.0:" + QByteArray::number(m_server.port()) + "/elsewhere"));
            // A good image waits at the forbidden address: a client that followed the redirect
            // would get its data, and the request for this path would give it away.
            m_server.setResponse("/elsewhere", answerOf(image));
            return {url, size, size, sha};
        }
        if (answer == QLatin1String("length 1 MiB short")) {
            m_server.setResponse("/image", answerOf(image.left(size - MiB)));
            // No checksum is announced, so the failure has to come from the length check and
            // cannot be a checksum mismatch.
            return {url, size, size, QString()};
        }
        if (answer == QLatin1String("no length, 1 MiB short")) {
            TestHttpResponse response = answerOf(image.left(size - MiB));
            // Without a length header the body ends when the connection closes, so the missing 1
            // MiB shows up only after 3 MiB have arrived.
            response.framing = TestHttpResponse::Framing::CloseDelimited;
            m_server.setResponse("/image", response);
            return {url, size, size, QString()};
        }
        if (answer == QLatin1String("xz image, then zeros without end")) {
            // The xz stream is complete and decodes to the announced size and checksum. What must
            // fail the write is the data after it, beyond the announced xz.size() bytes.
            const QByteArray xz = compress(image, QStringLiteral("xz"));
            TestHttpResponse response = answerOf(xz);
            response.framing = TestHttpResponse::Framing::CloseDelimited;
            response.fillBytes = kEndless;
            m_server.setResponse("/image", response);
            return {url, xz.size(), size, sha};
        }
        if (answer == QLatin1String("raw image without end")) {
            TestHttpResponse response = answerOf(image);
            // Chunked framing gives no total in advance, so the client has to count what it
            // receives against the announced 4 MiB.
            response.framing = TestHttpResponse::Framing::Chunked;
            response.fillBytes = kEndless;
            response.fillByte = 'x';
            m_server.setResponse("/image", response);
            return {url, size, size, QString()};
        }
        if (answer == QLatin1String("decodes to more than announced")) {
            const QByteArray xz = compress(image, QStringLiteral("xz"));
            m_server.setResponse("/image", answerOf(xz));
            // The download size is right and the unpacked size is 1 MiB too small, so the excess
            // can be seen only by counting the decoder's output: 4 MiB against 3 MiB announced.
            return {url, xz.size(), size - MiB, QString()};
        }
        if (answer == QLatin1String("larger than the device, sizes unknown")) {
            // Neither the catalogue nor the server tells a size here, which leaves the device's
            // own 8 MiB as the one limit that can stop the 12 MiB.
            TestHttpResponse response = answerOf(makeImage(12 * MiB, 93));
            response.framing = TestHttpResponse::Framing::CloseDelimited;
            m_server.setResponse("/image", response);
            return {url, 0, 0, QString()};
        }
        const QByteArray dayOne = "Mon, 01 Jan 2024 00:00:00 GMT";
        const QByteArray dayTwo = "Tue, 02 Jan 2024 00:00:00 GMT";
        if (answer == QLatin1String("file changed before the resume")) {
            // If-Range stays honoured for this row: as the validator no longer matches, the server
            // answers with the whole new file instead of a range. Its start must not be appended
            // to the 1 MiB of the old one.
            serveChangingFile(answerOf(image, "\"one\"", dayOne), answerOf(other, "\"two\"", dayTwo));
            return {url, size, size, QString()};
        }
        if (answer == QLatin1String("file changed, If-Range ignored")) {
            // The server now sends the requested range of the other file as if nothing had
            // changed, so the client itself must compare the ETag "two" with the "one" of the
            // first answer.
            TestHttpResponse second = answerOf(other, "\"two\"");
            second.honourIfRange = false;
            serveChangingFile(answerOf(image, "\"one\""), second);
            return {url, size, size, QString()};
        }
        if (answer == QLatin1String("file changed, only its date")) {
            // Without an ETag in either answer, the differing Last-Modified dates are the sign
            // left to the client.
            TestHttpResponse second = answerOf(other, {}, dayTwo);
            second.honourIfRange = false;
            serveChangingFile(answerOf(image, {}, dayOne), second);
            return {url, size, size, QString()};
        }
        if (answer == QLatin1String("file changed, only its length")) {
            // No validators at all: the total grows from 4 MiB to 8 MiB between the two answers,
            // and that alone shows the change.
            serveChangingFile(answerOf(image), answerOf(other + other));
            return {url, size, size, QString()};
        }
        if (answer == QLatin1String("trickle")) {
            TestHttpResponse response = answerOf(image);
            response.trickle = {512 * 1024, 8 * 1024};
            m_server.setResponse("/image", response);
            return {url, size, size, sha};
        }
        if (answer == QLatin1String("resume of the same file")) {
            // Counterpart to the changed files: with the same validators and content the resume
            // has to be accepted, so the checks cannot pass by refusing every resume.
            serveChangingFile(answerOf(image, "\"one\"", dayOne), answerOf(image, "\"one\"", dayOne));
            return {url, size, size, sha};
        }
        // Reached when a row's name matches no branch; the empty url then fails the check in
        // hostileAnswers() before a write starts.
        return {};
    }

private slots:
    // The order matters: the directories and the application names have to be set before the first
    // QSettings, which builds its path from them. Otherwise the value would land outside the
    // temporary directory.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CACHE_HOME", m_dir.filePath(QStringLiteral("cache")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
        QSettings().setValue(QStringLiteral("eject"), false);
        QVERIFY(m_server.start());
    }

    // Qt Test runs this after every row, failed ones included. Cache files left by one row would
    // spoil the next one's count, and requests left over would upset the check for exactly two.
    void cleanup()
    {
        QDir(m_dir.filePath(QStringLiteral("cache"))).removeRecursively();
        m_server.clearResponses();
        m_server.clearRequests();
        // This object is shared by the whole process and the trickle row tightens it, so the
        // limits are set back here; otherwise later rows would run with a window of 1.5 seconds.
        CurlNetworkConfig &config = CurlNetworkConfig::instance();
        config.slowTransferMinimumRate = 4096;
        config.slowTransferWindowMs = 5 * 60 * 1000;
    }

    // `device` is what the disk holds afterwards: "untouched" (not a byte changed:
    // the source failed before the device was prepared), "unbootable" (its start is
    // zero: no partition table of a half image), or "image" (the whole image).
    void hostileAnswers_data()
    {
        // The key that serve() compares word for word; a renamed row must be renamed there too.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("text"); // a pattern of the whole text; empty: the write succeeds
        QTest::addColumn<QString>("device");

        QTest::newRow("not found") << "not found" << "^Error downloading: .*404" << "untouched";
        QTest::newRow("server down") << "server down" << "^Error downloading: " << "untouched";
        // The port is matched as digits because it is known only once the server runs.
        QTest::newRow("redirect to http on another host")
            << "redirect to http on another host"
            << "^Refused image source http://0\\.0\\.0\\.0:\\d+/elsewhere: images are only downloaded over HTTPS\\.$"
            << "untouched";
        // The length header alone shows the mismatch, 3145728 against 4194304, so the write stops
        // before the device is touched. The next row lacks that header and fails after writing has
        // begun, hence "unbootable".
        QTest::newRow("length 1 MiB short")
            << "length 1 MiB short"
            << "^Error downloading: The server announced 3145728 bytes for this image, but the catalogue announced "
               "4194304 bytes\\. The write was stopped\\.$"
            << "untouched";
        QTest::newRow("no length, 1 MiB short")
            << "no length, 1 MiB short"
            << "^Error downloading: The server sent only 3145728 of the 4194304 bytes the catalogue announced for this "
               "image\\. The image is incomplete\\.$"
            << "unbootable";
        // The limit is the compressed size, which depends on the compressor, so the pattern
        // accepts any number.
        QTest::newRow("xz image, then zeros without end")
            << "xz image, then zeros without end"
            << "^Error downloading: The server sent more data than the catalogue announced for this image \\(\\d+ "
               "bytes\\)\\. The write was stopped\\.$"
            << "unbootable";
        QTest::newRow("raw image without end")
            << "raw image without end"
            << "^Error downloading: The server sent more data than the catalogue announced for this image \\(4194304 "
               "bytes\\)\\. The write was stopped\\.$"
            << "unbootable";
        QTest::newRow("decodes to more than announced")
            << "decodes to more than announced"
            << "^The image is larger than the catalogue announced: more than 3145728 bytes once decompressed\\. The "
               "write was stopped\\.$"
            << "unbootable";
        QTest::newRow("larger than the device, sizes unknown")
            << "larger than the device, sizes unknown"
            << "^The image does not fit on the storage device: it is larger than the device's 8388608 bytes\\. The "
               "write was stopped\\.$"
            << "unbootable";
        // One text for all four rows: the user reads the same message whichever sign betrayed the
        // change.
        const QString changed = QStringLiteral("^Error downloading: The image changed on the server during the "
                                               "download\\. The write was stopped; please try again\\.$");
        QTest::newRow("file changed before the resume") << "file changed before the resume" << changed << "unbootable";
        QTest::newRow("file changed, If-Range ignored") << "file changed, If-Range ignored" << changed << "unbootable";
        QTest::newRow("file changed, only its date") << "file changed, only its date" << changed << "unbootable";
        QTest::newRow("file changed, only its length") << "file changed, only its length" << changed << "unbootable";
        // The text counts whole seconds, so the row's window of 1500 ms appears as 1.
        QTest::newRow("trickle") << "trickle"
                                 << "^The download is too slow to finish: it brought less than 32 KB/s over the last 1 "
                                    "seconds\\.\\n\\nPlease check your network connection and try again\\.$"
                                 << "unbootable";
        QTest::newRow("resume of the same file") << "resume of the same file" << QString() << "image";
    }

    // Runs one complete write for the row, then judges it by the writer's signals and state, the
    // bytes on the disk file, the cache directory and what the server saw.
    void hostileAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(QString, text);
        QFETCH(QString, device);
        if (answer == QLatin1String("trickle")) {
            // A window of a second and a half instead of minutes; the server sends a quarter of the floor.
            CurlNetworkConfig::instance().slowTransferMinimumRate = 32 * 1024;
            CurlNetworkConfig::instance().slowTransferWindowMs = 1500;
        }
        const Source source = serve(answer);
        QVERIFY(!source.url.isEmpty());
        const QString disk = m_dir.filePath(QStringLiteral("disk.img"));
        // Created anew for each row, so the fill pattern shows what this write alone has changed.
        QVERIFY(writeFile(disk, QByteArray(kDeviceSize, kDeviceFill)));

        // Declared outside the block because the lambdas below hold references to them, and they
        // must outlive the writer.
        QStringList failures;
        int successes = 0;
        {
            TavixImageWriter writer;
            connect(&writer, &TavixImageWriter::writeFailed, this, [&](const QString &m) { failures << m; });
            connect(&writer, &TavixImageWriter::writeSucceeded, this, [&] { ++successes; });
            writer.setSrc(source.url, source.downloadSize, source.extractSize, source.sha256);
            writer.setDst(disk, kDeviceSize);
            writer.startWrite();
            // Polls while running the event loop, so signals queued from the worker's thread are
            // delivered. It goes on as soon as the writer is idle; 60 seconds is just the upper
            // bound.
            QTRY_VERIFY_WITH_TIMEOUT(!writer.busy(), 60000);
            if (text.isEmpty()) {
                QCOMPARE(failures, QStringList());
                QCOMPARE(writer.state(), QStringLiteral("succeeded"));
            } else {
                QCOMPARE(writer.state(), QStringLiteral("failed"));
                QCOMPARE(successes, 0);
                // Exactly one: a cause reported twice, or followed by a second error, fails the
                // row.
                QCOMPARE(failures.size(), 1);
                QVERIFY2(QRegularExpression(text).match(failures.first()).hasMatch(), qPrintable(failures.first()));
                QCOMPARE(writer.statusText(), failures.first());
            }
        } // the writer waits for its worker: the device is closed, the cache writer done

        const QByteArray after = readFile(disk);
        // The disk is a plain file that would grow if written past its end, so its size reveals an
        // overrun.
        QCOMPARE(after.size(), kDeviceSize); // nothing past the device
        if (device == QLatin1String("untouched"))
            QVERIFY(after == QByteArray(kDeviceSize, kDeviceFill));
        else if (device == QLatin1String("unbootable"))
            QVERIFY(after.left(MiB) == QByteArray(MiB, '\0'));
        else
            QVERIFY(after.left(4 * MiB) == makeImage(4 * MiB, 91));

        // Hidden files are listed too, so a leftover whose name starts with a dot also counts.
        const QStringList cached = QDir(cacheDir()).entryList(QDir::Files | QDir::Hidden);
        // A cache file is expected only after a successful write with an announced checksum, which
        // here is the resume row; the others must leave 0.
        QCOMPARE(cached.size(), text.isEmpty() && !source.sha256.isEmpty() ? 1 : 0);
        // The resumed request names the file it continues.
        if (answer == QLatin1String("resume of the same file")) {
            QCOMPARE(m_server.requests().size(), 2);
            QCOMPARE(m_server.requests().at(1).header("If-Range"), QByteArray("\"one\""));
            // Continues right after the 1 MiB already received, with an open end:
            // "bytes=1048576-".
            QCOMPARE(m_server.requests().at(1).header("Range"), "bytes=" + QByteArray::number(MiB) + '-');
        }
        // A refused address was never asked; an answer without end was stopped early.
        for (const TestHttpRequest &request : m_server.requests())
            QVERIFY(request.path != "/elsewhere");
        // Far below the 256 MiB an endless answer would send, with room for data already in the
        // socket buffers when the client hangs up.
        QVERIFY2(m_server.bodyBytesSent() < 64 * MiB, qPrintable(QString::number(m_server.bodyBytesSent())));
    }
};

QTEST_GUILESS_MAIN(TestHostileAnswers)
#include "test_hostileanswers.moc"
