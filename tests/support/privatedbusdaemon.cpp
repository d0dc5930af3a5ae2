/*
 * Starts a dbus-daemon under QProcess, with a configuration written to a scratch directory, and
 * hands its address to connections in this process and to client programs. The constructor does
 * all the work in order: find the program, write the configuration, start the daemon, read the
 * address it prints. Each failure sets m_error and returns early, so m_address stays empty and
 * isRunning() reports false. Check that before connect() or startClient(), since both pass
 * m_address on unchecked.
 */
#include "privatedbusdaemon.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUuid>

namespace {
// Generous: a loaded machine may take its time to start a daemon.
constexpr int kStartLimitMs = 60000;
} // namespace

PrivateDBusDaemon::PrivateDBusDaemon()
    : m_dir(QDir::tempPath() + QStringLiteral("/tavix-dbus-XXXXXX"))
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no scratch directory");
        return;
    }
    // An abstract socket has no file in m_dir to keep it apart from others, so the random part of
    // the name is what lets several daemons run side by side. Id128 gives 32 hex digits without
    // braces or dashes.
    const QString socketName = QStringLiteral("tavix-test-bus-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write %1").arg(config);
        return;
    }
    file.write(QStringLiteral(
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
                   .arg(socketName)
                   .toUtf8());
    // Closing flushes the text to disk; the daemon reads the file as soon as it starts.
    file.close();

    // --nofork keeps the daemon as the direct child of m_daemon, so the destructor can stop it and
    // wait for it. --print-address=1 sends the address to standard output, where the loop below
    // picks it up.
    m_daemon.start(program, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                             QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(kStartLimitMs)) {
        m_error = QStringLiteral("dbus-daemon did not start: %1").arg(m_daemon.errorString());
        return;
    }
    // Output may arrive in pieces, so this waits until a whole line is there. The limit applies to
    // each wait, not to the loop as a whole; a daemon that exits early also ends the wait, and its
    // standard error becomes the message.
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(kStartLimitMs)) {
            m_error = QStringLiteral("dbus-daemon gave no address: %1")
                          .arg(QString::fromLocal8Bit(m_daemon.readAllStandardError()));
            return;
        }
    }
    m_address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
}

PrivateDBusDaemon::~PrivateDBusDaemon()
{
    // Connections are closed while the daemon is still up, and only then is it asked to stop; it
    // gets five seconds before it is killed.
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
    }
}

QDBusConnection PrivateDBusDaemon::connect(const QString &name)
{
    // Qt keeps connection names per process, so the directory path is added to keep two daemons in
    // one test apart: "client" becomes something like "client-/tmp/tavix-dbus-Ab12Cd".
    const QString unique = QStringLiteral("%1-%2").arg(name, m_dir.path());
    m_connections << unique;
    return QDBusConnection::connectToBus(m_address, unique);
}

void PrivateDBusDaemon::startClient(QProcess &process, const QString &program, const QStringList &arguments) const
{
    // Works on a copy of the environment, so only the child sees the changed address. It replaces
    // an environment set on `process` earlier. start() does not wait; the caller does.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
}
