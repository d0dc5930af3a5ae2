#pragma once

#include <QMetaType>

#include <cstdint>
#include <string>
#include <vector>

namespace Drivelist {

// One whole disk as the enumeration sees it. A plain value type: snapshots of
// it are copied from the poll thread to the GUI thread.
struct DeviceDescriptor {
    std::string device;           // "/dev/sda"; "__error__" in the error entry
    std::string rawDevice;        // the node opened for raw access (the block device itself)
    std::string description;      // cleaned display name, may be empty
    std::string error;            // failure message of the error entry
    uint64_t size = 0;            // bytes
    uint64_t mediumSequence = 0;  // the kernel's number for the medium now in the device (diskseq), 0 when unknown
    uint32_t blockSize = 512;
    uint32_t logicalBlockSize = 512;
    std::string busType;          // "USB", "SATA", "SCSI", "NVMe", "SD", "MMC", "VirtIO", "Virtual Interface" or empty
    std::string spareText1;
    std::string spareText2;
    std::string busPath;          // sysfs path of the device the disk hangs off, when it has one
    std::string physicalStore;    // for a dm/md holder: the whole disk it is built on
    std::vector<std::string> mountpoints;
    std::vector<std::string> mountpointLabels; // parallel to mountpoints, empty where a volume has no label
    std::vector<std::string> childDevices;     // "/dev/<holder>" once per mounted volume of a holder attributed here
    bool isReadOnly = false;
    bool isSystem = false;
    bool isVirtual = false;
    bool isRemovable = false;
    bool isCard = false;
    bool isScsi = false;
    bool isUsb = false;
    bool spareFlag1 = false;
    bool spareFlag2 = true;
    bool busPathAbsent = true;
    bool spareFlag3 = true;
    bool isOlvnboot = false;
    uint16_t olvnbootProductId = 0;
    std::vector<uint8_t> olvnbootPortPath;
    std::string olvnbootChip;
    bool isFastbootStorage = false;
    std::string spareText3;
    std::string fastbootBlockDevice;
    std::string fastbootStorageType;
    std::vector<uint8_t> fastbootPortPath;
};

// Device name of the in-band failure entry.
inline constexpr auto kErrorDevice = "__error__";

} // namespace Drivelist

Q_DECLARE_METATYPE(std::vector<Drivelist::DeviceDescriptor>)
