#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A loop disk a test makes for itself: an image file in a temporary directory
// of its own, a partition table written with sfdisk, ext4 on each partition (or
// on the whole disk), attached with "losetup -P". Mounts go below the same
// directory. Everything is found again by those names and released in the
// destructor: mounts under the directory, then every loop device that
// "losetup -j" reports for the image. Needs root.
class PartitionedLoopDisk
{
public:
    explicit PartitionedLoopDisk(const QString &tag);
    ~PartitionedLoopDisk();

    PartitionedLoopDisk(const PartitionedLoopDisk &) = delete;
    PartitionedLoopDisk &operator=(const PartitionedLoopDisk &) = delete;

    // Why loop disks cannot be made here, or empty when they can.
    static QString unavailableReason();

    // partitions 0: one file system on the whole disk.
    bool create(int partitions);
    QString errorString() const { return m_error; }

    QString device() const { return m_device; }
    QString partition(int number) const;
    QString imagePath() const;
    QString mountPath(const QString &relative) const;

    // Mounts node (a partition, the disk, or "tmpfs") on mountPath(relative).
    bool mount(const QString &node, const QString &relative);
    bool isMounted(const QString &relative) const;
    // Loop devices currently attached to the image.
    QStringList attachedDevices() const;

private:
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr);
    void release();

    QTemporaryDir m_dir;
    QString m_device;
    int m_partitions = 0;
    QString m_error;
};
