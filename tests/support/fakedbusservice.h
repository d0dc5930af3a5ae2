#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QMutex>
#include <QThread>

#include <functional>
#include <memory>

class FakeDBusObject;

// A stand-in for a system service on a private bus: owns a service name,
// answers every call below a root path through a responder, and records the
// calls it got. It answers on a thread of its own, so code under test may call
// it blocking from the test's thread. The responder returns the reply to send;
// a default-constructed QDBusMessage sends none (a service that never answers).
class FakeDBusService
{
public:
    struct Call {
        QString path;
        QString interface;
        QString member;
        QVariantList arguments;
    };
    using Responder = std::function<QDBusMessage(const QDBusMessage &call)>;

    FakeDBusService(const QDBusConnection &connection, const QString &serviceName, const QString &rootPath, Responder responder);
    ~FakeDBusService();

    bool isRegistered() const { return m_registered; }
    QList<Call> calls() const;
    // "interface.member path" of each call, in order.
    QStringList callSummary() const;

private:
    friend class FakeDBusObject;
    void record(const QDBusMessage &message);

    QDBusConnection m_connection;
    QString m_serviceName;
    QString m_rootPath;
    Responder m_responder;
    QThread m_thread;
    std::unique_ptr<FakeDBusObject> m_object;
    bool m_registered = false;
    mutable QMutex m_mutex;
    QList<Call> m_calls;
};
