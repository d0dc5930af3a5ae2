/*
 * Obtains the descriptor of a block device in stages: the path is checked, opened directly, passed
 * to the UDisks2 opener only when permission is missing, and the result is checked again before
 * QFile takes it over. Until that last step a UniqueFd holds the descriptor, so an early return
 * closes it.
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
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        qDebug() << "authOpen: cannot inspect" << path << std::strerror(errno);
        return AuthError;
    }
    if (!S_ISBLK(st.st_mode)) {
        qDebug() << "authOpen: not a block device:" << path;
        return AuthError;
    }

    UniqueFd fd(openRetrying(path.constData(), O_RDWR | O_EXCL | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because logging may change errno.
        const int error = errno;
        // Only missing permission leads to UDisks2. A device already claimed elsewhere makes
        // O_EXCL fail with EBUSY, which ends here.
        if (error != EACCES && error != EPERM) {
            qDebug() << "authOpen: open failed:" << path << std::strerror(error);
            return AuthError;
        }
        qDebug() << "authOpen: no direct access to" << path << "- asking UDisks2";
        UDisksBlockOpener::Result granted =
            UDisksBlockOpener(QDBusConnection::systemBus()).openReadWrite(QString::fromLocal8Bit(path));
        switch (granted.outcome) {
        case UDisksBlockOpener::Outcome::NotAuthorized:
            qDebug() << "authOpen: not authorised:" << granted.error;
            return AuthNotGranted;
        case UDisksBlockOpener::Outcome::Failed:
            qDebug() << "authOpen: UDisks2 failed:" << granted.error;
            return AuthError;
        case UDisksBlockOpener::Outcome::Opened:
            fd = std::move(granted.fd);
            break;
        }
    }
    // The path may have been swapped between the check and the open.
    if (!isBlockDevice(fd.get())) {
        qDebug() << "authOpen: opened something that is not a block device:" << path;
        return AuthError;
    }

    qDebug() << "fd received:" << fd.get();
    // AutoCloseHandle makes QFile close the descriptor later, so two owners exist for a moment.
    if (!open(fd.get(), QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::ExistingOnly,
              QFileDevice::AutoCloseHandle))
        return AuthError;
    // Given up only after open() has succeeded; on the failure path above the UniqueFd still
    // closes the descriptor.
    fd.release();
    return AuthOpened;
}

} // namespace olvn_obrel
