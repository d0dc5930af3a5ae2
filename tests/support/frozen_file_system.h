#pragma once

#include <QString>

// Freezes a file system that the test mounted (fsfreeze), so writes to files on it block,
// and thaws it when the object goes. Should the test process die first, a detached helper
// thaws it after `safetySeconds`.
class FrozenFileSystem {
public:
    explicit FrozenFileSystem(const QString &mountPoint, int safetySeconds = 60);
    ~FrozenFileSystem();
    FrozenFileSystem(const FrozenFileSystem &) = delete;
    FrozenFileSystem &operator=(const FrozenFileSystem &) = delete;

    bool isFrozen() const { return m_frozen; }
    QString error() const { return m_error; }
    void thaw();

private:
    QString m_mountPoint;
    bool m_frozen = false;
    qint64 m_safetyPid = 0;
    QString m_error;
};
