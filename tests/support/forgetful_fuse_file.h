#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// One file in a FUSE file system that this process serves itself: it claims
// `claimedSize` bytes but keeps only its first `realSize`; writes past them are
// accepted and forgotten, and reads there return zeros, as the cheapest counterfeit
// cards do. Opened files bypass the page cache, so every read asks the "card".
// Unmounted when the object goes (detach any loop device over the file first). Needs root.
class ForgetfulFuseFile {
public:
    // Empty when this process can serve one, else why not (for QSKIP).
    static QString unavailableReason();

    ForgetfulFuseFile(qint64 claimedSize, qint64 realSize);
    ~ForgetfulFuseFile();
    ForgetfulFuseFile(const ForgetfulFuseFile &) = delete;
    ForgetfulFuseFile &operator=(const ForgetfulFuseFile &) = delete;

    bool isValid() const { return m_mounted; }
    QString error() const { return m_error; }
    QString filePath() const;
    // What the card really holds, from its start.
    QByteArray contents(qint64 offset, qint64 length) const;

    struct Server;

private:
    QTemporaryDir m_mountPoint;
    std::unique_ptr<Server> m_server;
    bool m_mounted = false;
    QString m_error;
};
