#pragma once

#include "frozen_file_system.h"
#include "scratch_loop_device.h"
#include "scratch_mount.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A small ext4 file system of the test's own, on a loop device over a file in a
// temporary directory, whose writes can be held (fsfreeze) to play a cache disk
// that stops answering. Everything is thawed, unmounted and detached when it goes.
class StallableDisk {
public:
    // Empty when this process can make one, else why not (for QSKIP).
    static QString unavailableReason();

    explicit StallableDisk(qint64 size = 32 * 1024 * 1024);
    ~StallableDisk();
    StallableDisk(const StallableDisk &) = delete;
    StallableDisk &operator=(const StallableDisk &) = delete;

    bool isValid() const { return m_mount && m_mount->isValid(); }
    QString error() const { return m_error; }
    QString filePath(const QString &name) const { return m_mount->filePath(name); }
    QString mountPoint() const { return m_mount->mountPoint(); }

    // Every write to the file system blocks from now on, until thaw().
    bool freeze();
    void thaw();

private:
    QTemporaryDir m_backingDir;
    std::unique_ptr<ScratchLoopDevice> m_loop;
    std::unique_ptr<ScratchMount> m_mount;
    std::unique_ptr<FrozenFileSystem> m_frozen;
    QString m_error;
};
