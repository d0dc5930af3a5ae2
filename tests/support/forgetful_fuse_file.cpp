/*
 * Serves a one-file FUSE file system from within this process, where the file claims more bytes
 * than it stores. The constructor creates the session, mounts it and starts a thread that runs the
 * request loop; the callbacks reach their state through the session's private data. Writes land in
 * a memory buffer as far as it goes and are dropped beyond it, yet are reported as complete. The
 * buffer is shared with contents(), which reads it directly from the caller's thread, so both
 * sides take the mutex. The destructor undoes the steps in reverse.
 */
#include "forgetful_fuse_file.h"

// Has to come before fuse.h, which uses it to choose the API its declarations follow.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kFileName = "card.img";

} // namespace

struct ForgetfulFuseFile::Server {
    qint64 claimedSize = 0;
    // Guards kept; claimedSize needs no lock because it is set before the loop thread starts and
    // not changed afterwards.
    std::mutex mutex;
    std::vector<char> kept; // the real capacity
    fuse *session = nullptr;
    std::thread loop;

    // Works only inside a FUSE callback, where the context belongs to the request being served.
    static Server *self() { return static_cast<Server *>(fuse_get_context()->private_data); }

    static bool isFile(const char *path) { return path[0] == '/' && std::strcmp(path + 1, kFileName) == 0; }

    static int getattr(const char *path, struct stat *st, fuse_file_info *)
    {
        std::memset(st, 0, sizeof *st);
        if (std::strcmp(path, "/") == 0) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        }
        if (!isFile(path))
            return -ENOENT;
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        // Reports the claimed size, so a loop device attached to the file takes that as its
        // capacity.
        st->st_size = self()->claimedSize;
        return 0;
    }

    static int open(const char *path, fuse_file_info *fi)
    {
        if (!isFile(path))
            return -ENOENT;
        // Bypasses the page cache for this file. Otherwise the kernel could answer a read from
        // cached pages and return bytes that were meant to be forgotten.
        fi->direct_io = 1;
        return 0;
    }

    // The part of [offset, offset + size) that lies within the claimed size.
    static size_t clipped(size_t size, off_t offset)
    {
        // With 8192 bytes claimed, 4096 bytes at offset 6000 are clipped to 2192. An offset at or
        // past the end gives 0, so the subtraction cannot go negative.
        const qint64 claimed = self()->claimedSize;
        return offset >= claimed ? 0 : static_cast<size_t>(std::min<qint64>(qint64(size), claimed - offset));
    }

    static int read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *)
    {
        Server *server = self();
        size = clipped(size, offset);
        // Zeroing the whole range first makes everything past the real capacity read as zeros; the
        // copy then fills in what is kept.
        std::memset(buffer, 0, size);
        std::lock_guard lock(server->mutex);
        const auto realSize = static_cast<off_t>(server->kept.size());
        if (offset < realSize)
            std::memcpy(buffer, server->kept.data() + offset, std::min<size_t>(size, size_t(realSize - offset)));
        return static_cast<int>(size);
    }

    static int write(const char *, const char *data, size_t size, off_t offset, fuse_file_info *)
    {
        Server *server = self();
        size = clipped(size, offset);
        // Only a write starting at or past the claimed end is refused; one that crosses it is
        // shortened.
        if (size == 0)
            return -ENOSPC;
        std::lock_guard lock(server->mutex);
        const auto realSize = static_cast<off_t>(server->kept.size());
        if (offset < realSize)
            std::memcpy(server->kept.data() + offset, data, std::min<size_t>(size, size_t(realSize - offset)));
        // Reports the full clipped size even where bytes were dropped. With 1000 real bytes, a
        // write of 200 at offset 900 stores 100 and still returns 200.
        return static_cast<int>(size);
    }

    static int fsync(const char *, int, fuse_file_info *) { return 0; }
};

QString ForgetfulFuseFile::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("mounting a FUSE file system needs root here");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("the kernel offers no FUSE (/dev/fuse missing)");
    return {};
}

ForgetfulFuseFile::ForgetfulFuseFile(qint64 claimedSize, qint64 realSize)
    : m_mountPoint(QDir::tempPath() + QStringLiteral("/tavix-forgetful-XXXXXX"))
    , m_server(std::make_unique<Server>())
{
    if (!m_mountPoint.isValid()) {
        m_error = QStringLiteral("cannot create a mount point");
        return;
    }
    m_server->claimedSize = claimedSize;
    m_server->kept.assign(static_cast<size_t>(realSize), 0);

    // Static because the table is the same for each instance; the state that differs is passed to
    // fuse_new() as private data.
    static const fuse_operations operations = [] {
        fuse_operations ops{};
        ops.getattr = &Server::getattr;
        ops.open = &Server::open;
        ops.read = &Server::read;
        ops.write = &Server::write;
        ops.fsync = &Server::fsync;
        return ops;
    }();
    char program[] = "tavix-forgetful-card";
    char *argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    m_server->session = fuse_new(&args, &operations, sizeof operations, m_server.get());
    fuse_opt_free_args(&args);
    if (!m_server->session) {
        m_error = QStringLiteral("fuse_new failed");
        return;
    }
    if (fuse_mount(m_server->session, QFile::encodeName(m_mountPoint.path()).constData()) != 0) {
        m_error = QStringLiteral("cannot mount the FUSE file system on %1").arg(m_mountPoint.path());
        // Destroyed and cleared here so that the destructor returns early instead of destroying
        // the session again.
        fuse_destroy(m_server->session);
        m_server->session = nullptr;
        return;
    }
    m_mounted = true;
    fuse *session = m_server->session;
    // Started after the mount, because the loop reads its requests from the mounted connection.
    m_server->loop = std::thread([session] { fuse_loop(session); });
}

ForgetfulFuseFile::~ForgetfulFuseFile()
{
    if (!m_server->session)
        return;
    if (m_mounted) {
        // Unmounting ends the connection, and with it the loop's wait for the next request.
        fuse_exit(m_server->session);
        fuse_unmount(m_server->session);
        // The thread still uses the session, so it has to end before fuse_destroy(). A joinable
        // std::thread would also terminate the process when destroyed.
        m_server->loop.join();
    }
    fuse_destroy(m_server->session);
}

QString ForgetfulFuseFile::filePath() const
{
    return m_mountPoint.filePath(QString::fromLatin1(kFileName));
}

// Reads the buffer without going through the mount, so it shows what was really kept. A range that
// crosses the real capacity is shortened, and one starting at or past it is empty.
QByteArray ForgetfulFuseFile::contents(qint64 offset, qint64 length) const
{
    std::lock_guard lock(m_server->mutex);
    const qint64 kept = qint64(m_server->kept.size());
    if (offset >= kept)
        return {};
    return QByteArray(m_server->kept.data() + offset, int(std::min(length, kept - offset)));
}
