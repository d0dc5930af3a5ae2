#pragma once

// The result of PlatformQuirks::unmountDisk and PlatformQuirks::ejectDisk.
// The values are stable: callers compare the int they get with 0.
enum class DiskOperationResult : int {
    Success = 0,      // done; also a disk that had nothing mounted
    InvalidDrive = 1, // no such disk, or the system does not know it
    AccessDenied = 2, // not permitted or not privileged
    Busy = 3,         // in use, or no answer within the time limit
    Error = 4,        // anything else
};
