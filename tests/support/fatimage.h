#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The end of a program run by a test.
struct ToolRun {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs a program to its end with the given standard input. Programs that do
// not start give exit code -1.
ToolRun runTool(const QString &program, const QStringList &arguments, const QByteArray &input = {});

// A disk image file with a partition table and one FAT partition, made with
// sfdisk and mkfs.fat, and read back with mtools and fsck.fat (on a copy of
// the partition alone). The partition starts at 1 MiB.
class FatImage
{
public:
    enum class Table { Mbr, Gpt };
    struct Options {
        Table table = Table::Mbr;
        int fatBits = 16;
        quint64 partitionMiB = 16;
        int sectorsPerCluster = 0; // 0: mkfs.fat's choice
        int rootEntries = 0;       // FAT16 root directory size; 0: mkfs.fat's choice
        QString label;
    };

    // Makes the image at path; check isValid() and error().
    FatImage(const QString &path, const Options &options);

    bool isValid() const { return _error.isEmpty(); }
    QString error() const { return _error; }
    QString path() const { return _path; }
    quint64 partitionOffset() const { return _partitionOffset; }
    quint64 partitionLength() const { return _partitionLength; }

    QByteArray readImage() const;
    bool writeImage(const QByteArray &image) const;
    bool writeAt(quint64 offset, const QByteArray &bytes) const;

    // mtools on the partition; names are paths below the root, "/" between levels.
    bool copyIn(const QString &name, const QByteArray &contents) const;
    bool makeDirectory(const QString &name) const;
    bool setAttributes(const QString &attributes, const QString &name) const;
    ToolRun type(const QString &name) const;
    // Every file (not directory) below the root, as mdir lists it.
    QStringList listFiles() const;
    // fsck.fat -n on a copy of the partition.
    ToolRun check() const;

private:
    ToolRun _mtools(const QString &tool, QStringList arguments) const;

    QString _path;
    quint64 _partitionOffset = 1024 * 1024;
    quint64 _partitionLength = 0;
    QString _error;
};
