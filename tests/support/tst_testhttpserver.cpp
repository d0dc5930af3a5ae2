// The shared loopback server is what every transfer test stands on, so its ranges,
// framing, drops and stalls are checked here with a plain blocking socket and with curl.

#include "testcertificateauthority.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>

using namespace tavix::testing;
using namespace std::chrono_literals;

namespace {

// Letters that depend on their position, so that a piece from a wrong offset shows up in a
// comparison. Steps of 7 alone would repeat every 26 bytes; i / 251 shifts the sequence by one
// letter after each 251 bytes. Byte 1 is 'h' (7), byte 4 is 'c' (28 % 26 = 2), and byte 251 is 'q'
// (1758 % 26 = 16) where it would otherwise be 'p'.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

struct RawAnswer {
    int status = 0;
    QByteArray head;
    QByteArray body; // as sent, still chunk-framed when chunked
    // Returns the first match, or an empty array when the header is absent, which the tests use to
    // check that a header was not sent. Splitting at '\n' leaves a '\r' on the lines; trimmed()
    // removes it from the value.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Until the blank line that ends the head has arrived, the result has status 0 and empty parts.
// This lets stalls() call it again and again on a growing buffer.
RawAnswer parseAnswer(const QByteArray &received)
{
    RawAnswer answer;
    const int headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return answer;
    answer.head = received.left(headEnd);
    // The second word of the status line: "HTTP/1.1 206 Partial Content" gives 206. value(1)
    // yields an empty array when there is no such word, and so status 0.
    answer.status = answer.head.split(' ').value(1).toInt();
    answer.body = received.mid(headEnd + 4);
    return answer;
}

// Sends one request and reads until the server closes the connection.
RawAnswer exchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray received;
    // Ten seconds of silence also end the loop, and then what has arrived so far is returned as
    // the answer.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        received += socket.readAll();
    // Bytes that came in together with the close are still buffered when the state is no longer
    // connected, so they are picked up here.
    received += socket.readAll();
    return parseAnswer(received);
}

// The blank line that ends the head is added right after extraHeaders, so each header in it must
// bring its own "\r\n".
QByteArray get(const QByteArray &path, const QByteArray &extraHeaders = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// Decodes as much as was received, so a body that was cut off can be compared too. `complete`
// becomes true only when the zero-size chunk and its closing blank line are there. For
// "4\r\nabcd\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and the next size
// line at 1 + 2 + 4 + 2 = 9.
QByteArray dechunk(const QByteArray &framed, bool *complete)
{
    QByteArray body;
    qsizetype pos = 0;
    *complete = false;
    while (pos < framed.size()) {
        const qsizetype lineEnd = framed.indexOf("\r\n", pos);
        if (lineEnd < 0)
            break;
        bool ok = false;
        // Chunk sizes are hexadecimal: "fa0" is 4000. Anything after the number, such as a chunk
        // extension, makes the conversion fail and ends the decoding.
        const qsizetype size = framed.mid(pos, lineEnd - pos).toLongLong(&ok, 16);
        if (!ok)
            break;
        if (size == 0) {
            *complete = framed.mid(lineEnd, 4) == "\r\n\r\n";
            break;
        }
        // mid() stops at the end of the data, so a truncated last chunk adds the bytes that did
        // arrive. The position then lies past the end and the loop stops with `complete` still
        // false.
        body += framed.mid(lineEnd + 2, size);
        pos = lineEnd + 2 + size + 2;
    }
    return body;
}

} // namespace

// The slots share one plain HTTP server that is started once. Each scripts the paths it needs,
// talks to the server through blocking sockets and leaves the clearing to cleanup(). Blocking the
// test thread does not hold up the answers, since they are sent from the server's thread.
class TestHttpServerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Port 0 is the default here, so parallel test runs do not compete for a fixed port. When
        // this fails, Qt Test runs none of the test functions.
        QVERIFY(m_server.start());
    }

    // Runs after every data row as well. fill() needs the byte count to start from 0, and
    // requestLogAndFallbacks() needs an empty log.
    void cleanup()
    {
        m_server.clearResponses();
        m_server.clearRequests();
    }

    void ranges_data()
    {
        QTest::addColumn<bool>("honour");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        // The part of the 1000-byte body that must come back: `first` is its offset and `length`
        // its size, which is also the expected Content-Length.
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("length");

        QTest::newRow("no range") << true << QByteArray() << 200 << QByteArray() << 0 << 1000;
        QTest::newRow("open end") << true << QByteArray("bytes=100-") << 206 << QByteArray("bytes 100-999/1000") << 100 << 900;
        QTest::newRow("closed") << true << QByteArray("bytes=100-199") << 206 << QByteArray("bytes 100-199/1000") << 100 << 100;
        QTest::newRow("single byte") << true << QByteArray("bytes=0-0") << 206 << QByteArray("bytes 0-0/1000") << 0 << 1;
        // A suffix counts from the end: 1000 - 10 = 990 is the first byte.
        QTest::newRow("suffix") << true << QByteArray("bytes=-10") << 206 << QByteArray("bytes 990-999/1000") << 990 << 10;
        // The end is cut to the last byte, 999, so 10 bytes are left and the range still counts as
        // satisfiable.
        QTest::newRow("end past size") << true << QByteArray("bytes=990-5000") << 206 << QByteArray("bytes 990-999/1000") << 990 << 10;
        // Offsets run to 999, so a start of 1000 selects nothing. The answer is 416 with an empty
        // body, and Content-Range names just the size.
        QTest::newRow("start at size") << true << QByteArray("bytes=1000-") << 416 << QByteArray("bytes */1000") << 0 << 0;
        QTest::newRow("several ranges") << true << QByteArray("bytes=0-1,5-6") << 200 << QByteArray() << 0 << 1000;
        // An end before the start is bad syntax, not an unsatisfiable range, so the expected
        // answer is the whole body and not 416.
        QTest::newRow("reversed") << true << QByteArray("bytes=5-2") << 200 << QByteArray() << 0 << 1000;
        QTest::newRow("other unit") << true << QByteArray("items=1-2") << 200 << QByteArray() << 0 << 1000;
        QTest::newRow("ranges ignored") << false << QByteArray("bytes=100-") << 200 << QByteArray() << 0 << 1000;
    }

    void ranges()
    {
        QFETCH(bool, honour);
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(int, first);
        QFETCH(int, length);

        const QByteArray body = pattern(1000);
        TestHttpResponse response;
        response.body = body;
        response.honourRanges = honour;
        m_server.setResponse("/image", response);

        // An empty column means that no Range header is sent at all, which differs from sending
        // one with an empty value.
        const RawAnswer answer = exchange(m_server.port(), get("/image", range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n"));
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.header("Content-Range"), contentRange);
        QCOMPARE(answer.header("Content-Length").toInt(), length);
        QCOMPARE(answer.body, body.mid(first, length));
    }

    // A range asked for with If-Range is served only while the validator still names
    // this answer; otherwise the whole body comes with 200, as from a changed file.
    void ifRange_data()
    {
        QTest::addColumn<QByteArray>("ifRange");
        QTest::addColumn<bool>("honourIfRange");
        QTest::addColumn<int>("status");

        QTest::newRow("matching ETag") << QByteArray("\"v1\"") << true << 206;
        QTest::newRow("other ETag") << QByteArray("\"v0\"") << true << 200;
        // If-Range calls for a strong comparison, so a weak tag does not match even with the same
        // text inside the quotes.
        QTest::newRow("weak form of the ETag") << QByteArray("W/\"v1\"") << true << 200;
        QTest::newRow("matching date") << QByteArray("Mon, 01 Jan 2024 00:00:00 GMT") << true << 206;
        QTest::newRow("other date") << QByteArray("Sun, 31 Dec 2023 00:00:00 GMT") << true << 200;
        // The same stale tag as in the second row, which gets 200 there; only the switch makes the
        // difference.
        QTest::newRow("other ETag, If-Range ignored") << QByteArray("\"v0\"") << false << 206;
    }

    void ifRange()
    {
        QFETCH(QByteArray, ifRange);
        QFETCH(bool, honourIfRange);
        QFETCH(int, status);
        const QByteArray body = pattern(1000);
        TestHttpResponse response;
        response.body = body;
        response.headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
        response.honourIfRange = honourIfRange;
        m_server.setResponse("/image", response);

        const RawAnswer answer = exchange(m_server.port(), get("/image", "Range: bytes=100-\r\nIf-Range: " + ifRange + "\r\n"));
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.body, status == 206 ? body.mid(100) : body);
    }

    // The fill follows the body as more body: in the length, the ranges and the count of
    // bytes sent.
    void fill_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("first");
        QTest::newRow("whole") << QByteArray() << 0;
        // The scripted body ends at 100, so this range takes its last 10 bytes and then all 1000
        // fill bytes: 1100 - 90 = 1010.
        QTest::newRow("range across the seam") << QByteArray("bytes=90-") << 90;
        QTest::newRow("range inside the fill") << QByteArray("bytes=500-") << 500;
    }

    void fill()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, first);
        TestHttpResponse response;
        response.body = pattern(100);
        response.fillBytes = 1000;
        response.fillByte = 'z';
        m_server.setResponse("/filled", response);
        const QByteArray whole = pattern(100) + QByteArray(1000, 'z');

        const RawAnswer answer = exchange(m_server.port(), get("/filled", range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n"));
        QCOMPARE(answer.header("Content-Length").toInt(), 1100 - first);
        QCOMPARE(answer.body, whole.mid(first));
        // Counts body bytes only, without the head, and just those of the requested range.
        QCOMPARE(m_server.bodyBytesSent(), qint64(1100 - first));
    }

    // After its first bytes the body comes a tenth of the rate every 100 ms.
    void trickle()
    {
        const QByteArray body = pattern(700);
        TestHttpResponse response;
        response.body = body;
        // The first 300 bytes go out at full speed; 1000 bytes a second then means 100 at each
        // tick.
        response.trickle = {300, 1000};
        m_server.setResponse("/slow", response);

        QElapsedTimer clock;
        clock.start();
        const RawAnswer answer = exchange(m_server.port(), get("/slow"));
        QCOMPARE(answer.body, body);
        // 400 bytes at 100 bytes a tick take at least three waits.
        QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
    }

    // A file body larger than the server's send window, asked for from an odd offset.
    void rangeOfFileBody()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        const QByteArray body = pattern(3 * 1024 * 1024 + 17);
        file.write(body);
        // The server opens the file by its name, so bytes still in this object's write buffer
        // would be missing from what it reads.
        file.flush();
        TestHttpResponse response;
        response.bodyFile = file.fileName();
        m_server.setResponse("/big.img", response);

        const RawAnswer answer = exchange(m_server.port(), get("/big.img", "Range: bytes=1234567-\r\n"));
        QCOMPARE(answer.status, 206);
        // The last offset is one less than the size of 3145745, so the header reads "bytes
        // 1234567-3145744/3145745".
        QCOMPARE(answer.header("Content-Range"), "bytes 1234567-" + QByteArray::number(body.size() - 1) + "/" + QByteArray::number(body.size()));
        QVERIFY(answer.body == body.mid(1234567));
    }

    void framing()
    {
        const QByteArray body = pattern(100000);
        TestHttpResponse chunked;
        chunked.body = body;
        chunked.framing = TestHttpResponse::Framing::Chunked;
        chunked.chunkSize = 4000;
        m_server.setResponse("/chunked", chunked);
        TestHttpResponse closeDelimited = chunked;
        closeDelimited.framing = TestHttpResponse::Framing::CloseDelimited;
        m_server.setResponse("/close", closeDelimited);

        const RawAnswer c = exchange(m_server.port(), get("/chunked", "Range: bytes=10-\r\n"));
        QCOMPARE(c.status, 200); // a body of unknown length has no ranges
        QCOMPARE(c.header("Transfer-Encoding"), QByteArray("chunked"));
        QVERIFY(c.header("Content-Length").isEmpty());
        bool complete = false;
        QVERIFY(dechunk(c.body, &complete) == body);
        QVERIFY(complete);

        // Without a length or chunks, only the closed connection marks the end of the body. That
        // is what exchange() waits for, so the body arrives unframed and can be compared directly.
        const RawAnswer d = exchange(m_server.port(), get("/close"));
        QCOMPARE(d.status, 200);
        QVERIFY(d.header("Content-Length").isEmpty());
        QVERIFY(d.header("Transfer-Encoding").isEmpty());
        QVERIFY(d.body == body);
    }

    void drops_data()
    {
        // The framing travels through the table as an int and is cast back in drops().
        QTest::addColumn<int>("framing");
        QTest::addColumn<QByteArray>("range");
        QTest::newRow("length") << int(TestHttpResponse::Framing::ContentLength) << QByteArray();
        QTest::newRow("length, range") << int(TestHttpResponse::Framing::ContentLength) << QByteArray("Range: bytes=500-\r\n");
        QTest::newRow("chunked") << int(TestHttpResponse::Framing::Chunked) << QByteArray();
    }

    // The connection ends after exactly the scripted number of body bytes, counted from
    // the first byte sent (so from a range's start).
    void drops()
    {
        QFETCH(int, framing);
        QFETCH(QByteArray, range);
        const QByteArray body = pattern(200000);
        TestHttpResponse response;
        response.body = body;
        response.framing = TestHttpResponse::Framing(framing);
        // Four chunks of the default 16 KiB are 65536 bytes, so the limit does not fall on a
        // boundary between full chunks.
        response.dropAfterBytes = 70001;
        m_server.setResponse("/drop", response);

        const RawAnswer answer = exchange(m_server.port(), get("/drop", range));
        // Has to agree with the offset in the "length, range" row of drops_data().
        const int first = range.isEmpty() ? 0 : 500;
        QByteArray received = answer.body;
        if (response.framing == TestHttpResponse::Framing::Chunked) {
            bool complete = true;
            // The raw body also holds the chunk size lines, so the scripted byte count can only be
            // checked after decoding.
            received = dechunk(answer.body, &complete);
            QVERIFY(!complete);
        } else {
            // The head still announces the full length, 199500 for the range, although only 70001
            // bytes follow. A client can tell from this that the body was cut short.
            QCOMPARE(answer.header("Content-Length").toInt(), body.size() - first);
        }
        QCOMPARE(received.size(), 70001);
        // For the range row these are the bytes 500 to 70500 of the body.
        QVERIFY(received == body.mid(first, 70001));
    }

    void stalls()
    {
        const QByteArray body = pattern(5000);
        TestHttpResponse response;
        response.body = body;
        response.stalls = {{3000, 0ms}, {1000, 600ms}}; // out of order on purpose
        m_server.setResponse("/stall", response);

        // exchange() returns only once the connection has ended, so this test reads from a socket
        // of its own to look at the answer while it is stalled.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(get("/stall"));
        QByteArray received;
        QElapsedTimer clock;
        clock.start();
        while (parseAnswer(received).body.size() < 1000 && socket.waitForReadyRead(5000))
            received += socket.readAll();
        // Reading stops at 1000 bytes or more, so this also fails if the server sent anything
        // beyond the stall's offset.
        QCOMPARE(parseAnswer(received).body.size(), 1000);
        QVERIFY(!socket.waitForReadyRead(200)); // silent while stalled
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            received += socket.readAll();
        received += socket.readAll();
        // The bound lies a little below the 600 ms of the stall, because Qt's coarse timers may
        // fire up to 5 percent early.
        QVERIFY(clock.elapsed() >= 550);
        QVERIFY(parseAnswer(received).body == body);
    }

    void stallForever()
    {
        TestHttpResponse response;
        response.body = pattern(100);
        response.delayBeforeHeaders = TestHttpResponse::never;
        m_server.setResponse("/silent", response);

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(get("/silent"));
        QVERIFY(!socket.waitForReadyRead(300));
        // Tells a silent server from one that closed the connection, since waitForReadyRead
        // returns false in both cases.
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }

    void requestLogAndFallbacks()
    {
        // Runs on the server thread, so it captures nothing from the test. It answers only below
        // "/dyn/"; the empty result for other paths leads to the 404 checked further down.
        m_server.setHandler([](const TestHttpRequest &request) -> std::optional<TestHttpResponse> {
            if (request.path.startsWith("/dyn/"))
                return TestHttpResponse::json("{\"path\":\"" + request.path + "\"}");
            return std::nullopt;
        });
        m_server.setResponse("/moved", TestHttpResponse::redirect(302, "/dyn/there"));

        const RawAnswer dynamic = exchange(m_server.port(), get("/dyn/a%2Fb?x=1&y=%20", "User-Agent: probe/1\r\n"));
        QCOMPARE(dynamic.status, 200);
        // The handler sees the path without its query and with "%2F" still encoded.
        QCOMPARE(dynamic.body, QByteArray("{\"path\":\"/dyn/a%2Fb\"}"));
        const RawAnswer moved = exchange(m_server.port(), get("/moved"));
        QCOMPARE(moved.status, 302);
        QCOMPARE(moved.header("Location"), QByteArray("/dyn/there"));
        QCOMPARE(exchange(m_server.port(), get("/nowhere")).status, 404);
        // The handler gives this path a JSON body, as it would for GET, so the empty result shows
        // that the server leaves the body out for HEAD.
        QCOMPARE(exchange(m_server.port(), "HEAD /dyn/x HTTP/1.1\r\nHost: h\r\n\r\n").body, QByteArray());

        const QList<TestHttpRequest> log = m_server.requests();
        // One entry for each exchange above, in order; the request that ended in 404 is logged
        // too.
        QCOMPARE(log.size(), 4);
        QCOMPARE(log[0].method, QByteArray("GET"));
        QCOMPARE(log[0].path, QByteArray("/dyn/a%2Fb"));
        QCOMPARE(log[0].query, QByteArray("x=1&y=%20"));
        QCOMPARE(log[0].header("user-agent"), QByteArray("probe/1"));
        QCOMPARE(log[3].method, QByteArray("HEAD"));
    }

    // The TLS variant as a non-Qt client sees it: the test authority is enough to trust
    // it under both names of the leaf, and nothing else is.
    void tlsWithCurl_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("withAuthority");
        QTest::addColumn<int>("curlExit");
        QTest::newRow("127.0.0.1 trusted") << "127.0.0.1" << true << 0;
        QTest::newRow("localhost trusted") << "localhost" << true << 0;
        // Exit code 60 is curl's way of saying that it could not verify the server's certificate.
        QTest::newRow("system trust only") << "127.0.0.1" << false << 60;
    }

    void tlsWithCurl()
    {
        QFETCH(QString, host);
        QFETCH(bool, withAuthority);
        QFETCH(int, curlExit);
        const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
        if (curl.isEmpty())
            QSKIP("the curl command is not installed");

        TestCertificateAuthority authority;
        QVERIFY2(authority.isValid(), qPrintable(authority.errorString()));
        // A second server, because m_server speaks plain HTTP. Its destructor stops it when the
        // slot ends, also when a check fails early.
        TestHttpServer server;
        QVERIFY(server.startTls(authority));
        server.setResponse("/hello", TestHttpResponse::text(200, "hello\n"));

        // -sS hides the progress meter but keeps error messages. curl gives up by itself after 20
        // seconds, long before the wait for the process below runs out.
        QStringList arguments{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("20")};
        if (withAuthority)
            arguments << QStringLiteral("--cacert") << authority.certificatePath();
        arguments << QStringLiteral("https://%1:%2/hello").arg(host).arg(server.port());
        QProcess process;
        process.start(curl, arguments);
        QVERIFY(process.waitForFinished(600000));
        QCOMPARE(process.exitCode(), curlExit);
        // When verification fails there is no answer to compare, so the exit code is the whole
        // check for that row.
        if (curlExit == 0)
            QCOMPARE(process.readAllStandardOutput(), QByteArray("hello\n"));
    }

private:
    // Started in initTestCase() and stopped by its own destructor along with the test object.
    TestHttpServer m_server;
};

// Sets up a QCoreApplication without any GUI, so the test also runs where there is no display.
QTEST_GUILESS_MAIN(TestHttpServerTest)
#include "tst_testhttpserver.moc"
