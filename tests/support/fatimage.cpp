/*
 * Creates FAT disk images by driving command-line tools, and changes or inspects them the same
 * way. The constructor sizes the file, partitions it and formats the partition, stopping at the
 * first failure with its text in _error. After that, raw reads and writes address the whole image,
 * while the mtools helpers go through _mtools(), which points the tool at the partition's byte
 * offset. Every operation opens the file anew, so no handle or cached content is kept between
 * calls.
 */
#include "fatimage.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

ToolRun runTool(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The images are files, not floppies: no geometry checks.
    environment.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolRun run;
    // The fresh ToolRun still holds exit code -1 and empty output.
    if (!process.waitForStarted())
        return run;
    process.write(input);
    // Gives the program end of file on its input; one that reads to the end, as sfdisk does with
    // its script, would otherwise keep waiting.
    process.closeWriteChannel();
    process.waitForFinished(600000);
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    // A crash is reported as -1, like a program that did not start.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

FatImage::FatImage(const QString &path, const Options &options)
    : _path(path)
    , _partitionLength(options.partitionMiB * 1024 * 1024)
{
    // The default 16 MiB gives 32768 sectors of 512 bytes. With 1 MiB in front and 1 MiB behind,
    // the image is 18 MiB.
    const quint64 sectors = _partitionLength / 512;
    // Room for the backup GPT behind the partition.
    const quint64 imageSize = _partitionOffset + _partitionLength + 1024 * 1024;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(qint64(imageSize))) {
        _error = QStringLiteral("cannot create ") + path;
        return;
    }
    file.close();

    // The start of 2048 sectors is 1 MiB and has to agree with _partitionOffset and with the
    // mkfs.fat offset below.
    const QString script = options.table == Table::Mbr
        ? QStringLiteral("label: dos\nstart=2048, size=%1, type=%2\n")
              .arg(sectors)
              .arg(options.fatBits == 32 ? QStringLiteral("c") : QStringLiteral("e"))
        : QStringLiteral("label: gpt\nstart=2048, size=%1, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n").arg(sectors);
    const ToolRun partition = runTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), QStringLiteral("--no-reread"), QStringLiteral("--no-tell-kernel"), path}, script.toLatin1());
    if (partition.exitCode != 0) {
        _error = QStringLiteral("sfdisk: ") + QString::fromLocal8Bit(partition.errors);
        return;
    }

    // mkfs.fat takes this offset in sectors, unlike mtools, which takes bytes.
    QStringList mkfs{QStringLiteral("-F"), QString::number(options.fatBits), QStringLiteral("--offset=2048")};
    if (options.sectorsPerCluster)
        mkfs << QStringLiteral("-s") << QString::number(options.sectorsPerCluster);
    if (options.rootEntries)
        mkfs << QStringLiteral("-r") << QString::number(options.rootEntries);
    if (!options.label.isEmpty())
        mkfs << QStringLiteral("-n") << options.label;
    // The size argument counts KiB blocks, 16384 for 16 MiB. It keeps the file system inside the
    // partition instead of running on to the end of the file.
    mkfs << path << QString::number(_partitionLength / 1024);
    const ToolRun format = runTool(QStringLiteral("mkfs.fat"), mkfs);
    if (format.exitCode != 0)
        _error = QStringLiteral("mkfs.fat: ") + QString::fromLocal8Bit(format.errors);
}

QByteArray FatImage::readImage() const
{
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Replaces the whole file, so the image takes on the length of the given bytes.
bool FatImage::writeImage(const QByteArray &image) const
{
    QFile file(_path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(image) == image.size();
}

bool FatImage::writeAt(quint64 offset, const QByteArray &bytes) const
{
    // ReadWrite leaves the rest of the image in place; WriteOnly alone would truncate it.
    QFile file(_path);
    return file.open(QIODevice::ReadWrite) && file.seek(qint64(offset)) && file.write(bytes) == bytes.size();
}

ToolRun FatImage::_mtools(const QString &tool, QStringList arguments) const
{
    // Prepended in reverse, so the tool sees "-i path@@1048576" ahead of its own arguments. The
    // number after "@@" is the partition's start in bytes.
    arguments.prepend(_path + QStringLiteral("@@") + QString::number(_partitionOffset));
    arguments.prepend(QStringLiteral("-i"));
    return runTool(tool, arguments);
}

bool FatImage::copyIn(const QString &name, const QByteArray &contents) const
{
    const QString source = _path + QStringLiteral(".seed");
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        return false;
    file.close();
    // With -o an existing file is overwritten without a question, which nobody could answer here.
    // "::" stands for the image named by -i.
    const ToolRun run = _mtools(QStringLiteral("mcopy"), {QStringLiteral("-o"), source, QStringLiteral("::") + name});
    QFile::remove(source);
    return run.exitCode == 0;
}

bool FatImage::makeDirectory(const QString &name) const
{
    return _mtools(QStringLiteral("mmd"), {QStringLiteral("::") + name}).exitCode == 0;
}

bool FatImage::setAttributes(const QString &attributes, const QString &name) const
{
    return _mtools(QStringLiteral("mattrib"), {attributes, QStringLiteral("::") + name}).exitCode == 0;
}

ToolRun FatImage::type(const QString &name) const
{
    return _mtools(QStringLiteral("mtype"), {QStringLiteral("::") + name});
}

QStringList FatImage::listFiles() const
{
    // Lists recursively (-/), one bare path per line (-b), hidden files included (-a).
    const ToolRun run = _mtools(QStringLiteral("mdir"), {QStringLiteral("-/"), QStringLiteral("-b"), QStringLiteral("-a"), QStringLiteral("::")});
    QStringList files;
    for (const QString &line : QString::fromUtf8(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Directories end in a slash and are skipped; "::/boot/a.txt" becomes "boot/a.txt".
        if (line.startsWith(QLatin1String("::/")) && !line.endsWith(QLatin1Char('/')))
            files << line.mid(3);
    }
    return files;
}

// fsck.fat is given no offset, so the partition is first cut out into a file of its own. If that
// copy cannot be made in full, the result is the default ToolRun with exit code -1.
ToolRun FatImage::check() const
{
    const QString copy = _path + QStringLiteral(".partition");
    QFile image(_path);
    QFile file(copy);
    if (!image.open(QIODevice::ReadOnly) || !image.seek(qint64(_partitionOffset))
        || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(image.read(qint64(_partitionLength))) != qint64(_partitionLength))
        return {};
    // Flushes buffered bytes to disk before fsck.fat reads the copy.
    file.close();
    const ToolRun run = runTool(QStringLiteral("fsck.fat"), {QStringLiteral("-n"), copy});
    QFile::remove(copy);
    return run;
}
