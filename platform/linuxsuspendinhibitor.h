#pragma once

#include "suspendinhibitor.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>

#include <optional>

// Idle sleep: a logind "idle" inhibitor lock in block mode on the system bus,
// held for as long as its descriptor stays open. Display sleep: the session's
// screen saver, inhibited by cookie. A missing bus or service is logged and
// otherwise ignored: the write goes on without the inhibition.
class LinuxSuspendInhibitor : public SuspendInhibitor
{
    Q_OBJECT

public:
    LinuxSuspendInhibitor(const QDBusConnection &systemBus, const QDBusConnection &sessionBus, QObject *parent = nullptr);
    ~LinuxSuspendInhibitor() override;

    bool holdsIdleInhibitor() const;
    bool holdsScreenSaverInhibitor() const;

private:
    void inhibitIdleSleep();
    void inhibitScreenSaver();
    void release();

    QDBusConnection m_systemBus;
    QDBusConnection m_sessionBus;
    QDBusUnixFileDescriptor m_idleLock;
    std::optional<uint> m_screenSaverCookie;
};
