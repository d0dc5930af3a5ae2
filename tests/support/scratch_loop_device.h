#pragma once

#include <QString>
#include <QStringList>

// A loop device over a backing file that the test creates, found again by that file's name
// (`losetup -j`), and detached together with the file when the object goes.
class ScratchLoopDevice {
public:
    // Empty when this process may attach loop devices, else why not (for QSKIP).
    static QString unavailableReason();
    // Takes a read-only mark (blockdev --setro) off a loop device that was just attached
    // for us: the kernel keeps that mark on the device after a previous user detached it.
    static void clearLeftoverReadOnlyMark(const QString &device);
    // The loop device that `losetup -j` lists for the file, or empty.
    static QString deviceOfBackingFile(const QString &backingFile);

    // Creates `backingFile` of `size` bytes (sparse) unless it exists, and attaches it with
    // the extra `losetup` options (e.g. "-b", "4096" or "-r").
    ScratchLoopDevice(const QString &backingFile, qint64 size, const QStringList &losetupOptions = {});
    ~ScratchLoopDevice();
    ScratchLoopDevice(const ScratchLoopDevice &) = delete;
    ScratchLoopDevice &operator=(const ScratchLoopDevice &) = delete;

    bool isValid() const { return !m_device.isEmpty(); }
    QString error() const { return m_error; }
    QString devicePath() const { return m_device; }
    QString backingFile() const { return m_backingFile; }

    // Detaches now (also done by the destructor); the backing file is removed.
    void detach();

private:
    QString m_backingFile;
    QString m_device;
    QString m_error;
    bool m_createdFile = false;
};
