/*
 * Points file descriptor 1 at an unlinked scratch file and puts the saved descriptor back on
 * destruction. stdio buffers separately, so each switch and each read is preceded by a flush.
 */
#include "stdout_capture.h"

#include <QByteArray>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    // Text printed before the capture must reach the old destination, not the file.
    std::fflush(stdout);
    char name[] = "/tmp/tavix-stdout-XXXXXX";
    m_file = ::mkstemp(name);
    if (m_file < 0)
        return;
    ::unlink(name);
    m_saved = ::dup(STDOUT_FILENO);
    ::dup2(m_file, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    // Pushes the remaining captured text into the file before the old output returns.
    std::fflush(stdout);
    if (m_saved >= 0) {
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }
    if (m_file >= 0)
        ::close(m_file);
}

QString StdoutCapture::text() const
{
    std::fflush(stdout);
    QByteArray content;
    char chunk[4096];
    off_t position = 0;
    for (;;) {
        // The two descriptors share one file offset, so pread() with its own position keeps later
        // output from landing in the wrong place.
        const ssize_t n = ::pread(m_file, chunk, sizeof chunk, position);
        if (n <= 0)
            break;
        content.append(chunk, n);
        position += n;
    }
    // Drops whole lines such as "QDEBUG : Case::run() hello"; a plain "ready" stays.
    static const QRegularExpression frameworkLine(QStringLiteral("^Q(DEBUG|INFO|WARN|SYSTEM|CRITICAL|FATAL) *:.*\\n"),
                                                  QRegularExpression::MultilineOption);
    return QString::fromLocal8Bit(content).remove(frameworkLine);
}
