#include "drivelist.h"

#include "drivelistlogging.h"
#include "mountinfo.h"
#include "sanitizefordisplay.h"

#include <QSysInfo>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace Drivelist {
namespace {

constexpr auto kBusUsb = "USB";
constexpr auto kBusSata = "SATA";
constexpr auto kBusScsi = "SCSI";
constexpr auto kBusNvme = "NVMe";
constexpr auto kBusSd = "SD";
constexpr auto kBusMmc = "MMC";
constexpr auto kBusVirtio = "VirtIO";
constexpr auto kBusVirtual = "Virtual Interface";

// Holders stacked deeper than this are a loop in the tree, not a real setup.
constexpr int kMaxHolderDepth = 16;

std::string trimmed(std::string text)
{
    const auto notBlank = [](unsigned char ch) { return !std::isspace(ch); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notBlank));
    text.erase(std::find_if(text.rbegin(), text.rend(), notBlank).base(), text.end());
    return text;
}

// First line of a sysfs attribute, trimmed; nothing when the file cannot be read.
std::optional<std::string> readAttribute(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (in.bad())
        return std::nullopt;
    return trimmed(line);
}

bool attributeIsOne(const fs::path &file)
{
    return readAttribute(file).value_or(std::string()) == "1";
}

std::optional<uint64_t> readNumber(const fs::path &file)
{
    const std::optional<std::string> text = readAttribute(file);
    if (!text || text->empty())
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

bool hasPrefixThenDigits(const std::string &text, std::string_view prefix)
{
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                       [](unsigned char ch) { return std::isdigit(ch); });
}

// eMMC boot areas and the replay-protected area show up as disks of their own
// but are parts of the eMMC that nobody writes an image to.
bool isEmmcHardwarePartition(const std::string &name)
{
    const size_t boot = name.find("boot");
    const size_t rpmb = name.find("rpmb");
    if (boot != std::string::npos && boot > 0)
        return hasPrefixThenDigits(name.substr(0, boot), "mmcblk") && hasPrefixThenDigits(name.substr(boot), "boot");
    if (rpmb != std::string::npos && rpmb > 0 && rpmb + 4 == name.size())
        return hasPrefixThenDigits(name.substr(0, rpmb), "mmcblk");
    return false;
}

bool isLoopName(const std::string &name)
{
    return hasPrefixThenDigits(name, "loop");
}

enum class Bus { Unknown, Usb, Mmc, Nvme, Ata, ScsiHost, Virtio, Virtual };

// The bus a disk hangs off, from the chain of devices in its canonical sysfs
// path ("devices/pci0000:00/0000:00:14.0/usb2/2-1/.../block/sdb"). The outermost
// transport wins: a USB card reader is USB, a USB disk behind its SCSI host too.
Bus busOf(const fs::path &relative)
{
    bool usb = false, mmc = false, nvme = false, ata = false, scsiHost = false, virtio = false, virtualTree = false;
    int index = 0;
    for (const fs::path &part : relative) {
        const std::string component = part.string();
        if (index++ == 1 && component == "virtual")
            virtualTree = true;
        usb = usb || hasPrefixThenDigits(component, "usb");
        mmc = mmc || component == "mmc_host";
        nvme = nvme || component == "nvme" || component == "nvme-subsystem";
        ata = ata || hasPrefixThenDigits(component, "ata");
        scsiHost = scsiHost || hasPrefixThenDigits(component, "host");
        virtio = virtio || hasPrefixThenDigits(component, "virtio");
    }
    if (usb)
        return Bus::Usb;
    if (mmc)
        return Bus::Mmc;
    if (nvme)
        return Bus::Nvme;
    if (ata)
        return Bus::Ata;
    if (scsiHost)
        return Bus::ScsiHost;
    if (virtio)
        return Bus::Virtio;
    if (virtualTree)
        return Bus::Virtual;
    return Bus::Unknown;
}

std::string relativeTo(const fs::path &path, const fs::path &base)
{
    return path.lexically_relative(base).generic_string();
}

// Whole disk of a block device's sysfs directory: a partition's parent, else itself.
fs::path wholeDiskDir(const fs::path &dir)
{
    std::error_code ec;
    return fs::exists(dir / "partition", ec) ? dir.parent_path() : dir;
}

bool hasEntries(const fs::path &dir)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

// Whole physical disks under a dm or md holder, following stacked holders
// (a file system on LVM on RAID ends on every disk of the array).
void collectPhysicalDisks(const fs::path &diskDir, std::set<std::string> &out, int depth)
{
    std::error_code ec;
    for (const fs::directory_entry &slave : fs::directory_iterator(diskDir / "slaves", ec)) {
        const fs::path slaveDir = fs::canonical(slave.path(), ec);
        if (ec)
            continue;
        const fs::path whole = wholeDiskDir(slaveDir);
        if (depth < kMaxHolderDepth && hasEntries(whole / "slaves"))
            collectPhysicalDisks(whole, out, depth + 1);
        else
            out.insert(whole.filename().string());
    }
}

std::vector<std::string> findPhysicalDisks(const std::string &name, const fs::path &diskDir)
{
    std::set<std::string> disks;
    collectPhysicalDisks(diskDir, disks, 0);
    std::vector<std::string> result(disks.begin(), disks.end());
    if (result.empty()) {
        qCDebug(lcDrivelist, "findPhysicalDisks: no whole disk under %s", name.c_str());
    } else {
        std::string joined;
        for (const std::string &disk : result)
            joined += (joined.empty() ? "" : ",") + disk;
        qCDebug(lcDrivelist, "findPhysicalDisks: %s -> %s", name.c_str(), joined.c_str());
    }
    return result;
}

// udev writes unsafe label bytes as "\xHH" in the link names.
std::string decodeLabel(const std::string &linkName)
{
    std::string out;
    for (size_t i = 0; i < linkName.size(); ++i) {
        unsigned value = 0;
        if (linkName[i] == '\\' && i + 3 < linkName.size() && linkName[i + 1] == 'x') {
            const char *first = linkName.data() + i + 2;
            const auto [end, error] = std::from_chars(first, first + 2, value, 16);
            if (error == std::errc() && end == first + 2) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(linkName[i]);
    }
    return out;
}

// Kernel name of a labelled block device -> its label.
std::map<std::string, std::string> readLabels(const fs::path &byLabel)
{
    std::map<std::string, std::string> labels;
    std::error_code ec;
    for (const fs::directory_entry &link : fs::directory_iterator(byLabel, ec)) {
        const fs::path target = fs::read_symlink(link.path(), ec);
        if (ec)
            continue;
        labels[target.filename().string()] = decodeLabel(link.path().filename().string());
    }
    return labels;
}

std::string mediaName(const fs::path &dir, Bus bus, const std::string &name)
{
    if (const auto dmName = readAttribute(dir / "dm" / "name"))
        return *dmName;
    if (isLoopName(name)) {
        const std::string backing = readAttribute(dir / "loop" / "backing_file").value_or(std::string());
        return fs::path(backing).filename().string();
    }
    if (bus == Bus::Mmc)
        return readAttribute(dir / "device" / "name").value_or(std::string());
    const std::optional<std::string> model = readAttribute(dir / "device" / "model");
    if (!model || model->empty())
        return std::string();
    // libata reports the placeholder vendor "ATA" for every disk.
    const std::string vendor = readAttribute(dir / "device" / "vendor").value_or(std::string());
    if (vendor.empty() || vendor == "ATA")
        return *model;
    return vendor + " " + *model;
}

std::string busTypeText(Bus bus, const fs::path &dir)
{
    switch (bus) {
    case Bus::Usb:
        return kBusUsb;
    case Bus::Mmc:
        return readAttribute(dir / "device" / "type").value_or(std::string()) == "SD" ? kBusSd : kBusMmc;
    case Bus::Nvme:
        return kBusNvme;
    case Bus::Ata:
        return kBusSata;
    case Bus::ScsiHost:
        return kBusScsi;
    case Bus::Virtio:
        return kBusVirtio;
    case Bus::Virtual:
        return kBusVirtual;
    case Bus::Unknown:
        break;
    }
    return std::string();
}

DeviceDescriptor errorEntry(const std::string &message)
{
    DeviceDescriptor entry;
    entry.device = kErrorDevice;
    entry.description = "Drive enumeration failed";
    entry.error = message;
    return entry;
}

bool isReadableDirectory(const std::string &path)
{
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    return !ec;
}

bool lessWithoutCase(const std::string &a, const std::string &b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

// The sysfs directory of the block device a mount comes from: by its device
// number, else (file systems such as btrfs report an anonymous number) by the
// device node named as the mount's source.
std::optional<fs::path> mountedDeviceDir(const olvn_obrel::MountEntry &mount, const SystemRoots &roots,
                                         const std::map<std::string, fs::path> &blockDirs)
{
    std::error_code ec;
    if (mount.device.major != 0) {
        const fs::path dir = fs::canonical(fs::path(roots.sysDevBlock)
                                               / (std::to_string(mount.device.major) + ":"
                                                  + std::to_string(mount.device.minor)),
                                           ec);
        if (!ec)
            return dir;
    }
    const std::string source = mount.source.toStdString();
    constexpr std::string_view devPrefix = "/dev/";
    if (source.compare(0, devPrefix.size(), devPrefix) != 0)
        return std::nullopt;
    const fs::path node = fs::path(roots.dev) / source.substr(devPrefix.size());
    fs::path resolved = fs::canonical(node, ec);
    if (ec)
        resolved = node;
    const auto found = blockDirs.find(resolved.filename().string());
    if (found == blockDirs.end())
        return std::nullopt;
    return found->second;
}

// The descriptor of one /sys/block entry, or nothing for an entry that is no
// whole disk to offer. `physicalDisks` gets the disks below a dm or md holder.
std::optional<DeviceDescriptor> describeDisk(const std::string &name, const fs::path &dir, const fs::path &sysRoot,
                                             std::vector<std::string> &physicalDisks)
{
    std::error_code ec;
    if (fs::exists(dir / "partition", ec)) {
        qCDebug(lcDrivelist, "ListStorageDevices: skipping %s (partition)", name.c_str());
        return std::nullopt;
    }
    if (isEmmcHardwarePartition(name)) {
        qCDebug(lcDrivelist, "ListStorageDevices: skipping %s (eMMC hardware partition)", name.c_str());
        return std::nullopt;
    }
    if (attributeIsOne(dir / "hidden")) {
        qCDebug(lcDrivelist, "ListStorageDevices: skipping %s (hidden)", name.c_str());
        return std::nullopt;
    }
    const std::optional<uint64_t> sectors = readNumber(dir / "size");
    if (!sectors) {
        qCDebug(lcDrivelist, "ListStorageDevices: skipping %s (no size)", name.c_str());
        return std::nullopt;
    }
    const bool isDiskImage = isLoopName(name) && !readAttribute(dir / "loop" / "backing_file").value_or("").empty();
    if (isLoopName(name) && !isDiskImage) {
        qCDebug(lcDrivelist, "ListStorageDevices: skipping %s (no backing file)", name.c_str());
        return std::nullopt;
    }

    const Bus bus = busOf(fs::path(relativeTo(dir, sysRoot)));
    DeviceDescriptor d;
    d.device = "/dev/" + name;
    // Linux has no separate raw node: the block device is opened for direct I/O.
    d.rawDevice = d.device;
    d.description = sanitizeForDisplay(mediaName(dir, bus, name));

    const fs::path parentDevice = fs::canonical(dir / "device", ec);
    if (!ec) {
        d.busPath = "/sys/" + relativeTo(parentDevice, sysRoot);
        d.busPathAbsent = false;
    }

    d.size = *sectors * 512; // sysfs counts 512-byte sectors whatever the disk's block size
    // A new number for every medium the node is given (an attached image, a changed card).
    d.mediumSequence = readNumber(dir / "diskseq").value_or(0);
    const uint64_t blockSize = readNumber(dir / "queue" / "logical_block_size").value_or(0);
    d.blockSize = d.logicalBlockSize = blockSize > 0 && blockSize <= UINT32_MAX ? static_cast<uint32_t>(blockSize) : 512;

    d.busType = busTypeText(bus, dir);
    d.spareFlag2 = true;
    d.isUsb = bus == Bus::Usb;
    d.isCard = d.busType == kBusSd;
    d.isVirtual = bus == Bus::Virtual;
    d.isScsi = d.busType == kBusSata || d.busType == kBusScsi || d.busType == kBusNvme;

    const bool removable = attributeIsOne(dir / "removable");
    // Hot-pluggable buses and attached images can be ejected whatever the
    // medium says about itself; many USB sticks claim to be fixed disks.
    const bool ejectable = d.isUsb || isDiskImage;
    const bool internal = !d.isUsb && !isDiskImage;
    d.isReadOnly = attributeIsOne(dir / "ro");
    d.isRemovable = removable || ejectable;
    d.isSystem = internal && !d.isCard && !removable;
    d.spareFlag1 = false;
    d.spareFlag3 = true;

    if (hasEntries(dir / "slaves")) {
        d.isVirtual = true;
        physicalDisks = findPhysicalDisks(name, dir);
        if (!physicalDisks.empty())
            d.physicalStore = physicalDisks.front();
    }

    qCDebug(lcDrivelist, "ListStorageDevices: %s size=%llu removable=%d system=%d", name.c_str(),
            static_cast<unsigned long long>(d.size), d.isRemovable, d.isSystem);
    return d;
}

// Adds each mounted volume to the disk it lives on; a volume on a dm or md
// holder goes to every physical disk below it, naming the holder.
void attributeMounts(const QList<olvn_obrel::MountEntry> &mounts, const SystemRoots &roots,
                     const std::map<std::string, fs::path> &blockDirs,
                     const std::map<std::string, std::vector<std::string>> &physicalDisksOf,
                     const std::map<std::string, size_t> &indexByName, std::vector<DeviceDescriptor> &disks)
{
    const std::map<std::string, std::string> labels = readLabels(roots.diskByLabel);
    for (const olvn_obrel::MountEntry &mount : mounts) {
        const std::optional<fs::path> deviceDir = mountedDeviceDir(mount, roots, blockDirs);
        if (!deviceDir)
            continue;
        const std::string wholeName = wholeDiskDir(*deviceDir).filename().string();
        std::vector<std::string> owners{wholeName};
        std::string container;
        if (const auto holder = physicalDisksOf.find(wholeName); holder != physicalDisksOf.end() && !holder->second.empty()) {
            container = wholeName;
            owners = holder->second;
        }
        const auto label = labels.find(deviceDir->filename().string());
        for (const std::string &owner : owners) {
            const auto index = indexByName.find(owner);
            if (index == indexByName.end())
                continue;
            DeviceDescriptor &d = disks[index->second];
            d.mountpoints.push_back(mount.mountPoint.toStdString());
            d.mountpointLabels.push_back(label == labels.end() ? std::string() : label->second);
            if (!container.empty())
                d.childDevices.push_back("/dev/" + container);
        }
    }
}

} // namespace

std::vector<DeviceDescriptor> ListStorageDevices(const SystemRoots &roots)
{
    qCInfo(lcDrivelist, "ListStorageDevices: Linux %s", qPrintable(QSysInfo::kernelVersion()));

    for (const std::string *tree : {&roots.sysBlock, &roots.sysDevBlock}) {
        if (!isReadableDirectory(*tree)) {
            qCCritical(lcDrivelist, "ListStorageDevices: failed to read %s", tree->c_str());
            return {errorEntry("Failed to enumerate drives: cannot read " + *tree)};
        }
    }
    // Without the mount table every disk would look unmounted, the system disk
    // included: better no list than that one.
    // A table without a single mount cannot be the real one: "/" is always mounted.
    const std::optional<QList<olvn_obrel::MountEntry>> mounts =
        olvn_obrel::ReadMountInfo(QString::fromStdString(roots.mountInfo));
    if (!mounts || mounts->isEmpty()) {
        qCCritical(lcDrivelist, "ListStorageDevices: failed to read %s", roots.mountInfo.c_str());
        return {errorEntry("Failed to enumerate drives: cannot read " + roots.mountInfo)};
    }

    std::error_code ec;
    const fs::path sysRoot = fs::canonical(fs::path(roots.sysBlock).parent_path(), ec);
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(roots.sysBlock, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end(), lessWithoutCase);
    qCInfo(lcDrivelist, "ListStorageDevices: found %lu disk entries", static_cast<unsigned long>(names.size()));

    std::vector<DeviceDescriptor> result;
    result.reserve(names.size());
    std::map<std::string, size_t> indexByName;
    std::map<std::string, std::vector<std::string>> physicalDisksOf;
    std::map<std::string, fs::path> blockDirs; // every disk and partition by kernel name

    for (const std::string &name : names) {
        const fs::path dir = fs::canonical(fs::path(roots.sysBlock) / name, ec);
        if (ec) {
            qCDebug(lcDrivelist, "ListStorageDevices: skipping %s (no sysfs device)", name.c_str());
            continue;
        }
        blockDirs[name] = dir;
        for (const fs::directory_entry &child : fs::directory_iterator(dir, ec)) {
            if (fs::exists(child.path() / "partition", ec))
                blockDirs[child.path().filename().string()] = child.path();
        }

        std::vector<std::string> physicalDisks;
        std::optional<DeviceDescriptor> d = describeDisk(name, dir, sysRoot, physicalDisks);
        if (!d)
            continue;
        if (!physicalDisks.empty())
            physicalDisksOf[name] = std::move(physicalDisks);
        indexByName[name] = result.size();
        result.push_back(std::move(*d));
    }
    attributeMounts(*mounts, roots, blockDirs, physicalDisksOf, indexByName, result);

    qCInfo(lcDrivelist, "ListStorageDevices: returning %zu devices", result.size());
    return result;
}

} // namespace Drivelist
