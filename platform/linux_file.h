#pragma once

#include <QByteArray>
#include <QFile>

namespace olvn_obrel {

// The file through which a raw block device is opened with the user's authorisation.
class LinuxFile : public QFile {
    Q_OBJECT
public:
    enum AuthOpenResult : int {
        AuthNotGranted = 0,
        AuthOpened = 1,
        AuthError = 2,
    };

    using QFile::QFile;

    // A raw device is random access.
    bool isSequential() const override { return false; }

    // Opens the block device at `path` read-write and exclusively: directly when the process
    // may, otherwise through UDisks2 on the system bus (polkit asks the user). Anything that
    // is not a block device is refused. On AuthOpened this file owns the descriptor.
    AuthOpenResult authOpen(const QByteArray &path);

    // Why the last authOpen() did not open, as an errno value where it is known
    // (ECANCELED: the user dismissed the prompt; EACCES: refused; EBUSY: in use); 0 otherwise.
    int authErrorCode() const { return m_authErrorCode; }

private:
    AuthOpenResult failed(AuthOpenResult result, int errorCode)
    {
        m_authErrorCode = errorCode;
        return result;
    }

    int m_authErrorCode = 0;
};

} // namespace olvn_obrel
