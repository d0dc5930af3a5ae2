/*
 * Returns a Linux inhibitor, built on the system and session D-Bus connections, behind the
 * platform-neutral base class.
 */
#include "suspendinhibitor.h"

#include "linuxsuspendinhibitor.h"

#include <QDBusConnection>

SuspendInhibitor::SuspendInhibitor(QObject *parent)
    : QObject(parent)
{
}

SuspendInhibitor::~SuspendInhibitor() = default;

SuspendInhibitor *CreateSuspendInhibitor()
{
    return new LinuxSuspendInhibitor(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
}
