/*
 * Judges a download by its header lines and the first piece of its body. beginAttempt() stores the
 * expected offset and clears what the last answer left, acceptHeaderLine() keeps the status and
 * range start of the newest answer, and acceptBody() compares both with the offset. A refusal
 * outlasts the attempt, as beginAttempt() leaves m_refusal alone.
 */
#include "downloadresponseguard.h"

#include <QUrl>

namespace {

// "bytes 100-199/1000" gives 100; "bytes */1000" and anything unreadable give -1.
qint64 rangeStartOf(const QByteArray &contentRange)
{
    const QByteArray value = contentRange.trimmed();
    if (!value.toLower().startsWith("bytes "))
        return -1;
    const QByteArray range = value.mid(6).trimmed();
    const qsizetype dash = range.indexOf('-');
    // Covers a missing dash (-1) as well as one with no digits before it (0).
    if (dash <= 0)
        return -1;
    bool ok = false;
    const qint64 start = range.left(dash).toLongLong(&ok);
    return ok && start >= 0 ? start : -1;
}

} // namespace

void DownloadResponseGuard::beginAttempt(qint64 resumeOffset)
{
    m_resumeOffset = resumeOffset;
    m_status = 0;
    m_rangeStart = -1;
    m_bodyChecked = false;
}

bool DownloadResponseGuard::acceptHeaderLine(const QByteArray &line, const QByteArray &requestUrl)
{
    if (line.startsWith("HTTP/")) {
        // A new answer: a redirect, a proxy's CONNECT reply or the final one.
        const QList<QByteArray> parts = line.split(' ');
        m_status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        // A range announced by an earlier answer must not vouch for the body of this one.
        m_rangeStart = -1;
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return true;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();

    if (name.compare("Content-Range", Qt::CaseInsensitive) == 0) {
        m_rangeStart = rangeStartOf(value);
        return true;
    }
    if (m_status >= 300 && m_status < 400 && name.compare("Location", Qt::CaseInsensitive) == 0) {
        const QUrl from = QUrl::fromEncoded(requestUrl);
        // A relative target such as "/img" takes the scheme of the request URL, so under https it
        // stays https and passes.
        const QUrl to = from.resolved(QUrl(QString::fromUtf8(value)));
        if (from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
            && to.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
            return refuse(Refusal::InsecureRedirect);
    }
    return true;
}

bool DownloadResponseGuard::acceptBody()
{
    if (m_bodyChecked)
        return m_refusal == Refusal::None;
    m_bodyChecked = true;
    // Sources without HTTP answers (file://) seek to the offset themselves.
    if (m_status == 0)
        return true;
    if (m_resumeOffset > 0 || m_status == 206) {
        // Resuming at 1000, a 200 is refused and so is a 206 that starts at 0. Without a readable
        // Content-Range the start stays -1, which equals no offset from 0 up.
        if (m_status != 206 || m_rangeStart != m_resumeOffset)
            return refuse(Refusal::RangeIgnored);
    }
    return true;
}

bool DownloadResponseGuard::refuse(Refusal why)
{
    // The first reason is kept; later ones don't replace it.
    if (m_refusal == Refusal::None)
        m_refusal = why;
    return false;
}
