/*
 * Answers D-Bus calls below a root path from a worker thread and keeps a log of them. Each
 * incoming message is recorded first, then handed to the responder, whose result is sent back or
 * withheld. The log is shared between the worker and the test's thread under a mutex, while
 * registration and removal both run on the worker and block the caller until done.
 */
#include "fakedbusservice.h"

#include <QDBusVirtualObject>
#include <QMutexLocker>

class FakeDBusObject : public QDBusVirtualObject
{
public:
    explicit FakeDBusObject(FakeDBusService &service)
        : m_service(service)
    {
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        m_service.record(message);
        const QDBusMessage reply = m_service.m_responder(message);
        // An invalid message means silence. Marking the call as delayed keeps QtDBus from
        // answering it by itself.
        if (reply.type() != QDBusMessage::InvalidMessage)
            connection.send(reply);
        else
            message.setDelayedReply(true);
        // True claims the message as handled; false would make QtDBus reply with an error.
        return true;
    }

private:
    FakeDBusService &m_service;
};

FakeDBusService::FakeDBusService(const QDBusConnection &connection, const QString &serviceName, const QString &rootPath,
                                 Responder responder)
    : m_connection(connection)
    , m_serviceName(serviceName)
    , m_rootPath(rootPath)
    , m_responder(std::move(responder))
    , m_object(std::make_unique<FakeDBusObject>(*this))
{
    m_thread.start();
    m_object->moveToThread(&m_thread);
    // Registered from its own thread, where the connection hangs its helpers on it.
    QMetaObject::invokeMethod(m_object.get(), [this] {
        // The object goes first, so a client that sees the name appear can already call it. The
        // blocking call also settles m_registered before the constructor returns.
        m_registered = m_connection.registerVirtualObject(m_rootPath, m_object.get(), QDBusConnection::SubPath)
            && m_connection.registerService(m_serviceName);
    }, Qt::BlockingQueuedConnection);
}

FakeDBusService::~FakeDBusService()
{
    // Must run while the worker's event loop is alive: after quit() nothing would execute the call
    // and this would wait forever.
    QMetaObject::invokeMethod(m_object.get(), [this] {
        m_connection.unregisterService(m_serviceName);
        m_connection.unregisterObject(m_rootPath, QDBusConnection::UnregisterTree);
    }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void FakeDBusService::record(const QDBusMessage &message)
{
    QMutexLocker lock(&m_mutex);
    m_calls.append({message.path(), message.interface(), message.member(), message.arguments()});
}

QList<FakeDBusService::Call> FakeDBusService::calls() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

QStringList FakeDBusService::callSummary() const
{
    QStringList summary;
    // calls() returns a copy, so the lock is not held while the text is built.
    for (const Call &call : calls())
        summary << QStringLiteral("%1.%2 %3").arg(call.interface, call.member, call.path);
    return summary;
}
