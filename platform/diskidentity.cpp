/*
 * Collects what identifies a disk and compares two such records. ReadDiskIdentity gathers the
 * sysfs attributes; the path and descriptor variants start from a stat, find the disk's sysfs
 * entry by its device number and use ReadDiskIdentity for the rest. For an open block device, size
 * and sequence number are then asked of the descriptor itself. Attributes that cannot be read stay
 * empty or zero, and DiskIdentityMismatch skips those that are unknown on the expected side.
 */
#include "diskidentity.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace olvn_obrel {

namespace {

// First line of a sysfs attribute, trimmed; empty when there is none.
std::string readAttribute(const QString &dir, const QString &relative)
{
    QFile file(dir + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readLine(4096).trimmed();
    return line.toStdString();
}

// A missing attribute reads as empty text, which does not convert, so it gives no value just as
// malformed text does and is not mistaken for 0.
std::optional<uint64_t> readNumber(const QString &dir, const QString &relative)
{
    const std::string text = readAttribute(dir, relative);
    bool ok = false;
    const qulonglong value = QByteArray::fromStdString(text).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

std::string joined(const std::string &a, const std::string &b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return a + " " + b;
}

// A USB disk's serial number belongs to the USB device the disk hangs off,
// a few levels above the disk in sysfs.
std::string usbSerialAbove(const QString &sysfsDir)
{
    // The climb needs the real device path, since the parents of a symbolic link's own path are
    // not the devices above the disk.
    QString dir = QFileInfo(sysfsDir).canonicalFilePath();
    while (!dir.isEmpty() && dir.contains(QLatin1String("/devices/"))) {
        // The nearest directory with idVendor is the disk's own USB device; going on would reach
        // the hub it is plugged into. The climb therefore ends here even if there is no serial to
        // read.
        if (QFileInfo::exists(dir + QStringLiteral("/idVendor")))
            return readAttribute(dir, QStringLiteral("serial"));
        const QString parent = QFileInfo(dir).path();
        if (parent == dir)
            break;
        dir = parent;
    }
    return {};
}

std::string describeNumber(const std::optional<DeviceNumber> &number)
{
    if (!number)
        return "unknown";
    return std::to_string(number->major) + ":" + std::to_string(number->minor);
}

template<typename T>
std::string describe(const std::optional<T> &value)
{
    return value ? std::to_string(*value) : std::string("unknown");
}

// Appends one difference, so two of them read "size 1024 -> 2048; serial 'A1' -> 'B2'".
void note(std::string &out, const char *field, const std::string &expected, const std::string &actual)
{
    if (!out.empty())
        out += "; ";
    out += std::string(field) + " " + expected + " -> " + actual;
}

} // namespace

DiskIdentity ReadDiskIdentity(const std::string &sysfsDir)
{
    const QString dir = QString::fromStdString(sysfsDir);
    DiskIdentity identity;
    identity.number = ParseDeviceNumber(QByteArray::fromStdString(readAttribute(dir, QStringLiteral("dev"))));
    // A size of 2048 sectors gives 1048576 bytes; an unreadable one leaves 0, which means unknown.
    if (const std::optional<uint64_t> sectors = readNumber(dir, QStringLiteral("size")))
        identity.size = *sectors * 512; // sysfs counts 512-byte sectors whatever the block size
    identity.diskSeq = readNumber(dir, QStringLiteral("diskseq"));
    identity.backingFile = readAttribute(dir, QStringLiteral("loop/backing_file"));
    identity.model = joined(readAttribute(dir, QStringLiteral("device/vendor")),
                            readAttribute(dir, QStringLiteral("device/model")));
    if (identity.model.empty())
        identity.model = readAttribute(dir, QStringLiteral("device/name"));
    identity.serial = readAttribute(dir, QStringLiteral("device/serial"));
    // Asked only when the device has no serial attribute of its own, so a disk's own number wins
    // over that of its USB device.
    if (identity.serial.empty())
        identity.serial = usbSerialAbove(dir);
    identity.wwid = readAttribute(dir, QStringLiteral("wwid"));
    if (identity.wwid.empty())
        identity.wwid = readAttribute(dir, QStringLiteral("device/wwid"));
    return identity;
}

namespace {

// What the stat of a node or descriptor tells, completed from the disk's sysfs
// entry; nothing for what is neither a regular file nor a block device.
std::optional<DiskIdentity> IdentityOfStat(const struct stat &st, const std::string &sysDevBlock)
{
    if (S_ISREG(st.st_mode)) {
        DiskIdentity file;
        file.size = static_cast<uint64_t>(st.st_size);
        return file;
    }
    if (!S_ISBLK(st.st_mode))
        return std::nullopt;

    // Device 8:16 below "/sys/dev/block" gives "/sys/dev/block/8:16".
    const QString sysDir = QStringLiteral("%1/%2:%3")
                               .arg(QString::fromStdString(sysDevBlock))
                               .arg(::major(st.st_rdev))
                               .arg(::minor(st.st_rdev));
    // Empty when the entry does not exist; the identity then holds the device number alone instead
    // of failing.
    const QString canonical = QFileInfo(sysDir).canonicalFilePath();
    DiskIdentity identity = canonical.isEmpty() ? DiskIdentity() : ReadDiskIdentity(canonical.toStdString());
    // The number from the stat replaces whatever the "dev" attribute said, so it is known even
    // without a sysfs entry.
    identity.number = DeviceNumber{::major(st.st_rdev), ::minor(st.st_rdev)};
    return identity;
}

} // namespace

std::optional<DiskIdentity> ReadDiskIdentityAtPath(const std::string &path, const std::string &sysDevBlock)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a device node gives the identity of the disk
    // behind it.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return IdentityOfStat(st, sysDevBlock);
}

std::optional<DiskIdentity> ReadOpenedDiskIdentity(int fd, const std::string &sysDevBlock)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    // The descriptor, not the path, says which disk was opened.
    std::optional<DiskIdentity> identity = IdentityOfStat(st, sysDevBlock);
    // A regular file leaves here with its size from the stat; the ioctls below are for block
    // devices.
    if (!identity || !S_ISBLK(st.st_mode))
        return identity;
    uint64_t bytes = 0;
    // A failed query sets the size to unknown rather than keeping the sysfs value, whereas an
    // unanswered sequence query below leaves the sysfs value in place.
    identity->size = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
#ifdef BLKGETDISKSEQ
    uint64_t seq = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &seq) == 0)
        identity->diskSeq = seq;
#endif
    return identity;
}

std::string DiskIdentityMismatch(const DiskIdentity &expected, const DiskIdentity &actual)
{
    std::string out;
    // An empty optional differs from a filled one, so a number missing on the actual side is noted
    // as "8:16 -> unknown".
    if (expected.number && expected.number != actual.number)
        note(out, "device number", describeNumber(expected.number), describeNumber(actual.number));
    if (expected.size != 0 && expected.size != actual.size)
        note(out, "size", std::to_string(expected.size), std::to_string(actual.size));
    if (expected.diskSeq && expected.diskSeq != actual.diskSeq)
        note(out, "disk sequence", describe(expected.diskSeq), describe(actual.diskSeq));
    // The entries refer to the strings of both arguments without copying them, so the table must
    // not outlive this call.
    const struct {
        const char *name;
        const std::string &expected;
        const std::string &actual;
    } texts[] = {
        {"backing file", expected.backingFile, actual.backingFile},
        {"model", expected.model, actual.model},
        {"serial", expected.serial, actual.serial},
        {"wwid", expected.wwid, actual.wwid},
    };
    for (const auto &text : texts) {
        // The quotes keep an empty actual value visible in the log, as in "serial 'A1' -> ''".
        if (!text.expected.empty() && text.expected != text.actual)
            note(out, text.name, "'" + text.expected + "'", "'" + text.actual + "'");
    }
    return out;
}

} // namespace olvn_obrel
