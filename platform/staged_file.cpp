/*
 * Writes a file under a temporary name beside its destination and renames it into place when it is
 * complete. create() makes and locks the staging file, reserve(), write() and syncData() work on
 * its descriptor, and publish() or discard() ends the cycle, after which create() can start
 * another. publish() does not sync, so a caller that needs the data on the medium before the name
 * changes calls syncData() first. removeAbandoned() works without an object and uses the same
 * flock to tell a live staging file from a leftover.
 */
#include "staged_file.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olvn_obrel {

namespace {

constexpr int CreateAttempts = 8;
// Without locks a staging file this old is taken to be left over.
constexpr qint64 UnlockedAbandonAgeSeconds = 24 * 60 * 60;

bool sameFile(const struct stat &a, const struct stat &b)
{
    // Inode numbers are unique only within one file system, so the device has to match too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

template<typename Call>
int retryOnInterrupt(Call call)
{
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

StagedFile::~StagedFile()
{
    discard();
}

void StagedFile::setErrorFromErrno(int error)
{
    _error = QString::fromLocal8Bit(std::strerror(error));
}

bool StagedFile::create(const QString &finalPath)
{
    discard();
    _finalPath = finalPath;
    const QByteArray nameTemplate = QFile::encodeName(finalPath + QStringLiteral(".part-XXXXXX"));
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        // mkostemp() overwrites the X's in its argument, so every attempt starts from a fresh
        // copy.
        QByteArray name = nameTemplate;
        UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) {
            setErrorFromErrno(errno);
            return false;
        }
        // Any other lock failure, as on a file system without locks, is accepted: the file is used
        // unlocked and removeAbandoned() judges it by age.
        if (retryOnInterrupt([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK)
            continue; // a cleaner holds it and is removing it
        // A cleaner may have taken the file away between its creation and the lock:
        // writing on would fill a file that no longer has a name.
        struct stat byDescriptor {};
        struct stat byName {};
        if (::fstat(fd.get(), &byDescriptor) != 0 || ::lstat(name.constData(), &byName) != 0
            || !sameFile(byDescriptor, byName))
            continue;
        _fd = std::move(fd);
        _stagingPath = QFile::decodeName(name);
        _error.clear();
        return true;
    }
    _error = QStringLiteral("staging file kept disappearing");
    return false;
}

StagedFile::Reservation StagedFile::reserve(qint64 size)
{
    if (!isOpen()) {
        _error = QStringLiteral("not open");
        return Reservation::Failed;
    }
    if (retryOnInterrupt([&] { return ::fallocate(_fd.get(), 0, 0, size); }) == 0)
        return Reservation::Reserved;
    int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS) {
        // This sets only the length, so later writes can still run out of space; hence Sized and
        // not Reserved.
        if (retryOnInterrupt([&] { return ::ftruncate(_fd.get(), size); }) == 0)
            return Reservation::Sized;
        error = errno;
    }
    setErrorFromErrno(error);
    return error == ENOSPC || error == EDQUOT ? Reservation::NoSpace : Reservation::Failed;
}

bool StagedFile::write(const char *data, qint64 len)
{
    if (!isOpen()) {
        _error = QStringLiteral("not open");
        return false;
    }
    while (len > 0) {
        // The kernel may take fewer bytes than asked: of 10000 bytes, 4096 written leaves 5904 for
        // the next pass. After a failure the bytes already written stay in the file.
        const ssize_t n = ::write(_fd.get(), data, static_cast<size_t>(len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setErrorFromErrno(errno);
            return false;
        }
        data += n;
        len -= n;
    }
    return true;
}

bool StagedFile::syncData()
{
    if (!isOpen()) {
        _error = QStringLiteral("not open");
        return false;
    }
    if (retryOnInterrupt([&] { return ::fdatasync(_fd.get()); }) != 0) {
        setErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool StagedFile::publish()
{
    if (!isOpen()) {
        _error = QStringLiteral("not open");
        return false;
    }
    // Renamed while still locked: once closed under its staging name a cleaner
    // could take it.
    if (::rename(QFile::encodeName(_stagingPath).constData(), QFile::encodeName(_finalPath).constData()) != 0) {
        setErrorFromErrno(errno);
        return false;
    }
    // An empty path tells discard() and the destructor that there is no staging name left to
    // unlink.
    _stagingPath.clear();
    _fd.reset();
    return true;
}

bool StagedFile::discard()
{
    bool removed = false;
    if (!_stagingPath.isEmpty())
        removed = ::unlink(QFile::encodeName(_stagingPath).constData()) == 0;
    // Closed after the unlink, so the lock covers the file until its name is gone.
    _fd.reset();
    _stagingPath.clear();
    return removed;
}

QString StagedFile::stagingPattern(const QString &finalNamePattern)
{
    return finalNamePattern + QStringLiteral(".part-*");
}

QStringList StagedFile::removeAbandoned(const QString &directory, const QString &finalNamePattern)
{
    QStringList removed;
    const QDir dir(directory);
    const QStringList names = dir.entryList({stagingPattern(finalNamePattern)},
                                            QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    // In seconds, like st_mtime: without locks a file changed 90000 s ago is past the 86400 s
    // limit, one changed exactly 86400 s ago is not.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        const QByteArray encoded = QFile::encodeName(path);
        // O_NOFOLLOW refuses a symbolic link put there since the listing, and O_NONBLOCK keeps the
        // open from hanging on a FIFO, which S_ISREG then drops.
        UniqueFd fd(::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat byDescriptor {};
        if (!fd || ::fstat(fd.get(), &byDescriptor) != 0 || !S_ISREG(byDescriptor.st_mode))
            continue;
        bool abandoned = false;
        // Getting the lock shows that no writer holds the file. It is kept through the unlink
        // below, so a create() that has just made this file notices and tries another name.
        if (retryOnInterrupt([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0)
            abandoned = true;
        else if (errno != EWOULDBLOCK)
            abandoned = now - byDescriptor.st_mtime > UnlockedAbandonAgeSeconds;
        if (!abandoned)
            continue;
        // The name must still be the file that was checked.
        struct stat byName {};
        if (::lstat(encoded.constData(), &byName) != 0 || !sameFile(byDescriptor, byName))
            continue;
        if (::unlink(encoded.constData()) == 0)
            removed << path;
    }
    return removed;
}

} // namespace olvn_obrel
