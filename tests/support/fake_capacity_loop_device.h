#pragma once

#include <QString>

#include <memory>

class ForgetfulFuseFile;
class ScratchLoopDevice;

// A loop device that claims more capacity than it has, as a counterfeit card does:
// it reports `claimedSize`, but only its first `realSize` bytes hold data. Past them,
// by `past`, every write fails, or writes are accepted and forgotten (reads there
// return zeros). Detached, and everything behind it released, when the object goes.
// Needs root.
class FakeCapacityLoopDevice {
public:
    enum class PastCapacity { WritesFail, WritesForgotten };

    // Empty when this process can make one, else why not (for QSKIP).
    static QString unavailableReason(PastCapacity past);

    FakeCapacityLoopDevice(qint64 claimedSize, qint64 realSize, PastCapacity past);
    ~FakeCapacityLoopDevice();
    FakeCapacityLoopDevice(const FakeCapacityLoopDevice &) = delete;
    FakeCapacityLoopDevice &operator=(const FakeCapacityLoopDevice &) = delete;

    bool isValid() const { return !m_device.isEmpty(); }
    QString error() const { return m_error; }
    QString devicePath() const { return m_device; }
    // The bytes the medium really holds, from its start.
    QByteArray contents(qint64 offset, qint64 length) const;

private:
    void attachFailingMemory(qint64 claimedSize, qint64 realSize);
    void attachForgetfulFile(qint64 claimedSize, qint64 realSize);
    QString memoryPath() const;
    QString memoryDevice() const;

    // WritesFail: a loop device over an anonymous memory file of the test's own
    // (attached through /proc, found again by that file with `losetup -j`), whose size
    // is sealed after the attach, so the failure does not depend on any file system's
    // free-space accounting.
    int m_memory = -1;
    // WritesForgotten: a loop device over a file that this process serves through FUSE.
    std::unique_ptr<ForgetfulFuseFile> m_forgetful;
    std::unique_ptr<ScratchLoopDevice> m_forgetfulLoop;
    QString m_device;
    QString m_error;
};
