#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

// A sysfs tree of block devices made by a test: /devices/.../block/<disk>
// with partition subdirectories, holders links, and the class/block and
// dev/block links that lead to them.
class FakeBlockTree
{
public:
    FakeBlockTree()
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("devices/virtual/block"));
        QDir(m_dir.path()).mkpath(QStringLiteral("class/block"));
        QDir(m_dir.path()).mkpath(QStringLiteral("dev/block"));
        QDir(m_dir.path()).mkpath(QStringLiteral("empty-dev"));
    }

    QString root() const { return m_dir.path(); }
    // A device root without nodes: names are looked up in sysfs alone.
    QString devRoot() const { return m_dir.filePath(QStringLiteral("empty-dev")); }

    void addDisk(const QString &name, const QString &number)
    {
        addDevice(QStringLiteral("devices/virtual/block/") + name, name, number, false);
    }

    void addPartition(const QString &disk, const QString &name, const QString &number)
    {
        addDevice(QStringLiteral("devices/virtual/block/%1/%2").arg(disk, name), name, number, true);
    }

    // holder is stacked on device (both already added).
    void addHolder(const QString &device, const QString &holder)
    {
        const QString deviceDir = QFileInfo(m_dir.filePath(QStringLiteral("class/block/") + device)).canonicalFilePath();
        QDir(deviceDir).mkpath(QStringLiteral("holders"));
        QFile::link(QFileInfo(m_dir.filePath(QStringLiteral("class/block/") + holder)).canonicalFilePath(),
                    deviceDir + QStringLiteral("/holders/") + holder);
    }

private:
    void addDevice(const QString &relativeDir, const QString &name, const QString &number, bool partition)
    {
        const QString dir = m_dir.filePath(relativeDir);
        QDir().mkpath(dir + QStringLiteral("/holders"));
        write(dir + QStringLiteral("/dev"), number + QLatin1Char('\n'));
        if (partition)
            write(dir + QStringLiteral("/partition"), QStringLiteral("1\n"));
        QFile::link(dir, m_dir.filePath(QStringLiteral("class/block/") + name));
        QFile::link(dir, m_dir.filePath(QStringLiteral("dev/block/") + number));
    }

    static void write(const QString &path, const QString &text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8());
    }

    QTemporaryDir m_dir;
};
