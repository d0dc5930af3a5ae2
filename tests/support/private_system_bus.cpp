/*
 * Runs a dbus-daemon of its own for a test and points chosen client programs at it in place of the
 * machine's system bus. The constructor writes a configuration, starts the daemon and takes the
 * address from its output; startClient() passes that address on through the client's environment,
 * leaving the test process's own environment alone. If a step fails, the constructor stores a
 * message in m_error and returns before assigning m_address.
 */
#include "private_system_bus.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QUuid>

PrivateSystemBus::PrivateSystemBus()
{
    if (!m_directory.isValid()) {
        m_error = QStringLiteral("no scratch directory");
        return;
    }
    // An abstract socket has no file permissions to get in the way of other users.
    const QString socketName = QStringLiteral("tavix-test-bus-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    // The policy lets any user connect, own any name and send to any destination, so the programs
    // under test need no policy files. The random socket name keeps buses of parallel tests apart.
    const QString config = QStringLiteral(
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n"
                               "  <type>custom</type>\n"
                               "  <listen>unix:abstract=%1</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow user=\"*\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n")
                               .arg(socketName);
    const QString configPath = m_directory.filePath(QStringLiteral("bus.conf"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return;
    }
    file.close();

    // --nofork keeps the daemon a direct child, so the destructor can stop it; the 1 is the
    // descriptor for standard output, read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(10000)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return;
    }
    // Output may arrive in pieces, so this waits for a whole line. It gives up when nothing comes
    // for ten seconds or the daemon exits.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10000)) {
    }
    const QString address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
    if (address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon printed no address: ") + QString::fromLocal8Bit(m_daemon.readAllStandardError());
        return;
    }
    m_address = address;
}

PrivateSystemBus::~PrivateSystemBus()
{
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
    }
}

void PrivateSystemBus::startClient(QProcess &process, const QString &program, const QStringList &arguments) const
{
    // setProcessEnvironment replaces the whole environment, so it starts from a copy of the
    // current one to keep PATH and the rest.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
}
