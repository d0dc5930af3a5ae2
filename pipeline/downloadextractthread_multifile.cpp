// The multi-file mode: a downloaded archive unpacked file by file onto the file
// system that the operating system mounted from the target device.
//
// Every entry is written at a path resolved below the mount point; the process's
// current directory, which every thread of the application shares, is never
// changed. A name that is absolute or climbs out with "..", or a link target that
// does, is refused, and the writer follows no symbolic link on the way, so no
// entry lands outside the mounted file system. Only regular files, directories and
// hard links to files of the same run are made: no symbolic link, device node, FIFO
// or socket, and no owner taken from the archive. A write that fails ends the run.
#include "downloadextractthread.h"

#include "drivelist.h"
#include "platformquirks.h"

#include <QDebug>

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// libarchive's reader and disk writer, freed however the run ends.
struct MultiFileArchives {
    struct archive *reader = archive_read_new();
    struct archive *writer = archive_write_disk_new();
    ~MultiFileArchives()
    {
        archive_read_free(reader);
        archive_write_free(writer);
    }
};

// The one mount point of the wanted whole disk, looked for three times a second
// apart while the system mounts it; empty when none or several are seen.
QByteArray findMountPoint(const QString &wantedDevice)
{
    QByteArray mountPoint;
    for (int round = 0; round < 3; ++round) {
        QThread::sleep(1);
        for (const Drivelist::DeviceDescriptor &disk : Drivelist::ListStorageDevices()) {
            if (QString::fromStdString(disk.device).toLower() == wantedDevice && disk.mountpoints.size() == 1)
                mountPoint = QByteArray::fromStdString(disk.mountpoints.front());
        }
    }
    return mountPoint;
}

// What a change into the directory would need: an absolute path to a
// directory that may be searched.
bool isUsableDirectory(const QByteArray &path)
{
    struct stat info {};
    return path.startsWith('/') && ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode)
           && ::access(path.constData(), X_OK) == 0;
}

// A name of the archive that stays below the directory it is extracted into.
bool isContainedName(const QByteArray &name)
{
    if (name.isEmpty() || name.startsWith('/'))
        return false;
    for (const QByteArray &part : name.split('/')) {
        if (part == "..")
            return false;
    }
    return true;
}

QByteArray below(const QByteArray &root, const QByteArray &name)
{
    return root + '/' + name;
}

// Points the entry (and a hard link's target) below root; false when a name
// would leave it.
bool resolveBelow(struct archive_entry *entry, const QByteArray &root)
{
    const char *path = archive_entry_pathname(entry);
    if (!path || !isContainedName(path))
        return false;
    const char *link = archive_entry_hardlink(entry);
    if (link && !isContainedName(link))
        return false;
    const QByteArray resolvedPath = below(root, path);
    archive_entry_copy_pathname(entry, resolvedPath.constData());
    if (link)
        archive_entry_copy_hardlink(entry, below(root, link).constData());
    return true;
}

// What the run makes of an entry.
enum class EntryKind { File, Directory, HardLink, Refused };

// A hard link is made only to a file this run extracted itself: one to a file that
// was there before would let the archive's data or a later failure reach it.
EntryKind kindOf(struct archive_entry *entry, const std::set<QByteArray> &extractedFiles)
{
    if (const char *target = archive_entry_hardlink(entry))
        return extractedFiles.count(target) ? EntryKind::HardLink : EntryKind::Refused;
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return EntryKind::File;
    case AE_IFDIR:
        return EntryKind::Directory;
    default:
        return EntryKind::Refused; // symbolic links, devices, FIFOs, sockets
    }
}

// The disk writer's account of its last failure, with the system's reason.
std::string writerError(struct archive *writer)
{
    const char *text = archive_error_string(writer);
    std::string message = text ? text : "Write failed";
    if (const int error = archive_errno(writer); error > 0)
        message += std::string(": ") + std::strerror(error);
    return message;
}

// A header the writer could not write because the medium failed, not because the
// entry was refused: the files it stands for would be missing from a "success".
bool isMediumFailure(struct archive *writer)
{
    switch (archive_errno(writer)) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
        return true;
    default:
        return false;
    }
}

QStringList asText(const QList<QByteArray> &names)
{
    QStringList text;
    for (const QByteArray &name : names)
        text << QString::fromLocal8Bit(name);
    return text;
}

// Removes the extracted files, then the directories they were put in, their
// parents included, deepest first; only those left empty go. The directory
// list is extended with every directory that was tried.
void removeExtracted(const QByteArray &root, const QList<QByteArray> &files, QList<QByteArray> &directories)
{
    for (const QByteArray &file : files) {
        for (QByteArray directory = file; directory.contains('/');) {
            directory.truncate(directory.lastIndexOf('/'));
            if (!directory.isEmpty() && directory != "." && !directories.contains(directory))
                directories.append(directory);
        }
        ::unlink(below(root, file).constData());
    }
    QList<QByteArray> deepestFirst = directories;
    std::stable_sort(deepestFirst.begin(), deepestFirst.end(),
                     [](const QByteArray &a, const QByteArray &b) { return a.count('/') > b.count('/'); });
    for (const QByteArray &directory : deepestFirst)
        ::rmdir(below(root, directory).constData());
}

} // namespace

void DownloadExtractThread::extractMultiFileRun()
{
    const auto fail = [this](const QString &message) {
        _fileOps->CancelAsyncIO();
        // Also stops the transfer, which has nobody to hand its bytes to now.
        _onDownloadError(message);
    };

    const QString device = PlatformQuirks::getEjectDevicePath(QString::fromUtf8(_filename));
    const QByteArray mountPoint = findMountPoint(device.toLower());
    if (mountPoint.isEmpty()) {
        fail(tr("Operating system did not mount FAT32 partition"));
        return;
    }
    if (!isUsableDirectory(mountPoint)) {
        fail(tr("Error changing to directory '%1'").arg(QString::fromLocal8Bit(mountPoint)));
        return;
    }

    // Every target is absolute once resolved below the mount point; the names
    // themselves were refused above when absolute.
    // No ARCHIVE_EXTRACT_OWNER: as root it would hand the files to whatever user the
    // archive names.
    const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                      | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

    QList<QByteArray> files;
    QList<QByteArray> directories;
    std::set<QByteArray> extractedFiles; // every regular file made, empty ones too
    MultiFileArchives archives;
    struct archive *a = archives.reader;
    struct archive *ext = archives.writer;
    bool writerClosed = false;
    const auto closeWriter = [ext, &writerClosed] {
        if (std::exchange(writerClosed, true))
            return;
        if (archive_write_close(ext) != ARCHIVE_OK)
            qDebug() << "Warning: Failed to properly close archive write handle";
    };
    try {
        archive_read_support_filter_all(a);
        archive_read_support_format_all(a);
        archive_write_disk_set_options(ext, flags);
        _configureArchiveOptions(a);
        _checkResult(archive_read_open(a, this, nullptr, &DownloadExtractThread::_archive_read,
                                       &DownloadExtractThread::_archive_close),
                     a);
        _logCompressionFilters(a);

        struct archive_entry *entry = nullptr;
        int r;
        while ((r = archive_read_next_header(a, &entry)) != ARCHIVE_EOF) {
            _checkResult(r, a);
            const QByteArray name = archive_entry_pathname(entry);
            const EntryKind kind = kindOf(entry, extractedFiles);
            if (kind == EntryKind::Refused) {
                qDebug() << "Refusing archive entry that is no file or directory:" << QString::fromLocal8Bit(name);
                continue;
            }
            if (!resolveBelow(entry, mountPoint)) {
                qDebug() << "Refusing archive entry outside the target:" << QString::fromLocal8Bit(name);
                continue;
            }
            // A link is only a second name: data that came with it would go to its target.
            if (kind == EntryKind::HardLink)
                archive_entry_set_size(entry, 0);
            if (archive_write_header(ext, entry) < 0) {
                if (isMediumFailure(ext))
                    throw std::runtime_error(writerError(ext));
                qDebug() << archive_error_string(ext);
                continue;
            }
            if (kind == EntryKind::File)
                extractedFiles.insert(name);
            if (kind == EntryKind::HardLink)
                files.append(name);
            if (archive_entry_size(entry) > 0) {
                (kind == EntryKind::Directory ? directories : files).append(name);
                for (;;) {
                    const void *block = nullptr;
                    size_t size = 0;
                    la_int64_t offset = 0;
                    r = archive_read_data_block(a, &block, &size, &offset);
                    if (r == ARCHIVE_EOF)
                        break;
                    _checkResult(r, a);
                    // The reader answers the same again on every call: the
                    // entry's data cannot be had.
                    if (r < ARCHIVE_WARN) {
                        const char *text = archive_error_string(a);
                        throw std::runtime_error(text ? text : "");
                    }
                    // The writer reports a failed write(2) as a mere warning; the
                    // file would keep its full length with the wrong contents.
                    if (archive_write_data_block(ext, block, size, offset) < ARCHIVE_OK)
                        throw std::runtime_error(writerError(ext));
                    _bytesWritten.fetch_add(static_cast<qint64>(size));
                }
            }
            _checkResult(archive_write_finish_entry(ext), ext);
        }

        // The download's last bytes (a zip's central directory, a tar's padding)
        // follow the archive's last entry: the hash covers them only once the
        // transfer has handed over all of its input.
        for (;;) {
            const void *rest = nullptr;
            const la_ssize_t n = _on_read(a, &rest);
            if (n == 0)
                break;
            if (n < 0) {
                if (_cancelled.load(std::memory_order_acquire))
                    break;
                throw std::runtime_error("Error reading the end of the download");
            }
        }

        const QByteArray hash = _downloadHash.result().toHex();
        qDebug() << "Hash of compressed multi-file zip:" << hash;
        // Catalogue hashes come in either case; only the digits have to match.
        if (!_cancelled.load(std::memory_order_acquire) && !_expectedHash.isEmpty()
            && _expectedHash.toLower() != hash) {
            qDebug() << "Mismatch with expected hash:" << _expectedHash;
            throw std::runtime_error("Download corrupt. SHA256 does not match");
        }

        if (_cachingEnabled.load(std::memory_order_acquire)) {
            if (const QByteArray cacheHash = _finishCacheFile(hash); !cacheHash.isEmpty()) {
                qDebug() << "Cache file created (async):";
                qDebug() << "  Image hash (uncompressed):" << hash;
                qDebug() << "  Cache file hash (compressed):" << cacheHash;
            }
        }

        // Directory times and the like are set when the writer closes: the
        // files are as the archive has them before success is told.
        closeWriter();
        _emitSuccessOnce();
    } catch (const std::exception &e) {
        closeWriter();
        _cancelCacheFile();
        qDebug() << "Deleting extracted files";
        removeExtracted(mountPoint, files, directories);
        qDebug() << "Extracted files:" << asText(files);
        qDebug() << "Extracted directories:" << asText(directories);
        if (!_cancelled.load(std::memory_order_acquire))
            fail(!_errorMessage.isEmpty() ? _errorMessage
                                          : tr("Error extracting archive: %1").arg(QString::fromUtf8(e.what())));
    }

    QThread::msleep(500);
    if (_ejectEnabled)
        PlatformQuirks::ejectDisk(device);
}
