// The download's system proxy, in a process of its own: once a download has found
// one, every later download of the process uses it.
#include "byte_pattern.h"
#include "downloadtestworker.h"
#include "testhttpserver.h"

#include <QFile>
#include <QTest>

using namespace tavix::testing;

class TestDownloadProxy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_dir;
    // Plays the proxy: it receives the requests with their absolute URLs.
    TestHttpServer m_proxy;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareWorkerEnvironment(m_home));
        QVERIFY(m_dir.isValid());
        QVERIFY(m_proxy.start());
    }

    void usesTheSystemProxyAndRemembersIt()
    {
        const QByteArray image = patternBytes(300000, 23);
        const QByteArray imageUrl = "http://images.invalid/robot.img";
        TestHttpResponse response;
        response.body = image;
        m_proxy.setResponse(imageUrl, response);

        const QByteArray proxy = "http://tavix:proxysecret@127.0.0.1:" + QByteArray::number(m_proxy.port());
        qputenv("http_proxy", proxy);
        LogCapture log;

        const auto download = [&](const QString &name) {
            const QString target = m_dir.filePath(name);
            QFile file(target);
            if (!file.open(QIODevice::WriteOnly) || !file.resize(4 * 1024 * 1024))
                return false;
            file.close();
            DownloadTestWorker worker(imageUrl, target, image);
            WorkerRecord record(worker);
            worker.start();
            if (!worker.wait(60000) || record.successes() != 1 || !record.errors().isEmpty())
                return false;
            file.open(QIODevice::ReadOnly);
            return file.read(image.size()) == image;
        };

        QVERIFY(download(QStringLiteral("first.img")));
        // The second download does not ask the system again.
        qunsetenv("http_proxy");
        QVERIFY(download(QStringLiteral("second.img")));

        const QList<TestHttpRequest> requests = m_proxy.requests();
        QCOMPARE(requests.size(), 2);
        for (const TestHttpRequest &request : requests) {
            QCOMPARE(request.target, imageUrl);
            QCOMPARE(request.header("Proxy-Authorization"), "Basic " + QByteArray("tavix:proxysecret").toBase64());
        }

        const QStringList lines = log.lines();
        const QStringList proxyLines = lines.filter(QStringLiteral("Using proxy server:"));
        QCOMPARE(proxyLines.size(), 1);
        QVERIFY2(proxyLines.constFirst().contains(QStringLiteral("http://127.0.0.1:%1").arg(m_proxy.port())),
                 qPrintable(proxyLines.constFirst()));
        for (const QString &line : lines)
            QVERIFY2(!line.contains(QLatin1String("proxysecret")), qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(TestDownloadProxy)
#include "test_downloadproxy.moc"
