/*
 * Holds off idle sleep and display sleep for as long as the object lives, by two independent D-Bus
 * requests. The constructor makes both in turn, and the destructor gives both back through
 * release(). Each request stores its result only after the reply has passed its checks, so an
 * empty member means that inhibition is not held, and that is what the two query methods report. A
 * failure of one request does not stop the other.
 */
#include "linuxsuspendinhibitor.h"

#include "platformlog.h"

#include <QDBusArgument>
#include <QDBusMessage>

namespace {

const QString kWho = QStringLiteral("Tavix Obrel");
const QString kWhy = QStringLiteral("Writing an OS image to a storage device");

// The inhibitor is made where a write starts; a hung service must not hold it up long.
constexpr int kCallTimeoutMs = 5000;

} // namespace

LinuxSuspendInhibitor::LinuxSuspendInhibitor(const QDBusConnection &systemBus, const QDBusConnection &sessionBus, QObject *parent)
    : SuspendInhibitor(parent)
    , m_systemBus(systemBus)
    , m_sessionBus(sessionBus)
{
    // Both calls block, so two hung services can hold up construction for about 10 s, twice
    // kCallTimeoutMs.
    inhibitIdleSleep();
    inhibitScreenSaver();
}

LinuxSuspendInhibitor::~LinuxSuspendInhibitor()
{
    // Runs while the bus connections still exist, since members are destroyed only after this
    // body; the UnInhibit call needs the session bus.
    release();
}

bool LinuxSuspendInhibitor::holdsIdleInhibitor() const
{
    return m_idleLock.isValid();
}

bool LinuxSuspendInhibitor::holdsScreenSaverInhibitor() const
{
    // Tests for presence, not for a non-zero number, so a cookie of 0 counts as held.
    return m_screenSaverCookie.has_value();
}

void LinuxSuspendInhibitor::inhibitIdleSleep()
{
    if (!m_systemBus.isConnected()) {
        qCInfo(lcPlatform, "SuspendInhibitor: no system bus, idle sleep not inhibited");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // The order is what, who, why and mode. Only "idle" is named, so a suspend the user asks for
    // is not covered by this lock.
    call << QStringLiteral("idle") << kWho << kWhy << QStringLiteral("block");
    const QDBusMessage reply = m_systemBus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        qCInfo(lcPlatform, "SuspendInhibitor: idle sleep not inhibited: %s (%s)", qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
        return;
    }
    // An empty reply yields an invalid QVariant here, which casts to an invalid descriptor, so the
    // check below covers a missing argument as well.
    const QDBusUnixFileDescriptor lock = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().value(0));
    if (!lock.isValid()) {
        qCInfo(lcPlatform, "SuspendInhibitor: idle sleep not inhibited: no descriptor in the reply");
        return;
    }
    m_idleLock = lock;
}

void LinuxSuspendInhibitor::inhibitScreenSaver()
{
    if (!m_sessionBus.isConnected()) {
        qCInfo(lcPlatform, "SuspendInhibitor: no session bus, display sleep not inhibited");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                       QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("Inhibit"));
    call << kWho << kWhy;
    const QDBusMessage reply = m_sessionBus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        qCInfo(lcPlatform, "SuspendInhibitor: display sleep not inhibited: %s (%s)", qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
        return;
    }
    const QVariant cookie = reply.arguments().value(0);
    // The type is tested before converting because toUInt() turns a missing or foreign value into
    // 0, which would then pass for a real cookie and be sent back in release().
    if (cookie.metaType() != QMetaType::fromType<uint>()) {
        qCInfo(lcPlatform, "SuspendInhibitor: display sleep not inhibited: no cookie in the reply");
        return;
    }
    m_screenSaverCookie = cookie.toUInt();
}

// A second call has no effect: the lock is already empty and the cookie was reset by the first.
void LinuxSuspendInhibitor::release()
{
    // logind drops the lock when the last copy of its descriptor is closed.
    m_idleLock = QDBusUnixFileDescriptor();
    if (m_screenSaverCookie) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                           QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("UnInhibit"));
        call << *m_screenSaverCookie;
        // Nothing to do with the answer; the screen saver also forgets us when we leave the bus.
        if (!m_sessionBus.send(call))
            qCInfo(lcPlatform, "SuspendInhibitor: UnInhibit not sent: %s", qPrintable(m_sessionBus.lastError().message()));
        m_screenSaverCookie.reset();
    }
}
