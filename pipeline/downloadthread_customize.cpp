// The first-boot customisation of a written image: files on its boot partition,
// edited through a block cache over the open device, so that the held-back
// first block reaches the device last, after every edit.
//
// The first-boot files carry Wi-Fi and account passwords: only which inputs are
// set is ever logged, never what they hold.
#include "downloadthread.h"

#include "devicewrapper.h"
#include "devicewrapperfatpartition.h"
#include "secureboot.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdlib>
#include <set>
#include <stdexcept>

namespace {

// Bit of _customisationFlags that asks for the signed boot image.
constexpr uint32_t signedBootImageFlag = 4;

// config.txt and cmdline.txt are a few KiB; what the image declares beyond
// this is refused before it is read.
constexpr quint64 maxEditedFileSize = 1024 * 1024;

// Built on the first call and shared afterwards. The names have to stay in lower case, because the
// clean-up in _createSecureBootFiles() looks up lower-cased paths in this list.
const QStringList &customisationFileNames()
{
    static const QStringList names = {QStringLiteral("firstrun.sh"), QStringLiteral("user-data"),
                                      QStringLiteral("meta-data"), QStringLiteral("network-config")};
    return names;
}

// The proper name of a first-boot file when path is one (without regard to
// case), else empty.
QString customisationFileName(const QString &path)
{
    for (const QString &name : customisationFileNames()) {
        // The whole path is compared: "User-Data" gives "user-data", but "overlays/user-data"
        // gives an empty string and counts as an ordinary boot file.
        if (path.compare(name, Qt::CaseInsensitive) == 0)
            return name;
    }
    return {};
}

// config.txt with each wanted line present and uncommented.
QByteArray mergeConfig(QByteArray config, const QByteArray &wanted)
{
    // A newline at the end of wanted yields an empty last piece, which is skipped.
    for (const QByteArray &line : wanted.split('\n')) {
        if (line.isEmpty())
            continue;
        // The commented form is tried first, so "#dtparam=spi=on" becomes "dtparam=spi=on" in its
        // old place. A line found nowhere goes to the end, after a line break if the text lacks
        // one: "a=1" with "b=2" wanted becomes "a=1\nb=2\n".
        const QByteArray commented = '#' + line;
        if (config.contains(commented))
            config.replace(commented, line);
        else if (config.contains('\n' + line))
            continue;
        else if (config.endsWith('\n'))
            config += line + '\n';
        else
            config += '\n' + line + '\n';
    }
    return config;
}

} // namespace

// Puts the held first block into the block cache, edits the files of partition 1 through it,
// syncs, optionally has the signed boot image built, syncs again and compares the first block on
// the device. The inputs are changed on the way: _cmdline and _cloudinit grow, so a second call
// would add the same text again. False means that the error has been reported, while closing the
// files is left to the caller. After true _firstBlock is null, so _writeComplete() does not write
// it a second time.
bool DownloadThread::_customizeImage()
{
    emit preparationStatusUpdate(tr("Customising OS..."));
    QElapsedTimer stepTimer;
    stepTimer.start();

    // Collected before the steps below extend _cmdline, so that the summary tells which inputs
    // were given and not what was added.
    QStringList pieces;
    if (!_config.isEmpty())
        pieces << QStringLiteral("config: set");
    if (!_cmdline.isEmpty())
        pieces << QStringLiteral("cmdline: set");
    if (!_firstrun.isEmpty())
        pieces << QStringLiteral("firstrun: set");
    if (!_cloudinit.isEmpty())
        pieces << QStringLiteral("cloudinit: set");
    if (!_cloudinitNetwork.isEmpty())
        pieces << QStringLiteral("network: set");
    if (_customisationFlags & signedBootImageFlag)
        pieces << QStringLiteral("secureboot: enabled");
    const QString metadata = pieces.join(QStringLiteral("; "));
    const auto stepMs = [&stepTimer] { return static_cast<uint>(stepTimer.elapsed()); };

    // The edits signal failure by exceptions; the handler below turns them into one reported error
    // and a false result.
    try {
        // Works on a borrowed pointer: _fileOps keeps the ownership and has to outlive the
        // wrapper.
        DeviceWrapper wrapper(_fileOps.get());

        // The partition table and the file system are read from the image's own
        // first block, which the device does not hold yet.
        const size_t heldSize = _firstBlock ? _firstBlockSize : 0;
        if (_firstBlock) {
            // From here on the wrapper has the block, so the memory can be freed. Its size was
            // saved beforehand for the comparison at the end.
            wrapper.pwrite(_firstBlock, _firstBlockSize, 0);
            _bytesWritten.fetch_add(static_cast<qint64>(_firstBlockSize));
            std::free(_firstBlock);
            _firstBlock = nullptr;
        }

        QElapsedTimer partitionTimer;
        partitionTimer.start();
        DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
        emit eventFatPartitionSetup(static_cast<uint>(partitionTimer.elapsed()), fat != nullptr);

        if (!_config.isEmpty())
            fat->writeFile(QStringLiteral("config.txt"),
                           mergeConfig(fat->readFile(QStringLiteral("config.txt"), maxEditedFileSize), _config));

        // The script runs only if the kernel command line names it, so file and parameters are
        // added together. The added text starts with a space because it is joined directly to what
        // is already there.
        if (!_firstrun.isEmpty() && _initFormat == "systemd") {
            fat->writeFile(QStringLiteral("firstrun.sh"), _firstrun);
            _cmdline += " systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot "
                        "systemd.unit=kernel-command-line.target";
        }

        // Both formats get the same files. Network settings alone are enough: meta-data and
        // network-config are then written without user-data.
        const bool initCloud = _initFormat == "cloudinit" || _initFormat == "cloudinit-olvn";
        const bool hasCloud = !_cloudinit.isEmpty() || !_cloudinitNetwork.isEmpty();
        qDebug() << "_customizeImage: _initFormat=" << _initFormat << "initCloud=" << (initCloud ? "true" : "false")
                 << "_cloudinit.isEmpty()=" << (_cloudinit.isEmpty() ? "true" : "false");

        if (initCloud && hasCloud) {
            // The time in milliseconds makes the id differ from one write to the next, as in
            // "olvn-obrel-1700000000000". cloud-init uses it to recognise a new instance, and the
            // same value goes into meta-data and the command line.
            const QByteArray instanceId = "olvn-obrel-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
            fat->writeFile(QStringLiteral("meta-data"), "instance-id: " + instanceId + '\n');
            _cmdline += " ds=nocloud;i=" + instanceId;
            if (!_cloudinit.isEmpty()) {
                // cloud-init recognises this format by its first line, so the header has to stand
                // before everything else.
                _cloudinit.prepend("#cloud-config\n");
                fat->writeFile(QStringLiteral("user-data"), _cloudinit);
            }
            if (!_cloudinitNetwork.isEmpty())
                fat->writeFile(QStringLiteral("network-config"), _cloudinitNetwork);
        }

        // Comes after the steps above because they extend _cmdline. The kernel command line is a
        // single line: trimmed() drops the final line break, so "root=x\n" and " ds=nocloud"
        // become "root=x ds=nocloud".
        if (!_cmdline.isEmpty())
            fat->writeFile(QStringLiteral("cmdline.txt"),
                           fat->readFile(QStringLiteral("cmdline.txt"), maxEditedFileSize).trimmed() + _cmdline);

        QElapsedTimer syncTimer;
        syncTimer.start();
        wrapper.sync();
        emit eventPartitionTableWrite(static_cast<uint>(syncTimer.elapsed()), true);

        // Runs after the edits, so that config.txt and cmdline.txt enter the signed image in their
        // edited form.
        if (_customisationFlags & signedBootImageFlag) {
            emit preparationStatusUpdate(tr("Creating signed boot image..."));
            if (!_createSecureBootFiles(fat))
                return false;
        }

        // The first block never went through the image's read-back: once it is
        // on the device, with the edits that fall into it, it is compared there.
        wrapper.sync();
        // A held size of 0 means that the block was not held back, and there is nothing to
        // compare.
        if (_verifyEnabled && heldSize != 0) {
            // The expected bytes come from the wrapper and not from the original block, since the
            // edits may have changed it. _deviceStartMatches() reads through _fileOps instead,
            // which is why the sync has to come first.
            QByteArray expected(static_cast<qsizetype>(heldSize), Qt::Uninitialized);
            wrapper.pread(expected.data(), heldSize, 0);
            if (!_deviceStartMatches(expected.constData(), heldSize)) {
                emit eventCustomisation(stepMs(), false, metadata);
                DownloadThread::_onDownloadError(
                    tr("Verifying write failed. Contents of SD card is different from what was written to it."));
                return false;
            }
        }
    } catch (const std::exception &e) {
        emit eventCustomisation(stepMs(), false, metadata);
        DownloadThread::_onDownloadError(QString::fromUtf8(e.what()));
        return false;
    }

    emit eventCustomisation(stepMs(), true, metadata);
    emit finalizing();
    return true;
}

// Reads the whole partition into memory, packs the boot files into boot.img, signs it, then
// empties the partition and writes image, signature and first-boot files. Deleting starts only
// when image and signature are in memory, so a missing key or a failed signing is found before a
// file is removed. On false the error has been reported; the caller does the last sync.
bool DownloadThread::_createSecureBootFiles(DeviceWrapperFatPartition *fat)
{
    // Returns false, so that a failing step can log, report and leave in one statement.
    const auto fail = [this](const char *logLine, const QString &message) {
        qDebug() << logLine;
        DownloadThread::_onDownloadError(message);
        return false;
    };

    qDebug() << "DownloadThread: creating secure boot files";
    // A path the user chose; the key itself is read only by the signing.
    const QString keyPath = QSettings().value(QStringLiteral("secureboot_rsa_key")).toString();
    if (keyPath.isEmpty())
        return fail("DownloadThread: no RSA key configured for secure boot",
                    tr("No RSA key configured for secure boot. Please select a key in App Options."));
    // Reported without fail() because both texts include the path.
    if (!QFile::exists(keyPath)) {
        qDebug() << "DownloadThread: RSA key file not found:" << keyPath;
        DownloadThread::_onDownloadError(tr("RSA key file not found: %1").arg(keyPath));
        return false;
    }

    emit preparationStatusUpdate(tr("Extracting boot partition files..."));
    const QMap<QString, QByteArray> files = SecureBoot::extractFatPartitionFiles(fat);
    if (files.isEmpty())
        return fail("DownloadThread: no files extracted from boot partition",
                    tr("Failed to extract boot partition files"));

    QMap<QString, QByteArray> bootFiles;
    QMap<QString, QByteArray> keptFiles;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // Splits the files in two: those with an empty name go into the image under their full
        // path, the first-boot files stay outside it under their proper name, so "User-Data" is
        // kept as "user-data".
        const QString name = customisationFileName(it.key());
        if (name.isEmpty()) {
            bootFiles.insert(it.key(), it.value());
            continue;
        }
        qDebug() << "DownloadThread: preserving customization file:" << it.key() << "(mapped to" << name << ")";
        keptFiles.insert(name, it.value());
    }
    if (bootFiles.isEmpty())
        return fail("DownloadThread: no boot files to package", tr("No boot files found to package"));
    qDebug() << "DownloadThread:" << bootFiles.size() << "boot files," << keptFiles.size() << "customization files";

    // The directory and both files in it are removed when this object goes out of scope, on the
    // failing ways out too.
    const QTemporaryDir tempDir;
    if (!tempDir.isValid())
        return fail("DownloadThread: failed to create temp directory", tr("Failed to create temporary directory"));
    const QString imagePath = tempDir.path() + QStringLiteral("/boot.img");
    const QString signaturePath = tempDir.path() + QStringLiteral("/boot.sig");

    emit preparationStatusUpdate(tr("Creating boot.img..."));
    if (!SecureBoot::createBootImg(bootFiles, imagePath))
        return fail("DownloadThread: failed to create boot.img", tr("Failed to create boot.img"));

    emit preparationStatusUpdate(tr("Signing boot image..."));
    if (!SecureBoot::generateBootSig(imagePath, keyPath, signaturePath))
        return fail("DownloadThread: failed to generate boot.sig", tr("Failed to generate boot.sig"));

    // Both results are loaded now, while the partition still has its old files.
    QFile imageFile(imagePath);
    if (!imageFile.open(QIODevice::ReadOnly))
        return fail("DownloadThread: failed to read boot.img", tr("Failed to read boot.img"));
    const QByteArray image = imageFile.readAll();
    QFile signatureFile(signaturePath);
    if (!signatureFile.open(QIODevice::ReadOnly))
        return fail("DownloadThread: failed to read boot.sig", tr("Failed to read boot.sig"));
    const QByteArray signature = signatureFile.readAll();

    emit preparationStatusUpdate(tr("Cleaning up boot partition..."));
    std::set<QString> directories;
    int deletedFiles = 0;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString &path = it.key();
        // Only the first part of the path is noted, and the set holds it once: "overlays/a.dtbo"
        // and "overlays/b.dtbo" both give "overlays". A file in the root has no slash and adds
        // nothing.
        if (const qsizetype slash = path.indexOf(QLatin1Char('/')); slash > 0)
            directories.insert(path.left(slash));
        if (customisationFileNames().contains(path.toLower())) {
            qDebug() << "DownloadThread: keeping customization file:" << path;
            continue;
        }
        qDebug() << "DownloadThread: attempting to delete:" << path;
        // A file that cannot be deleted is logged and left in place; the remaining ones are still
        // tried.
        if (!fat->deleteFile(path)) {
            qDebug() << "DownloadThread: WARNING - failed to delete:" << path;
            continue;
        }
        if (++deletedFiles % 50 == 0)
            qDebug() << "DownloadThread: deleted" << deletedFiles << "files so far...";
    }
    int deletedDirectories = 0;
    // Comes after the files, because a directory has to be empty before it can go. A failure here
    // is only logged as well.
    for (const QString &directory : directories) {
        if (fat->deleteFile(directory)) {
            ++deletedDirectories;
            qDebug() << "DownloadThread: deleted empty directory:" << directory;
        } else {
            qDebug() << "DownloadThread: warning - failed to delete directory" << directory;
        }
    }
    qDebug() << "DownloadThread: deleted" << deletedFiles << "files and" << deletedDirectories
             << "directories from partition";
    qDebug() << "DownloadThread: kept" << keptFiles.size() << "customization files";

    emit preparationStatusUpdate(tr("Syncing deletions to disk..."));
    qDebug() << "DownloadThread: syncing deletions to disk";
    // Sends the deletions to the device before the new files are written.
    fat->device()->sync();
    qDebug() << "DownloadThread: sync complete";

    emit preparationStatusUpdate(tr("Writing signed boot files..."));
    // Caught here so that the message names the secure boot files; the handler in
    // _customizeImage() would show the bare exception text.
    try {
        fat->writeFile(QStringLiteral("boot.img"), image);
        fat->writeFile(QStringLiteral("boot.sig"), signature);
        qDebug() << "DownloadThread: secure boot files written successfully";
    } catch (const std::exception &e) {
        qDebug() << "DownloadThread: failed to write secure boot files:" << e.what();
        DownloadThread::_onDownloadError(tr("Failed to write secure boot files: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }

    if (!keptFiles.isEmpty()) {
        emit preparationStatusUpdate(tr("Writing customization files..."));
        qDebug() << "DownloadThread: writing" << keptFiles.size() << "customization files back";
        for (auto it = keptFiles.cbegin(); it != keptFiles.cend(); ++it) {
            // Each file has its own handler: one that fails is logged, the others are still
            // written, and the result stays true.
            try {
                fat->writeFile(it.key(), it.value());
                qDebug() << "DownloadThread: wrote customization file:" << it.key();
            } catch (const std::exception &e) {
                qDebug() << "DownloadThread: WARNING - failed to write customization file" << it.key() << ":"
                         << e.what();
            }
        }
    }
    return true;
}
