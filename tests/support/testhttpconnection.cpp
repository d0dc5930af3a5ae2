/*
 * Serves one HTTP request on one socket and then closes, misbehaving on demand: late headers,
 * stalls, slow trickles, early drops. readRequest() collects bytes until the request is complete,
 * answer() asks the server for a response and fixes the status, the head and the window of the
 * body to send, and sendHead() starts pump(). From then on pump() is driven by the socket's
 * bytesWritten signal and by timers, and takes up each time at m_sent, the count of body bytes
 * already written.
 */
#include "testhttpconnection.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace tavix::testing {
namespace {

// pump() adds pieces of at most 64 KiB while less than 256 KiB waits in the socket, so a huge body
// is never held in memory whole. The check comes before each piece, so the queue can pass the mark
// by one piece.
constexpr qint64 kPieceSize = 64 * 1024;
constexpr qint64 kHighWater = 256 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Lets a response that sets its own Content-Length keep it, even one that disagrees with the body.
bool hasHeader(const HeaderList &headers, QByteArrayView name)
{
    return std::any_of(headers.begin(), headers.end(), [name](const auto &header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// Digits only: toLongLong() alone would also take a sign. A number too large for qint64 gives
// nullopt.
std::optional<qint64> parseNumber(QByteArrayView text)
{
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

} // namespace

// Turns a Range header into inclusive offsets within `size`. For size 1000, "bytes=-200" gives 800
// to 999, "bytes=900-5000" is cut to 900 to 999, and "bytes=1000-" is unsatisfiable. Malformed
// values and lists of ranges give a default ByteRange.
ByteRange parseRangeHeader(const QByteArray &value, qint64 size)
{
    const QByteArray spec = value.trimmed();
    if (!spec.startsWith("bytes=") || spec.contains(','))
        return {};
    const QByteArray set = spec.mid(6).trimmed();
    const qsizetype dash = set.indexOf('-');
    if (dash < 0)
        return {};
    const auto first = parseNumber(set.left(dash).trimmed());
    const auto last = parseNumber(set.mid(dash + 1).trimmed());

    if (!first) {
        // A suffix: the last S bytes.
        if (!last)
            return {};
        if (*last == 0 || size == 0)
            return {ByteRange::Kind::Unsatisfiable};
        return {ByteRange::Kind::Part, std::max<qint64>(0, size - *last), size - 1};
    }
    // "5-" is an open end, but "5-x" has text after the dash that is no number.
    if (set.size() > dash + 1 && !last)
        return {};
    if (last && *last < *first)
        return {};
    if (*first >= size)
        return {ByteRange::Kind::Unsatisfiable};
    return {ByteRange::Kind::Part, *first, last ? std::min(*last, size - 1) : size - 1};
}

TestHttpConnection::TestHttpConnection(QTcpSocket *socket, TestHttpServer *server, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_server(server)
{
    // The socket goes with this object, which deletes itself once the connection ends.
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &TestHttpConnection::readRequest);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &TestHttpConnection::pump);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
    // Bytes may have arrived before readyRead was connected, and no further signal would announce
    // them.
    readRequest();
}

void TestHttpConnection::readRequest()
{
    if (m_requestRead) {
        m_socket->readAll(); // one request per connection; anything more is not looked at
        return;
    }
    // A request may come in several parts; until it is complete, the buffer is kept and parsed
    // again from its start at the next readyRead.
    m_buffer += m_socket->readAll();
    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;

    TestHttpRequest request;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.emplaceBack(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    // A missing or unreadable Content-Length counts as 0, so the request ends with its head.
    const qint64 bodyLength = request.header("Content-Length").toLongLong();
    if (m_buffer.size() - (headEnd + 4) < bodyLength)
        return;
    request.body = m_buffer.mid(headEnd + 4, bodyLength);
    m_requestRead = true;
    m_buffer.clear();

    // Logged before answering, so a request whose answer is held back is recorded too.
    m_server->logRequest(request);
    answer(request);
}

void TestHttpConnection::answer(const TestHttpRequest &request)
{
    m_response = m_server->responseFor(request);
    m_stalls = m_response.stalls;
    // pump() looks only at the first stall, so they must be in ascending order.
    std::sort(m_stalls.begin(), m_stalls.end(), [](const auto &a, const auto &b) { return a.afterBytes < b.afterBytes; });

    m_stored = m_response.body.size();
    if (!m_response.bodyFile.isEmpty()) {
        m_file = std::make_unique<QFile>(m_response.bodyFile);
        if (!m_file->open(QIODevice::ReadOnly)) {
            m_response = TestHttpResponse::text(500, "cannot open body file\n");
            m_file.reset();
            m_stored = m_response.body.size();
        } else {
            m_stored = m_file->size();
        }
    }
    // The body is the stored bytes followed by filler: 10 stored bytes and fillBytes 90 make 100,
    // with filler from offset 10. Ranges apply to this total.
    const qint64 total = m_stored + std::max<qint64>(0, m_response.fillBytes);

    int status = m_response.status;
    HeaderList headers = m_response.headers;
    m_offset = 0;
    m_length = total;

    const bool lengthFramed = m_response.framing == TestHttpResponse::Framing::ContentLength;
    // A range is cut only from a plain 200 with a known length. If the If-Range check fails or the
    // header is malformed, the whole body goes out with status 200.
    if (m_response.honourRanges && status == 200 && lengthFramed) {
        headers.emplaceBack("Accept-Ranges", "bytes");
        const QByteArray rangeHeader = request.header("Range");
        if (!rangeHeader.isEmpty() && ifRangeHolds(request, headers)) {
            const ByteRange range = parseRangeHeader(rangeHeader, total);
            if (range.kind == ByteRange::Kind::Part) {
                status = 206;
                m_offset = range.first;
                // Both ends are included: 100 to 199 is 100 bytes.
                m_length = range.last - range.first + 1;
                headers.emplaceBack("Content-Range", "bytes " + QByteArray::number(range.first) + '-'
                                                         + QByteArray::number(range.last) + '/'
                                                         + QByteArray::number(total));
            } else if (range.kind == ByteRange::Kind::Unsatisfiable) {
                status = 416;
                m_length = 0;
                headers.emplaceBack("Content-Range", "bytes */" + QByteArray::number(total));
            }
        }
    }
    // The header must be added before m_length becomes 0: it states the length a GET would have,
    // and the switch below then finds it present and adds no second one.
    if (request.method == "HEAD") {
        if (lengthFramed && !hasHeader(headers, "Content-Length"))
            headers.emplaceBack("Content-Length", QByteArray::number(m_length));
        m_length = 0;
    }

    switch (m_response.framing) {
    case TestHttpResponse::Framing::ContentLength:
        if (!hasHeader(headers, "Content-Length"))
            headers.emplaceBack("Content-Length", QByteArray::number(m_length));
        break;
    case TestHttpResponse::Framing::Chunked:
        headers.emplaceBack("Transfer-Encoding", "chunked");
        break;
    case TestHttpResponse::Framing::CloseDelimited:
        break;
    }
    headers.emplaceBack("Connection", "close");

    const QByteArray reason = m_response.reason.isEmpty() ? reasonPhrase(status) : m_response.reason;
    m_head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    for (const auto &[name, value] : std::as_const(headers))
        m_head += name + ": " + value + "\r\n";
    m_head += "\r\n";

    const auto delay = m_response.delayBeforeHeaders;
    // The client gets no answer at all, while the connection stays open.
    if (delay == TestHttpResponse::never)
        return;
    if (delay.count() > 0)
        QTimer::singleShot(delay, this, &TestHttpConnection::sendHead);
    else
        sendHead();
}

void TestHttpConnection::sendHead()
{
    m_socket->write(m_head);
    // Must be set before pump(), which returns at once without it.
    m_headSent = true;
    pump();
}

// True when the range may be served: there is no If-Range, the response ignores it, or it equals
// one of the response's validators exactly. Dates are compared as text, not as times.
bool TestHttpConnection::ifRangeHolds(const TestHttpRequest &request, const HeaderList &headers) const
{
    const QByteArray ifRange = request.header("If-Range");
    if (ifRange.isEmpty() || !m_response.honourIfRange)
        return true;
    for (const auto &[name, value] : headers) {
        // Only a strong ETag can validate a range.
        if (name.compare("ETag", Qt::CaseInsensitive) == 0 && !value.startsWith("W/") && value == ifRange)
            return true;
        if (name.compare("Last-Modified", Qt::CaseInsensitive) == 0 && value == ifRange)
            return true;
    }
    return false;
}

// Returns `size` bytes from `position`, crossing from stored bytes into filler where needed. With
// 10 stored bytes, position 8 and size 5 give 2 stored and 3 filler bytes. A shorter result tells
// pump() that the file shrank.
QByteArray TestHttpConnection::bodyPiece(qint64 position, qint64 size)
{
    QByteArray piece;
    if (position < m_stored) {
        const qint64 stored = std::min(size, m_stored - position);
        if (!m_file) {
            piece = m_response.body.mid(position, stored);
        } else {
            m_file->seek(position);
            piece = m_file->read(stored);
            if (piece.size() < stored)
                return piece; // the body file shrank under us
        }
    }
    return piece + QByteArray(size - piece.size(), m_response.fillByte);
}

// Safe to call again at any moment, as the state flags stop it while it has nothing to do. The
// order of the checks matters: a drop wins over a stall at the same offset, and a stall at the
// very end delays the close.
void TestHttpConnection::pump()
{
    if (!m_headSent || m_finished || m_stalled || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const bool chunked = m_response.framing == TestHttpResponse::Framing::Chunked;

    while (m_socket->bytesToWrite() < kHighWater) {
        if (m_response.dropAfterBytes >= 0 && m_sent >= m_response.dropAfterBytes) {
            m_finished = true;
            m_socket->disconnectFromHost(); // sends what is queued, then closes
            return;
        }
        if (!m_stalls.isEmpty() && m_sent >= m_stalls.first().afterBytes) {
            // Taken off the list so that it strikes once. With `never`, m_stalled stays set and
            // nothing more is sent.
            const auto duration = m_stalls.takeFirst().duration;
            m_stalled = true;
            if (duration != TestHttpResponse::never) {
                QTimer::singleShot(duration, this, [this] {
                    m_stalled = false;
                    pump();
                });
            }
            return;
        }
        if (m_sent >= m_length) {
            finish();
            return;
        }

        // Each limit below shortens the piece so that m_sent lands exactly on the next event. With
        // dropAfterBytes 100000, unchunked pieces of 65536 and 34464 bytes go out, then the
        // connection closes.
        qint64 size = std::min(kPieceSize, m_length - m_sent);
        // At least 1, since a chunk of size 0 would mark the end of the body.
        if (chunked)
            size = std::min<qint64>(size, std::max(1, m_response.chunkSize));
        if (m_response.dropAfterBytes >= 0)
            size = std::min(size, m_response.dropAfterBytes - m_sent);
        if (!m_stalls.isEmpty())
            size = std::min(size, m_stalls.first().afterBytes - m_sent);
        if (isTrickling()) {
            if (m_trickleBudget <= 0) {
                waitForTrickleBudget();
                return;
            }
            size = std::min(size, m_trickleBudget);
        } else if (m_response.trickle.afterBytes > m_sent) {
            size = std::min(size, m_response.trickle.afterBytes - m_sent);
        }

        const QByteArray piece = bodyPiece(m_offset + m_sent, size);
        if (piece.size() < size) { // the body file shrank under us
            m_finished = true;
            // Unlike disconnectFromHost(), this discards what is still queued.
            m_socket->abort();
            return;
        }
        // Chunk sizes are hexadecimal: 4096 bytes are announced as "1000".
        if (chunked)
            m_socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        else
            m_socket->write(piece);
        m_sent += piece.size();
        // Asked again after m_sent has grown, so the piece that reaches the threshold is charged
        // too.
        if (isTrickling())
            m_trickleBudget -= piece.size();
        m_server->countBodyBytes(piece.size());
    }
}

bool TestHttpConnection::isTrickling() const
{
    return m_response.trickle.afterBytes >= 0 && m_sent >= m_response.trickle.afterBytes;
}

// Grants a tenth of the rate every 100 ms: 5000 bytes per second gives 500 a tick. The budget is
// set, not added to, so nothing carries over, and its minimum of 1 keeps a tiny rate moving. The
// flag prevents a second timer when bytesWritten calls pump() during the wait.
void TestHttpConnection::waitForTrickleBudget()
{
    if (m_trickleTimerRunning)
        return;
    m_trickleTimerRunning = true;
    QTimer::singleShot(100, this, [this] {
        m_trickleTimerRunning = false;
        m_trickleBudget = std::max<qint64>(1, m_response.trickle.bytesPerSecond / 10);
        pump();
    });
}

// Ends the body as its framing demands: a zero chunk for chunked, the close itself for
// close-delimited. Queued bytes are still sent before the socket closes.
void TestHttpConnection::finish()
{
    m_finished = true;
    if (m_response.framing == TestHttpResponse::Framing::Chunked)
        m_socket->write("0\r\n\r\n");
    m_socket->disconnectFromHost();
}

} // namespace tavix::testing
