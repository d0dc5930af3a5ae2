#pragma once

#include <QString>

// A loop device that claims more capacity than it has, as a counterfeit card does:
// it reports `claimedSize`, but only its first `realSize` bytes take writes; every
// write beyond them fails. It lies over an anonymous memory file of the test's own
// (attached through /proc, found again by that file with `losetup -j`), whose size is
// sealed after the attach, so the failure does not depend on any file system's
// free-space accounting. Detached when the object goes. Needs root.
class FakeCapacityLoopDevice {
public:
    FakeCapacityLoopDevice(qint64 claimedSize, qint64 realSize);
    ~FakeCapacityLoopDevice();
    FakeCapacityLoopDevice(const FakeCapacityLoopDevice &) = delete;
    FakeCapacityLoopDevice &operator=(const FakeCapacityLoopDevice &) = delete;

    bool isValid() const { return !m_device.isEmpty(); }
    QString error() const { return m_error; }
    QString devicePath() const { return m_device; }
    // The bytes the medium really holds, from its start.
    QByteArray contents(qint64 offset, qint64 length) const;

private:
    QString backingPath() const;
    QString attachedDevice() const;

    int m_memory = -1;
    QString m_device;
    QString m_error;
};
