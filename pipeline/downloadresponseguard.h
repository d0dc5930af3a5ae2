#pragma once

#include <QByteArray>
#include <QUrl>
#include <QtGlobal>

// Checks the server's answers to one download while they arrive, before any of
// their bytes reach the device: every redirect keeps to the transport rule, the
// answer is a good one of the announced size, the body of a resumed attempt
// starts exactly at the byte where the previous one broke off and belongs to the
// same file, and no more bytes come than were announced. A server that ignores
// the range, or whose file changed in between, would otherwise splice two images.
class DownloadResponseGuard
{
public:
    enum class Refusal {
        None,
        InsecureRedirect, // from https down to http
        RefusedAddress,   // a redirect to an address the transport rule refuses
        BadStatus,        // a body that is not the answer of a success
        SizeMismatch,     // the server announced another size than the catalogue
        SizeExceeded,     // more bytes than the catalogue announced
        RangeIgnored,     // the resumed answer does not start where the download broke off
        Changed,          // the resumed answer is of another file
    };

    // The size the catalogue announced for the download; 0 when unknown.
    void setExpectedSize(qint64 size) { m_expectedSize = size; }
    qint64 expectedSize() const { return m_expectedSize; }

    // A new attempt whose body has to start at `resumeOffset` of the image.
    void beginAttempt(qint64 resumeOffset);

    // One header line (without its line break) of any answer within the attempt,
    // redirects included; `requestUrl` is the URL that answer belongs to.
    // False: the transfer must stop, refusal() says why.
    bool acceptHeaderLine(const QByteArray &line, const QByteArray &requestUrl);

    // Called with every piece of body, before it is passed on; the answer's headers
    // are examined at the first piece of each attempt.
    bool acceptBody(qint64 len);

    // What a resumed request sends as If-Range: the first answer's strong ETag, or
    // else its Last-Modified; empty when it had neither.
    QByteArray ifRangeValidator() const;

    // Whether the last answer was the whole file to a resumed request that named the
    // file's validator: the file on the server is another one now. (libcurl ends such a
    // transfer itself, before any of its body.)
    bool answeredAnotherFile() const
    {
        return m_resumeOffset > 0 && m_status == 200 && m_fileKnown && !ifRangeValidator().isEmpty();
    }

    Refusal refusal() const { return m_refusal; }
    // The address a RefusedAddress names; the size an answer announced (SizeMismatch).
    QUrl refusedAddress() const { return m_refusedAddress; }
    qint64 announcedSize() const { return m_announcedSize; }

private:
    bool refuse(Refusal why);
    bool checkHop(const QUrl &from, const QUrl &to);
    bool examineAnswer();
    bool isSameFile() const;

    qint64 m_expectedSize = 0;
    qint64 m_resumeOffset = 0;
    qint64 m_received = 0; // body bytes of this attempt
    bool m_bodyChecked = false;
    QByteArray m_hopUrl; // the URL of the last answer of this attempt

    // The answer being received.
    int m_status = 0;
    qint64 m_rangeStart = -1;
    qint64 m_rangeTotal = -1;
    qint64 m_contentLength = -1;
    QByteArray m_etag;
    QByteArray m_lastModified;

    // The first answer that delivered a body: what the file was then.
    bool m_fileKnown = false;
    QByteArray m_fileEtag; // strong ETags only
    QByteArray m_fileLastModified;
    qint64 m_fileSize = -1;

    Refusal m_refusal = Refusal::None;
    QUrl m_refusedAddress;
    qint64 m_announcedSize = -1;
};
