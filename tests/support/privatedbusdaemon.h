#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// A dbus-daemon of the test's own, with a configuration of its own, listening
// on a socket in a temporary directory. It stands in for the system bus and the
// session bus alike. Stopped (and its connections dropped) on destruction.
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

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
    QStringList m_connections;
};
