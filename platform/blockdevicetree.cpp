/*
 * Turns a device name into its whole disk plus the devices built on that disk, using the device
 * node and sysfs. ResolveBlockDeviceTree finds the device's canonical sysfs directory, steps up to
 * the parent when it is a partition, and lets TreeCollector walk down from there through
 * partitions and holders. Canonical paths matter throughout: a partition's parent directory is its
 * disk only in the real path, and the walk recognises visited devices by path.
 */
#include "blockdevicetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace olvn_obrel {

namespace {

constexpr quint32 kLoopMajor = 7;

std::optional<DeviceNumber> readDeviceNumber(const QString &sysDir)
{
    QFile file(sysDir + QStringLiteral("/dev"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ParseDeviceNumber(file.readAll());
}

bool isPartitionDir(const QString &sysDir)
{
    return QFileInfo::exists(sysDir + QStringLiteral("/partition"));
}

// The canonical sysfs directory of the named device, or empty.
QString sysDirFor(const QString &name, const BlockDeviceRoots &roots)
{
    struct stat st {};
    const QByteArray node = QFile::encodeName(roots.devRoot + QLatin1Char('/') + name);
    QString dir;
    // stat follows links such as the disk/by-id entries, and the major and minor numbers then lead
    // to sysfs whatever the node is called.
    if (::stat(node.constData(), &st) == 0) {
        if (!S_ISBLK(st.st_mode))
            return {};
        dir = QStringLiteral("%1/dev/block/%2:%3").arg(roots.sysRoot).arg(::major(st.st_rdev)).arg(::minor(st.st_rdev));
    } else {
        // No node (yet, or a name udev renamed): the kernel name alone.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") || name == QLatin1String("."))
            return {};
        dir = QStringLiteral("%1/class/block/%2").arg(roots.sysRoot, name);
    }
    // Empty when the path does not exist.
    return QFileInfo(dir).canonicalFilePath();
}

class TreeCollector
{
public:
    TreeCollector(const BlockDeviceRoots &roots, BlockDeviceTree &tree)
        : m_roots(roots)
        , m_tree(tree)
    {
    }

    // Adds the device in sysDir, its partitions and its holders.
    void add(const QString &sysDir)
    {
        if (m_visited.contains(sysDir))
            return;
        // Marked before the recursion, so a device reached twice, such as an md array on two
        // partitions of the disk, is listed once.
        m_visited.insert(sysDir);
        const std::optional<DeviceNumber> number = readDeviceNumber(sysDir);
        if (!number)
            return;
        // Appended before the recursion, so the disk comes first; the walk then goes depth first,
        // for example sdb, sdb1, dm-0, sdb2.
        m_tree.members.append({QFileInfo(sysDir).fileName(), *number});

        const QDir dir(sysDir);
        for (const QString &child : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString childDir = sysDir + QLatin1Char('/') + child;
            if (isPartitionDir(childDir))
                add(childDir);
        }
        const QDir holders(sysDir + QStringLiteral("/holders"));
        for (const QString &holder : holders.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString holderDir = QFileInfo(QStringLiteral("%1/class/block/%2").arg(m_roots.sysRoot, holder)).canonicalFilePath();
            if (!holderDir.isEmpty())
                add(holderDir);
        }
    }

private:
    const BlockDeviceRoots &m_roots;
    BlockDeviceTree &m_tree;
    QSet<QString> m_visited;
};

} // namespace

// The pointer refers into members and is valid only while that list is unchanged.
const BlockDevice *BlockDeviceTree::member(DeviceNumber number) const
{
    for (const BlockDevice &device : members) {
        if (device.number == number)
            return &device;
    }
    return nullptr;
}

std::optional<BlockDeviceTree> ResolveBlockDeviceTree(const QString &name, const BlockDeviceRoots &roots)
{
    QString diskDir = sysDirFor(name, roots);
    if (diskDir.isEmpty() || !readDeviceNumber(diskDir))
        return std::nullopt;
    if (isPartitionDir(diskDir))
        diskDir = QFileInfo(diskDir).path();
    const std::optional<DeviceNumber> diskNumber = readDeviceNumber(diskDir);
    if (!diskNumber)
        return std::nullopt;

    BlockDeviceTree tree;
    tree.disk = {QFileInfo(diskDir).fileName(), *diskNumber};
    // Tested on the disk, since a loop partition can have a different major number.
    tree.isLoop = diskNumber->major == kLoopMajor;
    TreeCollector(roots, tree).add(diskDir);
    return tree;
}

} // namespace olvn_obrel
