/*
 * Opens a raw block device read-write and exclusively, then hands the descriptor to the QFile
 * base. The path is checked before the open and the descriptor after it, since only the second
 * check speaks for what was really opened. A direct open is tried first; a permission error leads
 * to UDisks2, while other errors end the attempt with their errno kept in m_authErrorCode.
 */
#include "linux_file.h"

#include "udisks_block_opener.h"
#include "unique_fd.h"

#include <QDBusConnection>
#include <QDebug>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace olvn_obrel {

namespace {

int openRetrying(const char *path, int flags)
{
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool isBlockDevice(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

} // namespace

LinuxFile::AuthOpenResult LinuxFile::authOpen(const QByteArray &path)
{
    m_authErrorCode = 0;
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        // errno is copied before the logging, which may overwrite it.
        const int error = errno;
        qDebug() << "authOpen: cannot inspect" << path << std::strerror(error);
        return failed(AuthError, error);
    }
    if (!S_ISBLK(st.st_mode)) {
        qDebug() << "authOpen: not a block device:" << path;
        return failed(AuthError, ENOTBLK);
    }

    // On a block device O_EXCL without O_CREAT makes the open fail with EBUSY while the device is
    // in use, for instance mounted.
    UniqueFd fd(openRetrying(path.constData(), O_RDWR | O_EXCL | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error != EACCES && error != EPERM) {
            qDebug() << "authOpen: open failed:" << path << std::strerror(error);
            return failed(AuthError, error);
        }
        qDebug() << "authOpen: no direct access to" << path << "- asking UDisks2";
        UDisksBlockOpener::Result granted =
            UDisksBlockOpener(QDBusConnection::systemBus()).openReadWrite(QString::fromLocal8Bit(path));
        switch (granted.outcome) {
        case UDisksBlockOpener::Outcome::NotAuthorized:
        case UDisksBlockOpener::Outcome::Dismissed:
            qDebug() << "authOpen: not authorised:" << granted.error;
            return failed(AuthNotGranted, granted.errorNumber);
        case UDisksBlockOpener::Outcome::Failed:
            qDebug() << "authOpen: UDisks2 failed:" << granted.error;
            return failed(AuthError, granted.errorNumber);
        case UDisksBlockOpener::Outcome::Opened:
            fd = std::move(granted.fd);
            break;
        }
    }
    // The path may have been swapped between the check and the open.
    if (!isBlockDevice(fd.get())) {
        qDebug() << "authOpen: opened something that is not a block device:" << path;
        return failed(AuthError, ENOTBLK);
    }

    qDebug() << "fd received:" << fd.get();
    if (!open(fd.get(), QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::ExistingOnly,
              QFileDevice::AutoCloseHandle))
        return failed(AuthError, 0);
    // Given up only after QFile has taken the number over with AutoCloseHandle, so that one owner
    // closes it, whether the open succeeds or not.
    fd.release();
    return AuthOpened;
}

} // namespace olvn_obrel
