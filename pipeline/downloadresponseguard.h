#pragma once

#include <QByteArray>
#include <QtGlobal>

// Checks the server's answers to one download while they arrive, before any of
// their bytes reach the device: a redirect never turns https into http, and the
// body of a resumed attempt starts exactly at the byte where the previous one
// broke off. A server that ignores the range and sends the image from its start
// again would otherwise write the start of the image into its middle.
class DownloadResponseGuard
{
public:
    enum class Refusal { None, InsecureRedirect, RangeIgnored };

    // A new attempt whose body has to start at `resumeOffset` of the image.
    void beginAttempt(qint64 resumeOffset);

    // One header line (without its line break) of any answer within the attempt,
    // redirects included; `requestUrl` is the URL that answer belongs to.
    // False: the transfer must stop, refusal() says why.
    bool acceptHeaderLine(const QByteArray &line, const QByteArray &requestUrl);

    // Called with every piece of body; only the first of the attempt is examined.
    bool acceptBody();

    Refusal refusal() const { return m_refusal; }

private:
    bool refuse(Refusal why);

    qint64 m_resumeOffset = 0;
    int m_status = 0;
    qint64 m_rangeStart = -1;
    bool m_bodyChecked = false;
    Refusal m_refusal = Refusal::None;
};
