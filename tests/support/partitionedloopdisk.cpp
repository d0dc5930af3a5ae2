/*
 * Builds a disk from an image file and takes it down again. create() sizes the image, writes the
 * partition table into it, attaches it and formats it; mount() then puts file systems under the
 * same temporary directory. release() keeps no list of what was made but asks the mount table and
 * losetup, so it also finds mounts that another program made below the directory. A step that
 * fails stores its message in m_error and returns false, leaving what exists so far to the
 * destructor.
 */
#include "partitionedloopdisk.h"

#include "scratch_loop_device.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int kImageMiB = 48;

// Mount points below dir, as the mount table lists them, deepest last.
QStringList mountsBelow(const QString &dir)
{
    QStringList found;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return found;
    // The slash on both sides makes whole path components match: /tmp/a covers /tmp/a and /tmp/a/b
    // but not /tmp/ab.
    const QByteArray prefix = QFile::encodeName(dir) + '/';
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // In mountinfo the fifth field, index 4, is the mount point; the size check skips the
        // empty piece after the last newline.
        if (fields.size() > 4 && (fields.at(4) + '/').startsWith(prefix))
            found << QFile::decodeName(fields.at(4));
    }
    return found;
}

} // namespace

PartitionedLoopDisk::PartitionedLoopDisk(const QString &tag)
    : m_dir(QDir::tempPath() + QStringLiteral("/tavix-%1-XXXXXX").arg(tag))
{
}

PartitionedLoopDisk::~PartitionedLoopDisk()
{
    release();
}

QString PartitionedLoopDisk::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("loop devices and mounts need root");
    for (const char *tool : {"losetup", "sfdisk", "mkfs.ext4", "mount", "partx"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")}).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    if (!QFileInfo::exists(QStringLiteral("/dev/loop-control")))
        return QStringLiteral("no loop device support");
    return {};
}

QString PartitionedLoopDisk::imagePath() const
{
    return m_dir.filePath(QStringLiteral("disk.img"));
}

QString PartitionedLoopDisk::partition(int number) const
{
    // The kernel puts a "p" before the number when the disk's name ends in a digit: partition 1 of
    // /dev/loop3 is /dev/loop3p1.
    return QStringLiteral("%1p%2").arg(m_device).arg(number);
}

QString PartitionedLoopDisk::mountPath(const QString &relative) const
{
    return m_dir.filePath(QStringLiteral("mnt/") + relative);
}

bool PartitionedLoopDisk::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.start(program, arguments);
    // waitForFinished is also false when the program could not start. The exit status is checked
    // besides the code, since the code means nothing after a crash.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("%1 %2 failed: %3").arg(program, arguments.join(QLatin1Char(' ')),
                                                         QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    // Trimming drops the trailing newline, so a printed device path can be used as it is.
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    return true;
}

bool PartitionedLoopDisk::create(int partitions)
{
    m_partitions = partitions;
    QFile image(imagePath());
    if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(kImageMiB) << 20)) {
        m_error = QStringLiteral("cannot make %1").arg(imagePath());
        return false;
    }
    image.close();

    if (partitions > 0) {
        QString script = QStringLiteral("label: dos\n");
        // All but the last partition get an equal share and the last takes the rest. With two
        // partitions, 48 / 3 gives ",16M,L" and then ",,L".
        for (int i = 0; i < partitions; ++i)
            script += i + 1 < partitions ? QStringLiteral(",%1M,L\n").arg(kImageMiB / (partitions + 1)) : QStringLiteral(",,L\n");
        // run() cannot feed standard input, so sfdisk is driven here. It reads the script until
        // end of file, which closing the write channel provides. The table has to be in the image
        // before losetup -P scans it.
        QProcess sfdisk;
        sfdisk.start(QStringLiteral("sfdisk"), {QStringLiteral("-q"), imagePath()});
        sfdisk.write(script.toUtf8());
        sfdisk.closeWriteChannel();
        if (!sfdisk.waitForFinished(600000) || sfdisk.exitCode() != 0) {
            m_error = QStringLiteral("sfdisk failed: %1").arg(QString::fromLocal8Bit(sfdisk.readAllStandardError()));
            return false;
        }
    }

    // --find picks a free device and --show prints its name, which lands in m_device.
    if (!run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), QStringLiteral("-P"), imagePath()}, &m_device))
        return false;
    ScratchLoopDevice::clearLeftoverReadOnlyMark(m_device);

    if (partitions > 0) {
        // Kernels built without partition table parsers leave the scan empty;
        // partx adds the partitions from user space then.
        const QString sysPartition = QStringLiteral("/sys/class/block/%1").arg(QFileInfo(partition(1)).fileName());
        if (!QFileInfo::exists(sysPartition) && !run(QStringLiteral("partx"), {QStringLiteral("-a"), m_device}))
            return false;
        // Device nodes can appear some time after the command that added the partitions returns,
        // so this polls for the highest-numbered one for up to a minute.
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(partition(partitions)) && waited.elapsed() < 60000)
            QThread::msleep(20);
        for (int i = 1; i <= partitions; ++i) {
            if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), partition(i)}))
                return false;
        }
    } else if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), m_device})) {
        return false;
    }
    return true;
}

bool PartitionedLoopDisk::mount(const QString &node, const QString &relative)
{
    const QString target = mountPath(relative);
    QDir().mkpath(target);
    // A tmpfs has no backing device; the name passed in its place is only a label in the mount
    // table.
    if (node == QLatin1String("tmpfs"))
        return run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("tavix-test"), target});
    return run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), node, target});
}

bool PartitionedLoopDisk::isMounted(const QString &relative) const
{
    // Compares whole path strings, so relative has to be spelled as the mount table shows it,
    // without a trailing slash.
    return mountsBelow(m_dir.path()).contains(mountPath(relative));
}

QStringList PartitionedLoopDisk::attachedDevices() const
{
    QProcess losetup;
    losetup.start(QStringLiteral("losetup"), {QStringLiteral("-j"), imagePath(), QStringLiteral("-O"), QStringLiteral("NAME"), QStringLiteral("-n")});
    losetup.waitForFinished(600000);
    QStringList devices = QString::fromLocal8Bit(losetup.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &device : devices)
        device = device.trimmed();
    return devices;
}

void PartitionedLoopDisk::release()
{
    // An invalid QTemporaryDir has an empty path, whose prefix "/" would match every mount on the
    // machine.
    if (!m_dir.isValid())
        return;
    // Deepest first; a mount of ours stacked twice shows up twice. A file system that
    // is still busy a minute on is detached lazily, so nothing of ours stays in the tree.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QStringList mounts = mountsBelow(m_dir.path());
        if (mounts.isEmpty())
            break;
        const int flags = UMOUNT_NOFOLLOW | (waited.elapsed() > 60000 ? MNT_DETACH : 0);
        // More slashes means deeper. A file system with another mounted inside it is busy, so
        // children must go before parents.
        std::sort(mounts.begin(), mounts.end(), [](const QString &a, const QString &b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
        // The results are not checked here; reading the mount table again on the next round shows
        // what is left.
        for (const QString &mountPoint : std::as_const(mounts))
            ::umount2(QFile::encodeName(mountPoint).constData(), flags);
        if (flags & MNT_DETACH)
            break;
        if (!mountsBelow(m_dir.path()).isEmpty())
            QThread::msleep(100);
    }
    // Comes after the unmounting because a mounted file system keeps its loop device in use. The
    // image still exists at this point, as m_dir is destroyed after the destructor's body.
    for (const QString &device : attachedDevices()) {
        QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
    }
}
