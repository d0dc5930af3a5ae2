#pragma once

#include "unique_fd.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace olvn_obrel {

// A file that appears under its name only once it is complete. It is written as
// "<name>.part-XXXXXX" in the same directory, so that publishing it is one atomic
// rename, and it holds an exclusive lock on that staging file while it is open: a
// staging file that nobody holds any more was left by a process that died, and
// removeAbandoned() can take it away without touching one that is being written.
//
// One thread uses an object at a time.
class StagedFile
{
public:
    enum class Reservation {
        Reserved, // the blocks are allocated
        Sized, // the file system cannot reserve; the file only has its length (sparse)
        NoSpace, // the file system has too little room for it
        Failed, // another error; errorString() says which
    };

    StagedFile() = default;
    // Discards a file that was never published.
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Creates the staging file of `finalPath` exclusively (mode 0600).
    bool create(const QString &finalPath);

    bool isOpen() const { return _fd.isValid(); }
    QString finalPath() const { return _finalPath; }
    QString stagingPath() const { return _stagingPath; }
    // The system's text for the last failure.
    QString errorString() const { return _error; }

    // Makes the file `size` bytes long, with its blocks allocated where the file
    // system can do that. The write position stays where it was.
    Reservation reserve(qint64 size);

    // Writes all `len` bytes at the write position.
    bool write(const char *data, qint64 len);

    // Waits until the written data is on the medium.
    bool syncData();

    // Closes the file and renames it to its final name, replacing a file there.
    // On failure the staging file stays; discard() removes it.
    bool publish();

    // Closes and removes the staging file. True when a file was removed.
    bool discard();

    // The staging file name pattern of files named `finalNamePattern`
    // (e.g. "*.cache" gives "*.cache.part-*").
    static QString stagingPattern(const QString &finalNamePattern);

    // Removes the staging files of `finalNamePattern` in `directory` that no
    // StagedFile of any process holds. Where the file system has no locks, only
    // files untouched for a day count as abandoned. Returns the removed paths.
    static QStringList removeAbandoned(const QString &directory, const QString &finalNamePattern);

private:
    void setErrorFromErrno(int error);

    UniqueFd _fd;
    QString _finalPath;
    QString _stagingPath;
    QString _error;
};

} // namespace olvn_obrel
