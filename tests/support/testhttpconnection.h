#pragma once

#include "testhttpserver.h"

#include <QFile>
#include <QObject>

#include <memory>

class QTcpSocket;

namespace tavix::testing {

// What a Range header asks of a body of a known size.
struct ByteRange {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    qint64 first = 0;
    qint64 last = -1;
};

// "bytes=N-", "bytes=N-M" and "bytes=-S"; anything else (several ranges, other units,
// bad syntax) is ignored as the protocol allows, and the whole body is sent.
ByteRange parseRangeHeader(const QByteArray &value, qint64 size);

// One accepted connection on the server thread: reads one request, logs it, sends the
// scripted answer (with its delays, stalls and drops) and closes.
class TestHttpConnection : public QObject
{
    Q_OBJECT
public:
    TestHttpConnection(QTcpSocket *socket, TestHttpServer *server, QObject *parent);

private:
    void readRequest();
    void answer(const TestHttpRequest &request);
    void sendHead();
    void pump();
    void finish();
    QByteArray bodyPiece(qint64 position, qint64 size);
    bool ifRangeHolds(const TestHttpRequest &request, const HeaderList &headers) const;
    bool isTrickling() const;
    void waitForTrickleBudget();

    QTcpSocket *m_socket;
    TestHttpServer *m_server;
    QByteArray m_buffer;
    bool m_requestRead = false;

    TestHttpResponse m_response;
    QByteArray m_head;
    std::unique_ptr<QFile> m_file;
    qint64 m_offset = 0; // first body byte to send (a range's start)
    qint64 m_length = 0; // body bytes to send
    qint64 m_sent = 0;
    qint64 m_stored = 0; // body bytes from `body` or the file, before the fill
    qint64 m_trickleBudget = 0; // bytes that may still go before the next 100 ms tick
    bool m_trickleTimerRunning = false;
    bool m_headSent = false;
    QList<TestHttpResponse::Stall> m_stalls; // still ahead, by offset
    bool m_stalled = false;
    bool m_finished = false;
};

} // namespace tavix::testing
