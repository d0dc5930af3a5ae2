#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A dbus-daemon of the test's own, with a configuration of its own, on an
// abstract socket (no file permissions in the way, so a helper process that
// dropped its privileges can connect too). It stands in for the system bus and
// the session bus alike, and is stopped, with its connections, on destruction.
class PrivateDBusDaemon
{
public:
    PrivateDBusDaemon();
    ~PrivateDBusDaemon();

    PrivateDBusDaemon(const PrivateDBusDaemon &) = delete;
    PrivateDBusDaemon &operator=(const PrivateDBusDaemon &) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    QString errorString() const { return m_error; }
    QString address() const { return m_address; }

    // A new connection to the bus under a name unique to this daemon.
    QDBusConnection connect(const QString &name);
    // Starts `program` with DBUS_SYSTEM_BUS_ADDRESS pointing here.
    void startClient(QProcess &process, const QString &program, const QStringList &arguments) const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
    QStringList m_connections;
};
