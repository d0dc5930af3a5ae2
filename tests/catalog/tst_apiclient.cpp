// The catalogue client against the loopback server: what goes over the wire, how each
// answer becomes a signal, the failures, TLS trust, time-outs, versions and regions.

#include "apiclient.h"
#include "catalogbaseurl.h"
#include "testcertificateauthority.h"
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tavix::testing;
using namespace std::chrono_literals;

// Runs the catalogue client against a server on the loopback interface and checks both ends of an
// exchange: the request the server logged, and the signals, error text and loading state the
// client showed. A typical test programs the server's answer, builds a client with clientFor,
// attaches signal spies, makes the call and then lets the event loop run until a signal arrives.
// Spies must be attached before the call they watch, or the first emissions go uncounted. Slots
// ending in _data supply the rows for the slot of the same name. The server, the temporary
// settings folder and the trusted authority are shared by the tests, so init resets the server and
// the settings before a row runs.
class ApiClientTest : public QObject
{
    Q_OBJECT

    // The size limit of the tests that pass it: small, so that they are quick.
    static constexpr qint64 kLimit = 1024 * 1024;

private:
    // A client pointed at `server` through the environment override.
    std::unique_ptr<ApiClient> clientFor(const TestHttpServer &server)
    {
        // The variable has to be set before the client is constructed, because the address reaches
        // the client through the environment alone. It is not unset afterwards, so a test that
        // later builds an ApiClient directly inherits the last address.
        qputenv(tavix::catalog::kCatalogUrlVariable, server.baseUrl().toEncoded());
        auto client = std::make_unique<ApiClient>();
        // Bounds a request whose answer stalls. Tests that wait 10000 ms for a signal leave room
        // for this limit to run out first.
        client->setTransferTimeout(5s);
        return client;
    }

    // Returns an empty request unless the log holds exactly one entry. No request and a surplus
    // request therefore both show up as a failed comparison in the caller, not as an access out of
    // range.
    TestHttpRequest onlyRequest()
    {
        const QList<TestHttpRequest> log = m_server.requests();
        return log.size() == 1 ? log.first() : TestHttpRequest{};
    }

    // Holds the settings file for the run and deletes it together with the test object.
    QTemporaryDir m_config;
    TestHttpServer m_server;
    // Signs the certificates of the TLS servers the client is meant to accept, in redirects and in
    // the trusted row of tlsTrust.
    TestCertificateAuthority m_trusted;

private Q_SLOTS:
    // Runs once before the tests. If a check in here fails, Qt Test runs none of them, which is
    // what protects the user's own settings from init.
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // On Linux, QSettings takes its folder from this variable and Qt remembers the folder
        // after first use, so this must come before any QSettings object is made.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
        QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
        // Proves that the redirection worked. Without it, the clear() in init would empty a real
        // settings file in the user's home.
        QVERIFY2(QSettings().fileName().startsWith(m_config.path()), qPrintable(QSettings().fileName()));
        QVERIFY(m_server.start());
        QVERIFY2(m_trusted.isValid(), qPrintable(m_trusted.errorString()));
        // The trust holds for the whole process from here on, so an untrusted case needs a
        // different authority, as in tlsTrust.
        m_trusted.trustInProcess();
    }

    // Qt Test calls this before each data row as well as before each plain test, so a row starts
    // with no answers, log entries or settings from the row before.
    void init()
    {
        m_server.clearResponses();
        m_server.clearRequests();
        // Forgets a version skipped by an earlier row. Otherwise the 1.3.0 stored by
        // versionAnswers could hide an update in a later row or break the first checks of
        // skippedVersion.
        QSettings().clear();
    }

    // An empty origin marks a value that must be refused. The rows allow HTTPS to any host but
    // plain HTTP only to the local machine, and they want a bare origin with no path, query or
    // user.
    void baseUrlOverride_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("origin");
        QTest::newRow("https origin") << "https://catalog.example.net" << "https://catalog.example.net";
        // The port is kept and the trailing slash dropped, so that appending /api/v1 does not give
        // two slashes.
        QTest::newRow("https with port and slash") << "https://catalog.example.net:8443/" << "https://catalog.example.net:8443";
        QTest::newRow("http loopback v4") << "http://127.0.0.1:8080" << "http://127.0.0.1:8080";
        QTest::newRow("http loopback 127/8") << "http://127.3.2.1:1" << "http://127.3.2.1:1";
        QTest::newRow("http loopback v6") << "http://[::1]:9000" << "http://[::1]:9000";
        QTest::newRow("http localhost") << "http://localhost:9000" << "http://localhost:9000";
        QTest::newRow("http elsewhere") << "http://catalog.example.net" << QString();
        QTest::newRow("http private address") << "http://192.168.1.2" << QString();
        // This is an ordinary DNS name that merely begins with the loopback address. A prefix test
        // on the text would let it through.
        QTest::newRow("http look-alike host") << "http://127.0.0.1.example.net" << QString();
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << QString();
        // The client adds /api/v1 itself, so an override that already carries it is refused, not
        // doubled.
        QTest::newRow("with a path") << "https://catalog.example.net/api/v1" << QString();
        QTest::newRow("with a query") << "https://catalog.example.net?x=1" << QString();
        QTest::newRow("with a user") << "https://me@catalog.example.net" << QString();
        QTest::newRow("no host") << "https://" << QString();
        QTest::newRow("not a URL") << "catalog" << QString();
    }

    // Checks the rule twice: on the function that decides it, then through a client built with the
    // same value in the environment.
    void baseUrlOverride()
    {
        QFETCH(QString, value);
        QFETCH(QString, origin);
        QCOMPARE(tavix::catalog::acceptedCatalogOrigin(value), origin);

        qputenv(tavix::catalog::kCatalogUrlVariable, value.toUtf8());
        // ignoreMessage is a check too: the test fails if no matching warning appears. It must be
        // set before the client is made, because the warning is expected during construction.
        if (origin.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Ignoring TAVIX_CATALOG_URL")));
        const ApiClient client;
        // A refused override falls back to the built-in origin and does not leave the client
        // without an address.
        QCOMPARE(client.baseUrl(), (origin.isEmpty() ? QStringLiteral(TAVIX_CATALOG_ORIGIN) : origin) + QStringLiteral("/api/v1"));
    }

    // The call column holds a method name that is invoked by its text, so renaming a method in
    // ApiClient breaks these rows at run time, not at compile time. A null argument means the
    // method takes none.
    void endpoints_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("query");

        QTest::newRow("devices") << "fetchDevices" << QString() << QByteArray("/api/v1/devices") << QByteArray();
        QTest::newRow("images") << "fetchImages" << "dog-x1" << QByteArray("/api/v1/images/dog-x1") << QByteArray();
        QTest::newRow("firmware") << "fetchFirmware" << "arm.2" << QByteArray("/api/v1/firmware/arm.2") << QByteArray();
        // The region follows the system locale, as regionFollowsSystemLocale shows, so the rows
        // with region=global presume a test run whose locale is not in mainland China.
        QTest::newRow("signed image") << "fetchSignedImageUrl" << "img-7" << QByteArray("/api/v1/images/img-7/signed-url")
                                      << QByteArray("region=global");
        QTest::newRow("signed firmware") << "fetchSignedFirmwareUrl" << "fw-3"
                                         << QByteArray("/api/v1/firmware/fw-3/signed-url") << QByteArray("region=global");
        QTest::newRow("version") << "checkVersion" << QString() << QByteArray("/api/v1/version")
                                 << QByteArray("platform=linux&region=global");
        // Ids are the server's data: each stays one path segment whatever it holds.
        QTest::newRow("id with separators") << "fetchSignedImageUrl" << "a/b?c#d"
                                            << QByteArray("/api/v1/images/a%2Fb%3Fc%23d/signed-url")
                                            << QByteArray("region=global");
        // The percent sign itself has to be encoded, as %25. Left alone, it would be read as the
        // start of an escape sequence.
        QTest::newRow("id with percent and blank") << "fetchFirmware" << "50% off"
                                                   << QByteArray("/api/v1/firmware/50%25%20off") << QByteArray();
        // The id tries to bring in a region of its own. With & and = encoded it stays inside the
        // path, and the query still holds the client's single region.
        QTest::newRow("id with ampersand") << "fetchSignedFirmwareUrl" << "x&region=cn"
                                           << QByteArray("/api/v1/firmware/x%26region%3Dcn/signed-url")
                                           << QByteArray("region=global");
        // Non-ASCII text is sent as its UTF-8 bytes, each percent-encoded: this one character
        // becomes the three bytes E7 8B 97.
        QTest::newRow("id not in ASCII") << "fetchImages" << QString::fromUtf8("狗") << QByteArray("/api/v1/images/%E7%8B%97")
                                         << QByteArray();
    }

    // Invokes the method by name, waits until the client is idle again, then compares the one
    // logged request with the row.
    void endpoints()
    {
        QFETCH(QString, call);
        QFETCH(QString, argument);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, query);
        // Answers whatever path is asked, so a wrong path shows up in the comparison below and not
        // as an error reply.
        m_server.setHandler([](const TestHttpRequest &) { return TestHttpResponse::json("{}"); });

        auto client = clientFor(m_server);
        // loadingChanged fires once when the request starts and once when it ends, so a count of
        // two means the answer has been handled, whichever method was called.
        QSignalSpy finished(client.get(), &ApiClient::loadingChanged);
        // Tests for null and not for empty, since an empty text would still be an argument to pass
        // on.
        if (argument.isNull())
            QVERIFY(QMetaObject::invokeMethod(client.get(), call.toLatin1().constData()));
        else
            QVERIFY(QMetaObject::invokeMethod(client.get(), call.toLatin1().constData(), Q_ARG(QString, argument)));
        QTRY_COMPARE(finished.size(), 2);

        const TestHttpRequest request = onlyRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, path);
        QCOMPARE(request.query, query);
        // The version here is the one versionAnswers treats as current. Raising the application's
        // version means changing this text and those rows together.
        QCOMPARE(request.header("User-Agent"), QByteArray("Tavix Obrel/1.2.0"));
    }

    // Ids that cannot be a single path segment are never sent: URL handling would
    // resolve them into another resource's path ("/images/../signed-url" is "/signed-url").
    void idsThatCannotBeASegment_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("id");
        QTest::newRow("climbs") << "fetchSignedImageUrl" << "..";
        QTest::newRow("one dot") << "fetchImages" << ".";
        // An empty id would leave nothing after /firmware/, and in the next row it would put two
        // slashes in front of signed-url.
        QTest::newRow("empty") << "fetchFirmware" << "";
        QTest::newRow("empty firmware id") << "fetchSignedFirmwareUrl" << "";
    }

    // Puts the client into a failed state first, then makes the refused call. The refusal must
    // look like any other request: loading starts, the old error goes, and the failure arrives
    // later through the event loop.
    void idsThatCannotBeASegment()
    {
        QFETCH(QString, call);
        QFETCH(QString, id);
        m_server.setHandler([](const TestHttpRequest &) { return TestHttpResponse::json("{}"); });
        auto client = clientFor(m_server);
        // An earlier failure, which the refused request clears at once as any request does.
        m_server.setResponse("/api/v1/images/gone", TestHttpResponse::text(500, "broken"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: images:gone Network error: ")));
        client->fetchImages(QStringLiteral("gone"));
        QTRY_VERIFY(!client->errorMessage().isEmpty());
        // The wait above guarantees that the request for "gone" has already been logged. Clearing
        // the log now makes the zero at the end count the refused id alone.
        m_server.clearRequests();

        // Both spies are created after the first failure, so their counts cover the refused call
        // only.
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        QSignalSpy loading(client.get(), &ApiClient::loadingChanged);
        const QString message = QStringLiteral("Request refused: invalid id \"%1\"").arg(id);
        // The pattern leaves the request's name open with \S+, because the rows go through
        // different fetch methods.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: \\S+ Request refused: ")));
        QVERIFY(QMetaObject::invokeMethod(client.get(), call.toLatin1().constData(), Q_ARG(QString, id)));
        QVERIFY(client->loading());
        QVERIFY(client->errorMessage().isEmpty());
        QCOMPARE(failed.size(), 0); // not from inside the call
        // The event loop runs for the first time since the call, which is what lets the postponed
        // failure be delivered.
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(), message);
        QCOMPARE(client->errorMessage(), message);
        QVERIFY(!client->loading());
        QCOMPARE(loading.size(), 2);
        // Gives a request sent by mistake time to reach the server. Without the pause the log
        // could be empty merely because nothing had arrived yet.
        QTest::qWait(100);
        QCOMPARE(m_server.requests().size(), 0);
    }

    // Each answer finds its signal by its request alone, whatever order they come in
    // and whatever the answer itself names.
    void answersOutOfOrder()
    {
        // The body names device B although it answers the request for A. A client that took the id
        // from the answer would report the wrong device.
        auto slow = TestHttpResponse::json(R"({"images":[{"id":"a1","device_id":"B"}]})");
        slow.delayBeforeHeaders = 400ms;
        m_server.setResponse("/api/v1/images/A", slow);
        m_server.setResponse("/api/v1/images/B", TestHttpResponse::json(R"({"images":[{"id":"b1"},{"id":"b2"}]})"));
        // Uses the same id as the delayed image request, so a client that matched answers by id
        // alone would mix up images and firmware.
        m_server.setResponse("/api/v1/firmware/A", TestHttpResponse::json(R"({"firmware":[]})"));

        auto client = clientFor(m_server);
        QSignalSpy images(client.get(), &ApiClient::imagesReady);
        QSignalSpy firmware(client.get(), &ApiClient::firmwareReady);
        client->fetchImages(QStringLiteral("A"));
        client->fetchImages(QStringLiteral("B"));
        client->fetchFirmware(QStringLiteral("A"));
        // The delayed answer for A completes this count, and the undelayed firmware answer is
        // expected to be in by then.
        QTRY_COMPARE(images.size(), 2);
        QCOMPARE(firmware.size(), 1);
        QCOMPARE(firmware.at(0).at(0).toString(), QStringLiteral("A"));

        // B was asked second but arrives first, because A is held back for 400 ms. The list of two
        // against the list of one shows that the contents moved with the ids.
        QCOMPARE(images.at(0).at(0).toString(), QStringLiteral("B"));
        QCOMPARE(images.at(0).at(1).toJsonArray().size(), 2);
        QCOMPARE(images.at(1).at(0).toString(), QStringLiteral("A"));
        QCOMPARE(images.at(1).at(1).toJsonArray().at(0)[QStringLiteral("id")].toString(), QStringLiteral("a1"));
    }

    // Pins down two pieces of state that all requests of a client share: the loading flag, which
    // is not a count of open requests, and the last error text.
    void loadingAndErrorMessage()
    {
        auto slow = TestHttpResponse::json(R"({"latest_version":"1.0.0"})");
        // Keeps the version request open while the devices answer comes in, which the checks on
        // loading in between depend on.
        slow.delayBeforeHeaders = 300ms;
        m_server.setResponse("/api/v1/version", slow);
        m_server.setResponse("/api/v1/devices", TestHttpResponse::json(R"({"devices":[]})"));

        auto client = clientFor(m_server);
        QSignalSpy loading(client.get(), &ApiClient::loadingChanged);
        QSignalSpy version(client.get(), &ApiClient::versionReady);
        QSignalSpy devices(client.get(), &ApiClient::devicesReady);
        client->fetchDevices();
        client->checkVersion();
        // Two requests are out but the signal came once: the second found the flag already set.
        QCOMPARE(loading.size(), 1);
        QVERIFY(client->loading());
        QTRY_COMPARE(devices.size(), 1);
        QCOMPARE(loading.size(), 2);
        QVERIFY(!client->loading()); // the first answer ends it, though one is still out
        QTRY_COMPARE(version.size(), 1);
        // The late version answer finds the flag already cleared, so it emits no further change.
        QCOMPARE(loading.size(), 2);

        // A failure stays until the next request, which clears it before its answer.
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: images:nowhere Network error: ")));
        // No answer is set for this path, so the request fails.
        client->fetchImages(QStringLiteral("nowhere"));
        QTRY_COMPARE(failed.size(), 1);
        QVERIFY(!client->errorMessage().isEmpty());
        // Created after the failure, so it counts just the change made by clearing the text.
        QSignalSpy errorChanged(client.get(), &ApiClient::errorMessageChanged);
        client->checkVersion();
        // Checked before the event loop runs again, which proves that the request itself cleared
        // the error and not its answer.
        QCOMPARE(errorChanged.size(), 1);
        QVERIFY(client->errorMessage().isEmpty());
        QTRY_COMPARE(version.size(), 2);
        QCOMPARE(errorChanged.size(), 1); // the good answer leaves the empty text alone
    }

    // For a status of 400 or more, message is only the beginning of the expected text, as the rest
    // comes from the network layer. For status 200 it is the whole text.
    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        // The body is a valid device list, so this row shows that the status decides and the body
        // of a failed request is not used.
        QTest::newRow("500") << 500 << QByteArray(R"({"devices":[{"id":"x"}]})") << "Network error: ";
        QTest::newRow("404") << 404 << QByteArray(R"({"devices":[]})") << "Network error: ";
        QTest::newRow("empty body") << 200 << QByteArray() << "Invalid JSON response";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>maintenance</html>") << "Invalid JSON response";
        QTest::newRow("cut JSON") << 200 << QByteArray(R"({"devices":[)") << "Invalid JSON response";
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        m_server.setResponse("/api/v1/devices", TestHttpResponse::json(body, status));

        auto client = clientFor(m_server);
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        QSignalSpy devices(client.get(), &ApiClient::devicesReady);
        if (status >= 400)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: devices Network error: .+")));
        client->fetchDevices();
        QTRY_COMPARE(failed.size(), 1);
        const QString text = failed.at(0).at(0).toString();
        if (status >= 400) {
            // Asks for more than the bare prefix, so that the user is told some reason after
            // "Network error: ".
            QVERIFY2(text.startsWith(message) && text.size() > message.size(), qPrintable(text));
        } else {
            QCOMPARE(text, message);
        }
        QCOMPARE(client->errorMessage(), text);
        QCOMPARE(devices.size(), 0);
    }

    // An answer past the size limit ends the request with that reason once the limit is
    // passed, however the server frames it: memory holds no more than the limit, and the
    // server could send little more than that (its sockets' buffers) before it was stopped.
    void oversizeAnswers_data()
    {
        // fill is the number of spaces sent after the opening of the JSON document, and loads says
        // whether the answer should be accepted.
        QTest::addColumn<int>("framing");
        QTest::addColumn<qint64>("fill");
        QTest::addColumn<bool>("loads");
        constexpr qint64 endless = qint64(256) * 1024 * 1024; // ends only so that a broken client fails
        const int chunked = int(TestHttpResponse::Framing::Chunked);
        const int closed = int(TestHttpResponse::Framing::CloseDelimited);
        const int length = int(TestHttpResponse::Framing::ContentLength);
        QTest::newRow("spaces without end, chunked") << chunked << endless << false;
        QTest::newRow("spaces without end, no length") << closed << endless << false;
        QTest::newRow("length announced past the limit") << length << endless << false;
        // The opening is 12 bytes.
        QTest::newRow("one byte past the limit") << closed << kLimit - 12 + 1 << false;
        // Here 12 bytes and 1048564 more make exactly 1048576, the limit itself, which is still
        // allowed. The row above has one byte more and must fail.
        QTest::newRow("a whole answer of exactly the limit") << closed << kLimit - 12 << true;
    }

    // Builds an opening followed by spaces, which JSON permits between tokens, and checks that
    // size alone decides the result. The refused bodies are also incomplete JSON, so the exact
    // message matters: it must name the size, not the syntax.
    void oversizeAnswers()
    {
        QFETCH(int, framing);
        QFETCH(qint64, fill);
        QFETCH(bool, loads);
        TestHttpResponse response = TestHttpResponse::json(R"({"devices":[)");
        response.framing = TestHttpResponse::Framing(framing);
        response.fillBytes = fill;
        response.fillByte = ' ';
        if (loads) { // the document closes within the fill's length
            // The two closing characters are taken out of the fill: 12 + 1048562 + 2 = 1048576.
            // The body now holds everything, so the server's own fill is switched off.
            response.body += QByteArray(fill - 2, ' ') + "]}";
            response.fillBytes = 0;
        }
        m_server.setResponse("/api/v1/devices", response);

        auto client = clientFor(m_server);
        client->setReplySizeLimit(kLimit);
        QSignalSpy devices(client.get(), &ApiClient::devicesReady);
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        if (!loads)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: devices ")));
        client->fetchDevices();
        // Adding both counts ends the wait on success or failure alike, so a wrong outcome is
        // reported at once by the comparisons below and not after the full time-out.
        QTRY_COMPARE_WITH_TIMEOUT(devices.size() + failed.size(), 1, 30000);
        QCOMPARE(devices.size(), loads ? 1 : 0);
        QCOMPARE(failed.size(), loads ? 0 : 1);
        if (!loads) {
            QCOMPARE(failed.at(0).at(0).toString(),
                     QStringLiteral("The server's answer is too large: more than %1 bytes.").arg(kLimit));
            QCOMPARE(client->errorMessage(), failed.at(0).at(0).toString());
            // 64 MiB leaves generous room for socket buffers yet lies far below the 256 MiB on
            // offer, so a client that read on to the end would be caught.
            QVERIFY2(m_server.bodyBytesSent() < 64 * 1024 * 1024, qPrintable(QString::number(m_server.bodyBytesSent())));
        }
    }

    // Redirects are followed while each hop keeps to the rule of a first address and
    // never leads from HTTPS down to HTTP; a refused hop is never asked.
    void redirects_data()
    {
        // An empty refusal means the redirect is to be followed. Otherwise it is the complete
        // error text, with the same placeholders as the target.
        QTest::addColumn<bool>("fromTls");
        QTest::addColumn<QString>("target"); // {http} and {https} stand for the two servers
        QTest::addColumn<QString>("refusal");
        QTest::newRow("http to loopback http") << false << "{http}/moved/devices" << QString();
        QTest::newRow("http to https") << false << "{https}/moved/devices" << QString();
        QTest::newRow("https to https") << true << "{https}/moved/devices" << QString();
        // Linux connects 0.0.0.0 to this machine: a request would reach the plain server.
        QTest::newRow("http to http on another host")
            << false << "http://0.0.0.0:{port}/moved/devices?key=secret"
            << "Refused catalogue address http://0.0.0.0:{port}/moved/devices: the catalogue is only fetched over HTTPS.";
        // The loopback address would be accepted as a first address, but not after HTTPS: here the
        // step down is what gets refused.
        QTest::newRow("https to loopback http") << true << "{http}/moved/devices"
                                                << "Insecure redirect refused: {http}/moved/devices";
    }

    void redirects()
    {
        QFETCH(bool, fromTls);
        QFETCH(QString, target);
        QFETCH(QString, refusal);
        TestHttpServer tls;
        // Uses the authority the process trusts, so a failing HTTPS hop cannot be blamed on the
        // certificate.
        QVERIFY(tls.startTls(m_trusted));
        const auto fill = [&](QString text) {
            return text.replace(QStringLiteral("{https}"), tls.baseUrl().toString())
                .replace(QStringLiteral("{http}"), m_server.baseUrl().toString())
                .replace(QStringLiteral("{port}"), QString::number(m_server.port()));
        };
        TestHttpServer &start = fromTls ? tls : m_server;
        start.setResponse("/api/v1/devices", TestHttpResponse::redirect(302, fill(target).toUtf8()));
        // Both servers can answer the target, so a hop that should have been refused would succeed
        // visibly and not fail for some other reason.
        for (TestHttpServer *server : {&m_server, &tls})
            server->setResponse("/moved/devices", TestHttpResponse::json(R"({"devices":[{"id":"a"}]})"));

        auto client = clientFor(start);
        QSignalSpy devices(client.get(), &ApiClient::devicesReady);
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        if (!refusal.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: devices ")));
        client->fetchDevices();
        QTRY_COMPARE_WITH_TIMEOUT(devices.size() + failed.size(), 1, 10000);
        if (refusal.isEmpty()) {
            QCOMPARE(devices.size(), 1);
            return;
        }
        QCOMPARE(devices.size(), 0);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), fill(refusal));
        // The missing signal alone would not prove that the address was left alone, so the logs of
        // both servers are searched.
        for (const TestHttpRequest &request : m_server.requests() + tls.requests())
            QVERIFY2(request.path != "/moved/devices", "the refused address was asked");
    }

    // A server that accepts and then goes silent, before or during its answer, ends in
    // requestFailed rather than in a wait without end.
    void silentServerTimesOut_data()
    {
        QTest::addColumn<bool>("headersFirst");
        QTest::newRow("nothing at all") << false;
        QTest::newRow("stops mid-body") << true;
    }

    void silentServerTimesOut()
    {
        QFETCH(bool, headersFirst);
        auto response = TestHttpResponse::json(R"({"devices":[]})");
        if (headersFirst) {
            // Sends the headers and the first 5 bytes of the body, then nothing more, so the
            // time-out has to cover a transfer that has already begun.
            response.stalls = {{5, TestHttpResponse::never}};
        } else {
            response.delayBeforeHeaders = TestHttpResponse::never;
        }
        m_server.setResponse("/api/v1/devices", response);

        auto client = clientFor(m_server);
        // Replaces the 5 seconds set by clientFor, so that the test is quick.
        client->setTransferTimeout(300ms);
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        QSignalSpy devices(client.get(), &ApiClient::devicesReady);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: devices Network error: ")));
        client->fetchDevices();
        QVERIFY(failed.wait(10000));
        // The limit is 300 ms but the text says 1: the message counts whole seconds and must not
        // show a part of a second as 0.
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Network error: No data received for 1 seconds"));
        QVERIFY(!client->loading());
        QCOMPARE(devices.size(), 0);
    }

    // All these bodies are valid JSON. Where the devices array is missing or has another type, the
    // client is expected to report an empty list and no error, unlike the unreadable bodies in
    // failures.
    void listAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("count");
        QTest::newRow("two models") << QByteArray(R"({"devices":[{"id":"a"},{"id":"b"}]})") << 2;
        QTest::newRow("top level is an array") << QByteArray(R"([{"id":"a"}])") << 0;
        QTest::newRow("key missing") << QByteArray(R"({"models":[{"id":"a"}]})") << 0;
        QTest::newRow("key holds an object") << QByteArray(R"({"devices":{"id":"a"}})") << 0;
    }

    void listAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, count);
        m_server.setResponse("/api/v1/devices", TestHttpResponse::json(body));
        auto client = clientFor(m_server);
        QSignalSpy devices(client.get(), &ApiClient::devicesReady);
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        client->fetchDevices();
        // wait() looks only for emissions after it is called. That is enough here, since the
        // answer needs the event loop, which does not run between the call and this line.
        QVERIFY(devices.wait(10000));
        QCOMPARE(devices.at(0).at(0).toJsonArray().size(), count);
        QCOMPARE(failed.size(), 0);
        QVERIFY(client->errorMessage().isEmpty());
    }

    // A value that is missing or of the wrong type becomes empty text or 0 without failing the
    // request, so receivers of the signal must expect both.
    void signedImageValues_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("url");
        QTest::addColumn<qint64>("downloadSize");
        QTest::addColumn<qint64>("extractSize");
        QTest::addColumn<QString>("sha256");

        // The extracted size of 8000000000 does not fit in 32 bits, so a narrower type anywhere on
        // the way would change it. The unknown key must do no harm.
        QTest::newRow("all present")
            << QByteArray(R"({"signed_url":"https://cdn.example.net/x.img.xz?sig=1","download_size":123456,)"
                          R"("extract_size":8000000000,"image_sha256":"ab12","ignored":true})")
            << "https://cdn.example.net/x.img.xz?sig=1" << qint64(123456) << qint64(8000000000) << "ab12";
        QTest::newRow("nothing present") << QByteArray("{}") << QString() << qint64(0) << qint64(0) << QString();
        QTest::newRow("top level is an array") << QByteArray(R"([{"signed_url":"u"}])") << QString() << qint64(0) << qint64(0)
                                               << QString();
        QTest::newRow("size as digits in a string") << QByteArray(R"({"download_size":"123","extract_size":"9"})")
                                                    << QString() << qint64(0) << qint64(0) << QString();
        // A fraction makes the size unusable as a whole: 12.5 gives 0, not 12.
        QTest::newRow("size with a fraction") << QByteArray(R"({"download_size":12.5,"extract_size":0.1})") << QString()
                                              << qint64(0) << qint64(0) << QString();
        // The value counts and not its spelling, so 1e3 is 1000 and 2.0 is 2.
        QTest::newRow("whole size in exponent form") << QByteArray(R"({"download_size":1e3,"extract_size":2.0})") << QString()
                                                     << qint64(1000) << qint64(2) << QString();
        // This is 2^63 - 1, which a double cannot hold: it would round up to 2^63. The row passes
        // only if the number stays an integer all the way.
        QTest::newRow("largest 64-bit size") << QByteArray(R"({"download_size":9223372036854775807})") << QString()
                                             << std::numeric_limits<qint64>::max() << qint64(0) << QString();
        // Both numbers exceed the largest signed 64-bit value, about 9.22e18, and must become 0,
        // not a wrapped or clamped size.
        QTest::newRow("size beyond 64 bits") << QByteArray(R"({"download_size":1e19,"extract_size":18446744073709551616})")
                                             << QString() << qint64(0) << qint64(0) << QString();
        // A negative size is passed on unchanged, so code that uses the signal cannot assume a
        // size of 0 or more.
        QTest::newRow("negative size") << QByteArray(R"({"download_size":-5})") << QString() << qint64(-5) << qint64(0)
                                       << QString();
        QTest::newRow("wrong types") << QByteArray(R"({"signed_url":7,"download_size":true,"image_sha256":["ab"]})")
                                     << QString() << qint64(0) << qint64(0) << QString();
    }

    // The signal carries the id, the address, the two sizes and the checksum, in that order. The
    // id must come from the request, as no body here contains it.
    void signedImageValues()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, url);
        QFETCH(qint64, downloadSize);
        QFETCH(qint64, extractSize);
        QFETCH(QString, sha256);
        m_server.setResponse("/api/v1/images/img-1/signed-url", TestHttpResponse::json(body));

        auto client = clientFor(m_server);
        QSignalSpy ready(client.get(), &ApiClient::signedImageUrlReady);
        client->fetchSignedImageUrl(QStringLiteral("img-1"));
        QVERIFY(ready.wait(10000));
        const QList<QVariant> arguments = ready.at(0);
        QCOMPARE(arguments.at(0).toString(), QStringLiteral("img-1"));
        QCOMPARE(arguments.at(1).toString(), url);
        QCOMPARE(arguments.at(2).value<qint64>(), downloadSize);
        QCOMPARE(arguments.at(3).value<qint64>(), extractSize);
        QCOMPARE(arguments.at(4).toString(), sha256);
    }

    // The firmware signal has no extracted size, so its checksum is the fourth argument and not
    // the fifth as for images.
    void signedFirmwareValues()
    {
        // The answer is registered under the encoded path while the signal must return the plain
        // id fw/1. The body also holds an image checksum as a decoy, so reading the wrong key
        // fails.
        m_server.setResponse("/api/v1/firmware/fw%2F1/signed-url",
                             TestHttpResponse::json(R"({"signed_url":"https://cdn.example.net/f.bin","download_size":4096,)"
                                                    R"("firmware_sha256":"cd34","image_sha256":"wrong"})"));
        auto client = clientFor(m_server);
        QSignalSpy ready(client.get(), &ApiClient::signedFirmwareUrlReady);
        client->fetchSignedFirmwareUrl(QStringLiteral("fw/1"));
        QVERIFY(ready.wait(10000));
        QCOMPARE(ready.at(0).at(0).toString(), QStringLiteral("fw/1"));
        QCOMPARE(ready.at(0).at(1).toString(), QStringLiteral("https://cdn.example.net/f.bin"));
        QCOMPARE(ready.at(0).at(2).value<qint64>(), qint64(4096));
        QCOMPARE(ready.at(0).at(3).toString(), QStringLiteral("cd34"));
    }

    // The rows are written against a running version of 1.2.0. A null skipped value means that
    // nothing is skipped.
    void versionAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("skipped");
        QTest::addColumn<bool>("update");

        QTest::newRow("newer") << QByteArray(R"({"latest_version":"1.3.0","release_notes":"n"})") << QString() << true;
        QTest::newRow("same") << QByteArray(R"({"latest_version":"1.2.0"})") << QString() << false;
        QTest::newRow("older") << QByteArray(R"({"latest_version":"1.1.9"})") << QString() << false;
        QTest::newRow("newer but skipped") << QByteArray(R"({"latest_version":"1.3.0"})") << "1.3.0" << false;
        // force_update does not override the user's choice: a skipped version raises no
        // updateAvailable even when the server forces it.
        QTest::newRow("skipped, forced") << QByteArray(R"({"latest_version":"1.3.0","force_update":true})") << "1.3.0" << false;
        QTest::newRow("another version skipped") << QByteArray(R"({"latest_version":"1.3.0"})") << "1.2.9" << true;
        QTest::newRow("no latest version") << QByteArray(R"({"force_update":true})") << QString() << false;
        // A number is not taken as a version text. Read as "2" it would have counted as newer than
        // 1.2.0.
        QTest::newRow("latest version a number") << QByteArray(R"({"latest_version":2})") << QString() << false;
    }

    // versionReady must come with the server's whole object in every row, whereas updateAvailable
    // is added only if the version is newer and not skipped.
    void versionAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, skipped);
        QFETCH(bool, update);
        m_server.setResponse("/api/v1/version", TestHttpResponse::json(body));

        auto client = clientFor(m_server);
        if (!skipped.isNull())
            client->skipVersion(skipped);
        QSignalSpy version(client.get(), &ApiClient::versionReady);
        QSignalSpy available(client.get(), &ApiClient::updateAvailable);
        client->checkVersion();
        QVERIFY(version.wait(10000));
        const QJsonObject expected = QJsonDocument::fromJson(body).object();
        QCOMPARE(version.at(0).at(0).toJsonObject(), expected);
        // Read as soon as versionReady has been seen, so updateAvailable has to be emitted in the
        // same pass of the event loop and not postponed.
        QCOMPARE(available.size(), update ? 1 : 0);
        if (update)
            QCOMPARE(available.at(0).at(0).toJsonObject(), expected);
    }

    // Versions are compared part by part between the dots. A part that is missing, or is not
    // entirely a number, counts as 0.
    void versionComparison_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");

        // Compared as text, "10" would sort before "9" and this update would be missed.
        QTest::newRow("parts are numbers") << "1.10.0" << "1.9.0" << true;
        QTest::newRow("missing part is 0") << "1.2" << "1.2.0" << false;
        QTest::newRow("extra part") << "1.2.0.1" << "1.2.0" << true;
        QTest::newRow("equal") << "1.2.0" << "1.2.0" << false;
        QTest::newRow("older") << "1.1.9" << "1.2.0" << false;
        QTest::newRow("first part decides") << "2.0.0-beta" << "1.2.0" << true;
        QTest::newRow("beta of a newer minor") << "1.3.0-beta" << "1.2.0" << true;
        // The last part, "1-beta", is not a number and becomes 0, which leaves 1.2.0 against
        // 1.2.0. In the row above, the middle part has already decided before the suffix matters.
        QTest::newRow("digit then letters counts as 0") << "1.2.1-beta" << "1.2.0" << false;
        // "v1" counts as 0, so this reads as 0.3.0 and is older than 1.2.0.
        QTest::newRow("leading v") << "v1.3.0" << "1.2.0" << false;
        QTest::newRow("empty latest") << "" << "1.2.0" << false;
        QTest::newRow("empty against empty") << "" << "" << false;
        // Reads as 1, 0, 3 against 1, 0, 2: the empty part keeps its place and is not dropped.
        QTest::newRow("empty part between dots") << "1..3" << "1.0.2" << true;
        // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. It becomes 0, and
        // 1.0 is older than 1.1.
        QTest::newRow("part beyond 32 bits is 0") << "1.4294967296" << "1.1" << false;
        QTest::newRow("current longer") << "1.2.0" << "1.2.0.0.1" << false;
    }

    void versionComparison()
    {
        QFETCH(QString, latest);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        ApiClient client;
        QCOMPARE(client.isUpdateAvailable(latest, current), newer);
    }

    // Skipping is an exact match with one stored text, without the numeric comparison used for
    // updates.
    void skippedVersion()
    {
        ApiClient client;
        // With nothing stored, an empty version counts as skipped. Once a version is stored it no
        // longer does, as checked further down.
        QVERIFY(client.isVersionSkipped(QString()));
        QVERIFY(!client.isVersionSkipped(QStringLiteral("1.3.0")));
        client.skipVersion(QStringLiteral("1.3.0"));
        QVERIFY(client.isVersionSkipped(QStringLiteral("1.3.0")));
        // isUpdateAvailable would treat 1.3 and 1.3.0 as equal, but a skip applies only to the
        // very text that was stored.
        QVERIFY(!client.isVersionSkipped(QStringLiteral("1.3")));
        QVERIFY(!client.isVersionSkipped(QString()));
        // A second skip replaces the first, so 1.3.0 is offered again afterwards.
        client.skipVersion(QStringLiteral("1.4.0-RC"));
        QVERIFY(!client.isVersionSkipped(QStringLiteral("1.3.0")));
        QVERIFY(!client.isVersionSkipped(QStringLiteral("1.4.0-rc")));
        // Fixes the key and the spelling on disk. Under another key, choices that users have
        // already saved would be lost.
        QCOMPARE(QSettings().value(QStringLiteral("update/skippedVersion")).toString(), QStringLiteral("1.4.0-RC"));
    }

    // An untrusted certificate fails like any network error; the test authority, once
    // trusted, is accepted. Nothing in the client waves a certificate through.
    void tlsTrust_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("test authority") << true;
        QTest::newRow("unknown authority") << false;
    }

    void tlsTrust()
    {
        QFETCH(bool, trusted);
        // A second authority that is never added to the process's trust, so its certificates must
        // be rejected.
        TestCertificateAuthority stranger(QStringLiteral("Somebody Else's CA"));
        QVERIFY2(stranger.isValid(), qPrintable(stranger.errorString()));
        TestHttpServer server;
        QVERIFY(trusted ? server.startTls(m_trusted) : server.startTls(stranger));
        server.setResponse("/api/v1/devices", TestHttpResponse::json(R"({"devices":[{"id":"a"}]})"));

        auto client = clientFor(server);
        // Makes sure that the client really took the TLS address. Had the override been refused,
        // the client would be using the built-in origin and the test would prove nothing.
        QVERIFY(client->baseUrl().startsWith(QStringLiteral("https://127.0.0.1:")));
        QSignalSpy devices(client.get(), &ApiClient::devicesReady);
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        if (!trusted)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed: devices Network error: ")));
        client->fetchDevices();
        QTRY_COMPARE_WITH_TIMEOUT(devices.size() + failed.size(), 1, 10000);
        QCOMPARE(devices.size(), trusted ? 1 : 0);
        if (!trusted)
            QVERIFY(failed.at(0).at(0).toString().startsWith(QStringLiteral("Network error: ")));
    }

    // The region comes from the system locale's territory; run in a child process so
    // that each row has its own system locale.
    void regionFollowsSystemLocale_data()
    {
        // The territory decides and not the language: Tibetan in China gives cn, while Chinese in
        // Singapore, Hong Kong, Macao or Taiwan gives global.
        QTest::addColumn<QByteArray>("locale");
        QTest::addColumn<QByteArray>("region");
        QTest::newRow("China") << QByteArray("zh_CN.UTF-8") << QByteArray("cn");
        QTest::newRow("Tibetan in China") << QByteArray("bo_CN.UTF-8") << QByteArray("cn");
        QTest::newRow("Hong Kong") << QByteArray("zh_HK.UTF-8") << QByteArray("global");
        QTest::newRow("Macao") << QByteArray("zh_MO.UTF-8") << QByteArray("global");
        QTest::newRow("Taiwan") << QByteArray("zh_TW.UTF-8") << QByteArray("global");
        QTest::newRow("Singapore Chinese") << QByteArray("zh_SG.UTF-8") << QByteArray("global");
        QTest::newRow("United States") << QByteArray("en_US.UTF-8") << QByteArray("global");
    }

    void regionFollowsSystemLocale()
    {
        QFETCH(QByteArray, locale);
        QFETCH(QByteArray, region);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LC_ALL takes precedence over LANG and the other LC_ variables, so the locale of the
        // machine running the tests cannot show through.
        environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(locale));
        environment.insert(QStringLiteral("LANG"), QString::fromLatin1(locale));
        // This variable also switches regionInRequests on. The name must match the one read there,
        // since a skipped child exits with 0 and would look like a success.
        environment.insert(QStringLiteral("TAVIX_EXPECTED_REGION"), QString::fromLatin1(region));
        child.setProcessEnvironment(environment);
        // Joins both output streams, so that readAll below shows the child's complete report when
        // it fails.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Starts this same test program with one function name, which makes Qt Test run that test
        // alone, together with initTestCase and init.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("regionInRequests")});
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitCode() == 0, child.readAll().constData());
    }

    // The child side of regionFollowsSystemLocale.
    void regionInRequests()
    {
        // The variable is absent in a normal run of the whole program, and the test then skips
        // itself.
        const QByteArray region = qgetenv("TAVIX_EXPECTED_REGION");
        if (region.isEmpty())
            QSKIP("run by regionFollowsSystemLocale in a process of its own");
        auto client = clientFor(m_server);
        QCOMPARE(client->regionCode().toLatin1(), region);
        QSignalSpy failed(client.get(), &ApiClient::requestFailed);
        // Each ignoreMessage accounts for a single warning, so it takes three of them for the
        // three requests below.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^API request failed")));
        client->fetchSignedImageUrl(QStringLiteral("i"));
        client->fetchSignedFirmwareUrl(QStringLiteral("f"));
        client->checkVersion();
        QTRY_COMPARE(failed.size(), 3); // 404s: only the requests matter here
        // A set, because the answers may come in any order and the two signed-url requests share
        // one query: three requests leave two entries.
        QSet<QByteArray> queries;
        for (const TestHttpRequest &request : m_server.requests())
            queries.insert(request.query);
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the comma inside the braces.
        QCOMPARE(queries, (QSet<QByteArray>{"region=" + region, "platform=linux&region=" + region}));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "tst_apiclient.moc"
