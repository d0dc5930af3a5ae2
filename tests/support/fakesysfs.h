#pragma once

// A fake machine for the disk enumeration: sysfs block tree, mount table and
// label links under a temporary directory, laid out as the kernel and udev lay
// out the real ones. Header-only; tests build one per scenario.

#include "drivelist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

class FakeSysfs
{
public:
    FakeSysfs()
    {
        QDir(root()).mkpath(QStringLiteral("sys/block"));
        QDir(root()).mkpath(QStringLiteral("sys/dev/block"));
        QDir(root()).mkpath(QStringLiteral("dev/disk/by-label"));
        QDir(root()).mkpath(QStringLiteral("proc/self"));
        writeFile(QStringLiteral("proc/self/mountinfo"), QByteArray());
    }

    bool isValid() const { return _dir.isValid(); }
    QString root() const { return _dir.path(); }

    Drivelist::SystemRoots roots() const
    {
        Drivelist::SystemRoots r;
        r.sysBlock = (root() + QStringLiteral("/sys/block")).toStdString();
        r.sysDevBlock = (root() + QStringLiteral("/sys/dev/block")).toStdString();
        r.mountInfo = (root() + QStringLiteral("/proc/self/mountinfo")).toStdString();
        r.dev = (root() + QStringLiteral("/dev")).toStdString();
        r.diskByLabel = (root() + QStringLiteral("/dev/disk/by-label")).toStdString();
        return r;
    }

    // A whole disk whose sysfs directory is sys/devices/<devicesPath> (ending in
    // the disk's name), linked from sys/block and sys/dev/block. Outside
    // "virtual/" it gets a "device" link to the device it hangs off (the
    // directory above, skipping a "block" level).
    void addDisk(const QString &devicesPath, const QString &majMin, quint64 sectors)
    {
        const QString dir = QStringLiteral("sys/devices/") + devicesPath;
        const QString name = QFileInfo(devicesPath).fileName();
        QDir(root()).mkpath(dir);
        writeFile(dir + QStringLiteral("/size"), QByteArray::number(sectors) + '\n');
        writeFile(dir + QStringLiteral("/dev"), majMin.toLatin1() + '\n');
        link(QStringLiteral("sys/block/") + name, dir);
        link(QStringLiteral("sys/dev/block/") + majMin, dir);
        if (!devicesPath.startsWith(QLatin1String("virtual/"))) {
            QString parent = QFileInfo(dir).path();
            if (QFileInfo(parent).fileName() == QLatin1String("block"))
                parent = QFileInfo(parent).path();
            link(dir + QStringLiteral("/device"), parent);
        }
        _diskDirs.insert(name, dir);
    }

    // A file below a disk's or partition's sysfs directory, as "removable",
    // "queue/logical_block_size", "device/model" or "loop/backing_file".
    void setAttribute(const QString &name, const QString &relative, const QByteArray &value)
    {
        writeFile(sysfsDir(name) + QLatin1Char('/') + relative, value + '\n');
    }

    void addPartition(const QString &disk, const QString &partition, const QString &majMin, int number)
    {
        const QString dir = sysfsDir(disk) + QLatin1Char('/') + partition;
        QDir(root()).mkpath(dir);
        writeFile(dir + QStringLiteral("/partition"), QByteArray::number(number) + '\n');
        writeFile(dir + QStringLiteral("/dev"), majMin.toLatin1() + '\n');
        link(QStringLiteral("sys/dev/block/") + majMin, dir);
        _diskDirs.insert(partition, dir);
    }

    // Makes `holder` (dm or md) sit on `slave`, a disk or a partition.
    void addSlave(const QString &holder, const QString &slave)
    {
        QDir(root()).mkpath(sysfsDir(holder) + QStringLiteral("/slaves"));
        QDir(root()).mkpath(sysfsDir(slave) + QStringLiteral("/holders"));
        link(sysfsDir(holder) + QStringLiteral("/slaves/") + slave, sysfsDir(slave));
        link(sysfsDir(slave) + QStringLiteral("/holders/") + holder, sysfsDir(holder));
    }

    // A line of the mount table; `mountPoint` is given plain and escaped here as the kernel does.
    void addMount(const QString &majMin, const QString &mountPoint, const QString &fsType, const QString &source)
    {
        QByteArray escaped;
        for (const char ch : mountPoint.toUtf8()) {
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\\')
                escaped += '\\' + QByteArray::number(static_cast<unsigned char>(ch), 8).rightJustified(3, '0');
            else
                escaped += ch;
        }
        ++_mountId;
        _mountInfo += QByteArray::number(_mountId + 20) + ' ' + QByteArray::number(_mountId == 1 ? 1 : 21) + ' '
            + majMin.toLatin1() + " / " + escaped + " rw,relatime shared:" + QByteArray::number(_mountId) + " - "
            + fsType.toLatin1() + ' ' + source.toUtf8() + " rw\n";
        writeFile(QStringLiteral("proc/self/mountinfo"), _mountInfo);
    }

    // A udev label link; `linkName` is the encoded name as udev writes it ("My\x20Stick").
    void addLabel(const QString &linkName, const QString &target)
    {
        link(QStringLiteral("dev/disk/by-label/") + linkName, QStringLiteral("dev/") + target);
    }

    // A device node stand-in under dev/: an empty file, or a link to `target` (relative to dev/).
    void addDevNode(const QString &path, const QString &target = QString())
    {
        if (target.isEmpty()) {
            writeFile(QStringLiteral("dev/") + path, QByteArray());
        } else {
            QDir(root()).mkpath(QFileInfo(QStringLiteral("dev/") + path).path());
            link(QStringLiteral("dev/") + path, QStringLiteral("dev/") + target);
        }
    }

    void writeFile(const QString &relative, const QByteArray &content) const
    {
        const QString path = root() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(content);
    }

private:
    QString sysfsDir(const QString &name) const { return _diskDirs.value(name); }

    // A relative symlink `from` -> `to`, both relative to the root, as sysfs has them.
    void link(const QString &from, const QString &to) const
    {
        const QString fromPath = root() + QLatin1Char('/') + from;
        QDir().mkpath(QFileInfo(fromPath).path());
        const QString target = QDir(QFileInfo(fromPath).path()).relativeFilePath(root() + QLatin1Char('/') + to);
        QFile::link(target, fromPath);
    }

    QTemporaryDir _dir;
    QHash<QString, QString> _diskDirs;
    QByteArray _mountInfo;
    int _mountId = 0;
};
