/*
 * Implements the helpers on Linux as thin forwards: unmount and eject build a disk control and run
 * one DiskOperation on it, and the network question goes to the routing check. Scroll direction is
 * passed through unchanged, and both text scale values are constants.
 */
#include "platformquirks.h"

#include "diskcontrol.h"
#include "diskoperation.h"
#include "networkreachability.h"
#include "platformlog.h"

#include <QApplication>

namespace PlatformQuirks {

QString getEjectDevicePath(const QString &devicePath)
{
    QString path = devicePath;
    // "/dev/rdisk2" becomes "/dev/disk2"; a path without that text comes back unchanged.
    return path.replace(QStringLiteral("/dev/rdisk"), QStringLiteral("/dev/disk"), Qt::CaseSensitive);
}

int unmountDisk(const QString &devicePath)
{
    return unmountDisk(devicePath, {});
}

int unmountDisk(const QString &devicePath, const std::function<bool()> &stillTheDisk)
{
    // The operation works through a reference to this object, so the control has to outlive the
    // temporary DiskOperation below.
    const std::unique_ptr<olvn_obrel::DiskControl> control = olvn_obrel::CreateDiskControl();
    olvn_obrel::DiskOperationEnvironment environment;
    environment.stillTheDisk = stillTheDisk;
    return int(olvn_obrel::DiskOperation(*control, std::move(environment)).Unmount(devicePath));
}

int ejectDisk(const QString &devicePath)
{
    const std::unique_ptr<olvn_obrel::DiskControl> control = olvn_obrel::CreateDiskControl();
    return int(olvn_obrel::DiskOperation(*control).Eject(devicePath));
}

void beep()
{
    // Without a GUI application there is no platform integration to ring.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QApplication::beep();
    else
        qCDebug(lcPlatform, "beep: no GUI application");
}

bool hasNetworkConnectivity()
{
    return olvn_obrel::HasUsableDefaultRoute();
}

bool isScrollInverted(bool qtInvertedFlag)
{
    return qtInvertedFlag;
}

double detectTextScaleFactor()
{
    // A factor of 1.0 leaves text at its size.
    return 1.0;
}

double fontDpiCorrection()
{
    return 1.0;
}

} // namespace PlatformQuirks
