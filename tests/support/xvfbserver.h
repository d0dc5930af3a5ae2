#pragma once

// A private X server for tests that need a real window. It picks a free display
// itself (-displayfd), so parallel tests never share or take over a display.
#include <QProcess>
#include <QStandardPaths>
#include <QString>

class XvfbServer
{
public:
    XvfbServer()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        // The server dies with the test even when the test is killed.
        m_process.start(QStringLiteral("setpriv"),
                        {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), xvfb, QStringLiteral("-displayfd"),
                         QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1280x900x24")});
        // Generous: a loaded machine may take its time to start a server.
        if (!m_process.waitForStarted(60000))
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(60000)) {
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.isEmpty())
            m_display = QStringLiteral(":") + QString::fromLatin1(line);
    }

    ~XvfbServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    bool isRunning() const { return !m_display.isEmpty(); }
    // The DISPLAY value of this server, e.g. ":99".
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};
