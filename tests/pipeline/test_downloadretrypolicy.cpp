// The retry rules of the download loop over sequences of failed attempts, including
// the HTTP/2 and TLS failures that the loopback test server cannot produce.
#include "downloadretrypolicy.h"

#include <QTest>

#include <curl/curl.h>

namespace {

// One failed attempt: libcurl's code, whether any byte arrived during it, and the
// wall-clock second it failed at.
struct Failure {
    int code;
    bool progressed;
    time_t at;
};

// What the loop does about it: "stop", or "retry" with the sleep, the HTTP/2
// failure count when counted, and the switch to HTTP/1.1.
QString describe(const DownloadRetryPolicy::Retry &retry)
{
    QString text = QStringLiteral("retry sleep=%1").arg(retry.sleepMs);
    if (retry.http2Failure)
        text += QStringLiteral(" h2=%1").arg(retry.http2Failures);
    if (retry.fallBackToHttp11 || retry.sslConnectRetry)
        text += QStringLiteral(" http/1.1");
    return text;
}

} // namespace

Q_DECLARE_METATYPE(QList<Failure>)

class TestDownloadRetryPolicy : public QObject
{
    Q_OBJECT

private slots:
    void decidesEachFailure_data()
    {
        QTest::addColumn<QList<Failure>>("failures");
        QTest::addColumn<QStringList>("decisions");

        QTest::newRow("dropped connection, always")
            << QList<Failure>{{CURLE_PARTIAL_FILE, false, 100}, {CURLE_PARTIAL_FILE, false, 200},
                              {CURLE_PARTIAL_FILE, false, 300}}
            << QStringList{"retry sleep=0", "retry sleep=0", "retry sleep=0"};
        QTest::newRow("time-out without progress")
            << QList<Failure>{{CURLE_OPERATION_TIMEDOUT, false, 100}} << QStringList{"retry sleep=0"};
        QTest::newRow("HTTP/2 stream error before any byte")
            << QList<Failure>{{CURLE_HTTP2_STREAM, false, 100}} << QStringList{"stop"};
        QTest::newRow("receive error: while bytes arrive, then without")
            << QList<Failure>{{CURLE_RECV_ERROR, true, 100}, {CURLE_RECV_ERROR, false, 200}}
            << QStringList{"retry sleep=0", "stop"};
        QTest::newRow("third HTTP/2 failure falls back to HTTP/1.1")
            << QList<Failure>{{CURLE_HTTP2, true, 100},
                              {CURLE_HTTP2_STREAM, true, 200},
                              {CURLE_HTTP2, true, 300},
                              {CURLE_HTTP2_STREAM, true, 400}}
            << QStringList{"retry sleep=0 h2=1", "retry sleep=0 h2=2", "retry sleep=0 h2=3 http/1.1",
                           "retry sleep=0 h2=4 http/1.1"};
        QTest::newRow("other failures do not count as HTTP/2")
            << QList<Failure>{{CURLE_PARTIAL_FILE, false, 100}, {CURLE_HTTP2, true, 200}}
            << QStringList{"retry sleep=0", "retry sleep=0 h2=1"};
        QTest::newRow("SSL connect error once")
            << QList<Failure>{{CURLE_SSL_CONNECT_ERROR, false, 100}, {CURLE_SSL_CONNECT_ERROR, false, 200}}
            << QStringList{"retry sleep=0 http/1.1", "stop"};
        QTest::newRow("quick failures wait, spaced ones do not")
            << QList<Failure>{{CURLE_PARTIAL_FILE, false, 1000},
                              {CURLE_PARTIAL_FILE, false, 1003},
                              {CURLE_PARTIAL_FILE, false, 1007},
                              {CURLE_PARTIAL_FILE, false, 1012},
                              {CURLE_PARTIAL_FILE, false, 1022}}
            << QStringList{"retry sleep=0", "retry sleep=5000", "retry sleep=5000", "retry sleep=0",
                           "retry sleep=0"};
        QTest::newRow("could not connect") << QList<Failure>{{CURLE_COULDNT_CONNECT, false, 100}}
                                           << QStringList{"stop"};
        QTest::newRow("HTTP error status") << QList<Failure>{{CURLE_HTTP_RETURNED_ERROR, false, 100}}
                                           << QStringList{"stop"};
        QTest::newRow("sink refused data") << QList<Failure>{{CURLE_WRITE_ERROR, true, 100}} << QStringList{"stop"};
        QTest::newRow("cancel") << QList<Failure>{{CURLE_ABORTED_BY_CALLBACK, true, 100}} << QStringList{"stop"};
        QTest::newRow("server refused the range") << QList<Failure>{{CURLE_RANGE_ERROR, false, 100}}
                                                  << QStringList{"stop"};
    }

    // Runs the failures as the loop does: it stops at the first "stop", and each
    // retry records its failure time for the next one.
    void decidesEachFailure()
    {
        QFETCH(QList<Failure>, failures);
        QFETCH(QStringList, decisions);

        DownloadRetryPolicy policy;
        time_t lastFailureTime = 0;
        QStringList made;
        for (const Failure &failure : failures) {
            if (!policy.shouldRetry(failure.code, failure.progressed)) {
                made << QStringLiteral("stop");
                break;
            }
            made << describe(policy.planRetry(failure.code, failure.at, lastFailureTime));
            lastFailureTime = failure.at;
        }
        QCOMPARE(made, decisions);
    }
};

QTEST_GUILESS_MAIN(TestDownloadRetryPolicy)
#include "test_downloadretrypolicy.moc"
