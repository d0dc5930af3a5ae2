/*
 * Judges a download from its status lines, headers and body lengths alone, without holding any
 * body bytes. beginAttempt has to come first, then the header lines go through acceptHeaderLine,
 * which stores the values of the latest answer, and the first acceptBody has examineAnswer weigh
 * them. What the first accepted answer told about the file outlives the attempt, so later resumed
 * answers are compared with it. A refusal also outlives it: beginAttempt leaves m_refusal alone,
 * and acceptBody then turns down every further piece.
 */
#include "downloadresponseguard.h"

#include "transportpolicy.h"

namespace {

struct ContentRange {
    qint64 start = -1;
    qint64 total = -1;
};

// "bytes 100-199/1000" gives 100 and 1000; "bytes 100-199/*" gives 100 and -1;
// anything unreadable gives -1 for both.
ContentRange parseContentRange(const QByteArray &contentRange)
{
    const QByteArray value = contentRange.trimmed();
    if (!value.toLower().startsWith("bytes "))
        return {};
    const QByteArray range = value.mid(6).trimmed();
    const qsizetype dash = range.indexOf('-');
    const qsizetype slash = range.indexOf('/');
    if (dash <= 0)
        return {};
    ContentRange parsed;
    bool ok = false;
    const qint64 start = range.left(dash).toLongLong(&ok);
    if (!ok || start < 0)
        return {};
    parsed.start = start;
    if (slash > dash) {
        const qint64 total = range.mid(slash + 1).toLongLong(&ok);
        if (ok && total >= 0)
            parsed.total = total;
    }
    return parsed;
}

bool isSuccess(int status)
{
    return status >= 200 && status < 300;
}

} // namespace

// Clearing m_hopUrl keeps the first answer of the new attempt from being checked as a hop from the
// last address of the previous one.
void DownloadResponseGuard::beginAttempt(qint64 resumeOffset)
{
    m_resumeOffset = resumeOffset;
    m_received = 0;
    m_bodyChecked = false;
    m_hopUrl.clear();
    m_status = 0;
}

bool DownloadResponseGuard::acceptHeaderLine(const QByteArray &line, const QByteArray &requestUrl)
{
    if (line.startsWith("HTTP/")) {
        // A new answer: a redirect, a proxy's CONNECT reply or the final one. The
        // address it comes from is checked too, in case the redirect was followed to
        // another place than its Location read as.
        if (!m_hopUrl.isEmpty() && requestUrl != m_hopUrl
            && !checkHop(QUrl::fromEncoded(m_hopUrl), QUrl::fromEncoded(requestUrl)))
            return false;
        m_hopUrl = requestUrl;
        const QList<QByteArray> parts = line.split(' ');
        m_status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        // Values of an earlier answer must not survive: the Content-Length of a redirect's own
        // small page would otherwise be taken for the file's size.
        m_rangeStart = m_rangeTotal = m_contentLength = -1;
        m_etag.clear();
        m_lastModified.clear();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    // The blank line that ends the headers has no colon and passes here.
    if (colon <= 0)
        return true;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();

    if (name.compare("Content-Range", Qt::CaseInsensitive) == 0) {
        const ContentRange range = parseContentRange(value);
        m_rangeStart = range.start;
        m_rangeTotal = range.total;
    } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        m_contentLength = ok && length >= 0 ? length : -1;
    } else if (name.compare("ETag", Qt::CaseInsensitive) == 0) {
        m_etag = value;
    } else if (name.compare("Last-Modified", Qt::CaseInsensitive) == 0) {
        m_lastModified = value;
    } else if (m_status >= 300 && m_status < 400 && name.compare("Location", Qt::CaseInsensitive) == 0) {
        // Refused before the redirect is followed: the other address is never asked.
        const QUrl from = QUrl::fromEncoded(requestUrl);
        // Location may be relative, so it is resolved against the address that sent it: "/b.img"
        // keeps that address's scheme and host.
        return checkHop(from, from.resolved(QUrl(QString::fromUtf8(value))));
    }
    return true;
}

bool DownloadResponseGuard::checkHop(const QUrl &from, const QUrl &to)
{
    switch (tavix::catalog::checkHop(from, to)) {
    case tavix::catalog::Hop::Allowed:
        return true;
    case tavix::catalog::Hop::Refused:
        // Stored only with the first refusal, so the address stays paired with the reason that
        // refuse() keeps.
        if (m_refusal == Refusal::None)
            m_refusedAddress = to;
        return refuse(Refusal::RefusedAddress);
    case tavix::catalog::Hop::Downgrade:
        return refuse(Refusal::InsecureRedirect);
    }
    return false;
}

bool DownloadResponseGuard::acceptBody(qint64 len)
{
    if (m_refusal != Refusal::None)
        return false;
    if (!m_bodyChecked) {
        m_bodyChecked = true;
        if (!examineAnswer())
            return false;
    }
    // With 1000 bytes expected, a resume at 600 and 300 received, a piece of 100 just fits and one
    // of 101 is refused whole, uncounted.
    if (m_expectedSize > 0 && m_resumeOffset + m_received + len > m_expectedSize)
        return refuse(Refusal::SizeExceeded);
    m_received += len;
    return true;
}

bool DownloadResponseGuard::examineAnswer()
{
    // Sources without HTTP answers (file://) seek to the offset themselves.
    if (m_status == 0)
        return true;
    if (!isSuccess(m_status))
        return refuse(Refusal::BadStatus);

    // The size of the whole file as this answer gives it, -1 when it does not say.
    qint64 fileSize = -1;
    if (m_resumeOffset > 0 || m_status == 206) {
        // A 200 to a request that named the file's validator: the file is another one now.
        if (m_status == 200 && m_fileKnown && !ifRangeValidator().isEmpty())
            return refuse(Refusal::Changed);
        if (m_status != 206 || m_rangeStart != m_resumeOffset)
            return refuse(Refusal::RangeIgnored);
        // The Content-Length of a partial answer covers only the rest: resuming at 600 of 1000
        // gives 400, so the total in Content-Range is compared instead.
        fileSize = m_rangeTotal;
        if (m_fileKnown && !isSameFile())
            return refuse(Refusal::Changed);
    } else {
        fileSize = m_contentLength;
    }
    if (m_expectedSize > 0 && fileSize >= 0 && fileSize != m_expectedSize) {
        m_announcedSize = fileSize;
        return refuse(Refusal::SizeMismatch);
    }
    if (!m_fileKnown) {
        m_fileKnown = true;
        // A weak ETag is dropped because If-Range needs a strong one; ifRangeValidator() then
        // falls back to Last-Modified.
        m_fileEtag = m_etag.startsWith("W/") ? QByteArray() : m_etag;
        m_fileLastModified = m_lastModified;
        m_fileSize = fileSize;
    }
    return true;
}

// Only values known on both sides can differ: totals of 1000 and 1200 mean another file, while a
// missing one proves nothing.
bool DownloadResponseGuard::isSameFile() const
{
    if (!m_fileEtag.isEmpty() && !m_etag.isEmpty() && m_etag != m_fileEtag)
        return false;
    if (!m_fileLastModified.isEmpty() && !m_lastModified.isEmpty() && m_lastModified != m_fileLastModified)
        return false;
    return m_fileSize < 0 || m_rangeTotal < 0 || m_rangeTotal == m_fileSize;
}

QByteArray DownloadResponseGuard::ifRangeValidator() const
{
    return !m_fileEtag.isEmpty() ? m_fileEtag : m_fileLastModified;
}

// The first reason wins, and the constant false lets callers refuse and return in one statement.
bool DownloadResponseGuard::refuse(Refusal why)
{
    if (m_refusal == Refusal::None)
        m_refusal = why;
    return false;
}
