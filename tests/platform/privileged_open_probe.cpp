// Opens a block device through CreatePlatformFileOperations() the way the application does,
// optionally after dropping root to "nobody" so that only the UDisks2 road is left, then
// writes a pattern at an unaligned offset through the one descriptor and reads it back.
//
//   privileged_open_probe DEVICE [--as-nobody]
//
// Exit status: 0 written and read back, 1 the open failed, 2 the round trip failed,
// 3 the privileges could not be dropped.

#include "file_operations.h"

#include "byte_pattern.h"

#include <QCoreApplication>

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kProbeOffset = 1000;
constexpr qsizetype kProbeSize = 2 * 4096 + 300;
constexpr uint32_t kProbeSeed = 77;

bool dropToNobody()
{
    constexpr uid_t nobody = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0
        && ::setresuid(nobody, nobody, nobody) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 3;
    if (argc > 2 && std::strcmp(argv[2], "--as-nobody") == 0 && ::geteuid() == 0 && !dropToNobody())
        return 3;
    std::printf("uid=%d\n", int(::geteuid()));
    QCoreApplication app(argc, argv);

    auto device = olvn_obrel::CreatePlatformFileOperations();
    if (device->OpenDevice(argv[1]) != olvn_obrel::FileError::Success)
        return 1;
    const QByteArray pattern = patternBytes(kProbeSize, kProbeSeed);
    QByteArray back(kProbeSize, '\0');
    size_t got = 0;
    const bool ok = device->Seek(kProbeOffset) == olvn_obrel::FileError::Success
        && device->WriteSequential(reinterpret_cast<const uint8_t *>(pattern.constData()), pattern.size())
            == olvn_obrel::FileError::Success
        && device->ForceSync() == olvn_obrel::FileError::Success
        && device->Seek(kProbeOffset) == olvn_obrel::FileError::Success
        && device->ReadSequential(reinterpret_cast<uint8_t *>(back.data()), back.size(), got)
            == olvn_obrel::FileError::Success
        && back.left(qsizetype(got)) == pattern && device->Close() == olvn_obrel::FileError::Success;
    std::printf("roundtrip %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 2;
}
