/*
 * Runs the listening socket and its connections on a thread of their own, while the test scripts
 * answers and reads the log from its own thread. startListening creates the worker, moves it to
 * m_thread and calls into it with blocking queued calls; stop undoes this in reverse. The worker
 * wraps each accepted descriptor in a plain or TLS socket and hands it to a TestHttpConnection.
 * Routes, handler and request log are shared between the threads under m_mutex, and the byte count
 * is atomic.
 */
#include "testhttpserver.h"

#include "testcertificateauthority.h"
#include "testhttpconnection.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QSslSocket>
#include <QTcpServer>

namespace tavix::testing {

QByteArray TestHttpRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    // A missing header and one sent with an empty value look the same to the caller.
    return {};
}

TestHttpResponse TestHttpResponse::json(const QByteArray &body, int status)
{
    TestHttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body;
    return response;
}

TestHttpResponse TestHttpResponse::text(int status, const QByteArray &body)
{
    TestHttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = body;
    return response;
}

TestHttpResponse TestHttpResponse::redirect(int status, const QByteArray &location)
{
    TestHttpResponse response;
    response.status = status;
    response.headers = {{"Location", location}};
    return response;
}

// The listening socket; lives on the server thread with every connection it accepted.
class TestHttpServerWorker : public QTcpServer
{
public:
    TestHttpServerWorker(TestHttpServer *server, std::optional<QSslConfiguration> tls)
        : m_server(server)
        , m_tls(std::move(tls))
    {
    }

    // Must run on the server thread, where the connections live. Closing comes first, so that no
    // new connection is accepted while the old ones are deleted.
    void shutDown()
    {
        close();
        qDeleteAll(findChildren<TestHttpConnection *>(Qt::FindDirectChildrenOnly));
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = nullptr;
        if (m_tls) {
            auto *ssl = new QSslSocket;
            ssl->setSslConfiguration(*m_tls);
            if (!ssl->setSocketDescriptor(descriptor)) {
                delete ssl;
                return;
            }
            // Only starts the handshake and returns at once, so the connection receives the socket
            // before encryption is established.
            ssl->startServerEncryption();
            socket = ssl;
        } else {
            socket = new QTcpSocket;
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                return;
            }
        }
        // The worker is passed as parent, which is how shutDown finds the connections that are
        // still open.
        new TestHttpConnection(socket, m_server, this);
    }

private:
    TestHttpServer *m_server;
    std::optional<QSslConfiguration> m_tls;
};

TestHttpServer::TestHttpServer(QObject *parent)
    : QObject(parent)
{
    m_thread.setObjectName(QStringLiteral("TestHttpServer"));
}

TestHttpServer::~TestHttpServer()
{
    stop();
}

bool TestHttpServer::start(quint16 port)
{
    return startListening(std::nullopt, port);
}

bool TestHttpServer::startTls(const TestCertificateAuthority &authority, quint16 port)
{
    if (!authority.isValid())
        return false;
    return startListening(authority.serverConfiguration(), port);
}

bool TestHttpServer::startTls(const QSslConfiguration &configuration, quint16 port)
{
    return startListening(configuration, port);
}

// Replaces a server that is already running; routes, handler and log are kept. Like stop, it must
// not be called from a handler: a blocking queued call from the server thread to itself would
// deadlock.
bool TestHttpServer::startListening(const std::optional<QSslConfiguration> &tls, quint16 port)
{
    stop();
    m_worker = new TestHttpServerWorker(this, tls);
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    bool listening = false;
    QMetaObject::invokeMethod(
        m_worker, [this, port] { return m_worker->listen(QHostAddress::LocalHost, port); },
        Qt::BlockingQueuedConnection, &listening);
    if (!listening) {
        stop();
        return false;
    }
    // Read back from the socket, because a requested port of 0 has become a real one by now.
    m_port = m_worker->serverPort();
    m_tls = tls.has_value();
    return true;
}

void TestHttpServer::stop()
{
    if (!m_worker)
        return;
    QMetaObject::invokeMethod(m_worker, [this] { m_worker->shutDown(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    // The worker may be deleted from this thread only because wait() has returned and its own
    // thread no longer runs.
    delete m_worker;
    m_worker = nullptr;
    m_port = 0;
}

bool TestHttpServer::isTls() const
{
    return m_tls;
}

quint16 TestHttpServer::port() const
{
    return m_port;
}

QUrl TestHttpServer::baseUrl() const
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    return url;
}

// Joined as encoded bytes, so "%2F" stays as it is. The base has no trailing slash, so the
// argument has to begin with one.
QUrl TestHttpServer::url(const QByteArray &pathAndQuery) const
{
    return QUrl::fromEncoded(baseUrl().toEncoded() + pathAndQuery);
}

void TestHttpServer::setResponse(const QByteArray &path, const TestHttpResponse &response)
{
    QMutexLocker lock(&m_mutex);
    m_routes.insert(path, response);
}

void TestHttpServer::removeResponse(const QByteArray &path)
{
    QMutexLocker lock(&m_mutex);
    m_routes.remove(path);
}

void TestHttpServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(handler);
}

void TestHttpServer::clearResponses()
{
    QMutexLocker lock(&m_mutex);
    m_routes.clear();
    m_handler = nullptr;
}

QList<TestHttpRequest> TestHttpServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void TestHttpServer::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
    m_bodyBytesSent = 0;
}

qint64 TestHttpServer::bodyBytesSent() const
{
    return m_bodyBytesSent.load();
}

void TestHttpServer::countBodyBytes(qint64 bytes)
{
    m_bodyBytesSent.fetch_add(bytes);
}

// A route wins over the handler. The route's answer is copied out while the lock is still held, so
// a later setResponse cannot change an answer already being sent.
TestHttpResponse TestHttpServer::responseFor(const TestHttpRequest &request) const
{
    Handler handler;
    {
        QMutexLocker lock(&m_mutex);
        const auto route = m_routes.constFind(request.path);
        if (route != m_routes.constEnd())
            return *route;
        handler = m_handler;
    }
    // Called without the lock, so a handler may use the server's own methods.
    if (handler) {
        if (auto response = handler(request))
            return *response;
    }
    return TestHttpResponse::text(404, "not found\n");
}

void TestHttpServer::logRequest(const TestHttpRequest &request)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
}

} // namespace tavix::testing
