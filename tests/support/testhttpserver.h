#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace tavix::testing {

class TestCertificateAuthority;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One request as the server received it. Path and query are kept exactly as sent
// (still percent-encoded), so tests can check what went over the wire.
struct TestHttpRequest {
    QByteArray method;
    QByteArray target;
    QByteArray path;
    QByteArray query;
    HeaderList headers;
    QByteArray body;

    // The first header of that name (case-insensitive), or an empty array.
    QByteArray header(QByteArrayView name) const;
};

// A scripted answer. Everything beyond status, headers and body is a way for a test
// to make the transfer misbehave on purpose.
struct TestHttpResponse {
    enum class Framing {
        ContentLength, // Content-Length header, then the body
        Chunked, // Transfer-Encoding: chunked
        CloseDelimited, // no length at all: the end of the body is the end of the connection
    };

    static constexpr std::chrono::milliseconds never{-1};

    int status = 200;
    QByteArray reason; // empty: the usual phrase for the status
    HeaderList headers;
    QByteArray body;
    QString bodyFile; // when set, the body is streamed from this file instead of `body`
    // After the body, `fillBytes` more bytes of `fillByte` (counted in the length, the
    // ranges and the drops as body bytes): a body of any size, or one without end.
    qint64 fillBytes = 0;
    char fillByte = 0;
    Framing framing = Framing::ContentLength;
    int chunkSize = 16 * 1024;
    // Answer "Range: bytes=N-", "bytes=N-M" and "bytes=-S" with 206 and Content-Range
    // (416 when unsatisfiable). When false, ranges are ignored and the whole body is sent with 200.
    bool honourRanges = true;
    // A Range that comes with an If-Range naming another ETag or Last-Modified than this
    // answer's headers is ignored, as the protocol wants. When false, If-Range is not looked at.
    bool honourIfRange = true;
    // Close the connection once this many body bytes have been sent (-1: never).
    qint64 dropAfterBytes = -1;
    // Stop sending for `duration` once `afterBytes` body bytes have been sent; with
    // `never` sending does not resume. Several stalls run in the order of their offsets.
    struct Stall {
        qint64 afterBytes = 0;
        std::chrono::milliseconds duration{0};
    };
    QList<Stall> stalls;
    // Wait before the status line (`never`: never answer). Lets answers arrive out of order.
    std::chrono::milliseconds delayBeforeHeaders{0};
    // Once `afterBytes` body bytes have been sent, send no more than `bytesPerSecond`
    // (in tenths of it, every 100 ms). A negative `afterBytes` sends at full speed.
    struct Trickle {
        qint64 afterBytes = -1;
        qint64 bytesPerSecond = 0;
    };
    Trickle trickle;

    static TestHttpResponse json(const QByteArray &body, int status = 200);
    static TestHttpResponse text(int status, const QByteArray &body);
    static TestHttpResponse redirect(int status, const QByteArray &location);
};

class TestHttpServerWorker;

// An HTTP(S) server on 127.0.0.1 that runs on a thread of its own inside the test
// process, so that both event-loop code and blocking code can talk to it. Answers come
// from routes keyed by the raw request path, then from the handler, else 404.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<std::optional<TestHttpResponse>(const TestHttpRequest &)>;

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1 (port 0 picks a free one). False when listening fails.
    bool start(quint16 port = 0);
    // As start(), over TLS with the authority's leaf certificate for 127.0.0.1 and localhost.
    bool startTls(const TestCertificateAuthority &authority, quint16 port = 0);
    bool startTls(const QSslConfiguration &configuration, quint16 port = 0);
    void stop();

    bool isTls() const;
    quint16 port() const;
    // "http://127.0.0.1:port" or "https://127.0.0.1:port".
    QUrl baseUrl() const;
    // The base URL followed by the given path (and query), taken as already encoded.
    QUrl url(const QByteArray &pathAndQuery) const;

    void setResponse(const QByteArray &path, const TestHttpResponse &response);
    void removeResponse(const QByteArray &path);
    // Asked, on the server thread, for paths without a route of their own.
    void setHandler(Handler handler);
    void clearResponses();

    QList<TestHttpRequest> requests() const;
    // Also sets bodyBytesSent() back to 0.
    void clearRequests();
    // Body bytes handed to the sockets of every answer since the last clearRequests(): an
    // upper bound of what the clients read (the kernel's socket buffers hold the rest).
    qint64 bodyBytesSent() const;

    // For the worker thread.
    TestHttpResponse responseFor(const TestHttpRequest &request) const;
    void logRequest(const TestHttpRequest &request);
    void countBodyBytes(qint64 bytes);

private:
    bool startListening(const std::optional<QSslConfiguration> &tls, quint16 port);

    mutable QMutex m_mutex;
    QHash<QByteArray, TestHttpResponse> m_routes;
    Handler m_handler;
    QList<TestHttpRequest> m_requests;
    std::atomic<qint64> m_bodyBytesSent{0};

    QThread m_thread;
    TestHttpServerWorker *m_worker = nullptr;
    quint16 m_port = 0;
    bool m_tls = false;
};

} // namespace tavix::testing
