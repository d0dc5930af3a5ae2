#pragma once

#include "diskoperationresult.h"

#include <QString>

#include <functional>

// Small platform functions: disk unmount and eject, and desktop helpers.
namespace PlatformQuirks {

// devicePath with every "/dev/rdisk" replaced by "/dev/disk".
QString getEjectDevicePath(const QString &devicePath);

// Unmounts every mount of the whole disk (its partitions and the devices
// stacked on it included); a disk with nothing mounted is a success. Blocks
// for at most about 60 s. Returns a DiskOperationResult.
int unmountDisk(const QString &devicePath);
// The same, asking `stillTheDisk` right before each unmount whether the path
// still leads to the disk meant; when it does not, nothing more is unmounted
// and the result is InvalidDrive.
int unmountDisk(const QString &devicePath, const std::function<bool()> &stillTheDisk);

// unmountDisk, then flush and eject within the same time limit. Returns a
// DiskOperationResult; a refused unmount is returned and nothing is ejected.
int ejectDisk(const QString &devicePath);

// The system alert sound.
void beep();

// Whether a default route leads through an interface that is up and not loopback.
bool hasNetworkConnectivity();

// Whether the scroll direction is inverted: what the platform's wheel events
// already say (natural scrolling reaches Qt through the input stack).
bool isScrollInverted(bool qtInvertedFlag);

double detectTextScaleFactor();
double fontDpiCorrection();

} // namespace PlatformQuirks
