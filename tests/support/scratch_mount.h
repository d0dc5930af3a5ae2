#pragma once

#include <QString>
#include <QTemporaryDir>

// A file system mounted by the test on a mount point of its own, unmounted when the object goes.
class ScratchMount {
public:
    // e.g. ScratchMount("tmpfs", "tmpfs", "size=4m") or ScratchMount("/dev/loop7", "ext4")
    ScratchMount(const QString &source, const QString &type, const QString &options = {});
    ~ScratchMount();
    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    bool isValid() const { return m_mounted; }
    QString error() const { return m_error; }
    QString mountPoint() const { return m_point.path(); }
    QString filePath(const QString &name) const { return m_point.filePath(name); }

private:
    QTemporaryDir m_point;
    bool m_mounted = false;
    QString m_error;
};
