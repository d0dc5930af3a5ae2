#pragma once

#include "diskcontrol.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace olvn_obrel {

// Unmount and eject through the UDisks2 service, for a process that may not do
// it itself; the service asks polkit, which is the system's own authorisation
// prompt. Unmounts are never forced: the service's "force" is a lazy detach.
class UDisks2DiskControl : public DiskControl
{
public:
    explicit UDisks2DiskControl(const QDBusConnection &bus);

    std::optional<DiskOperationResult> Unmount(const MountEntry &mount, const BlockDevice &device, DiskDeadline deadline) override;
    std::optional<DiskOperationResult> Eject(const BlockDeviceTree &tree, DiskDeadline deadline) override;

    // "/org/freedesktop/UDisks2/block_devices/<name>", with every byte of the
    // name other than ASCII letters and digits written as "_" and two hex digits.
    static QString blockObjectPath(const QString &kernelName);

    // A failed call's D-Bus error name as a result; no value for no answer.
    static std::optional<DiskOperationResult> resultFromError(const QString &errorName);

private:
    // Sends the call and waits until the deadline; the reply or an error reply.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method, const QVariantList &arguments,
                      DiskDeadline deadline);
    std::optional<DiskOperationResult> callForResult(const QString &path, const QString &interface, const QString &method,
                                                     DiskDeadline deadline);
    std::optional<DiskOperationResult> ejectDrive(const QString &blockPath, DiskDeadline deadline);

    QDBusConnection m_bus;
};

} // namespace olvn_obrel
