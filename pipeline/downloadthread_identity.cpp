// Making sure the device just opened is the disk the user chose: the path may
// lead to another disk by now (a card swapped in the same reader, a loop
// device attached to another image), and that disk must not be touched.
#include "downloadthread.h"

#include <QDebug>

std::string DownloadThread::_diskIdentityMismatch(IdentityCheck check) const
{
    if (!_expectedDisk)
        return {};
    // Before the unmount the node's path is all there is; once open, the descriptor
    // itself says which disk it is, whatever the path leads to by then.
    const std::optional<olvn_obrel::DiskIdentity> actual =
        check == IdentityCheck::BeforeUnmount ? olvn_obrel::ReadDiskIdentityAtPath(_filename.toStdString())
                                              : olvn_obrel::ReadOpenedDiskIdentity(_fileOps->GetHandle());
    return actual ? olvn_obrel::DiskIdentityMismatch(*_expectedDisk, *actual) : std::string("the device cannot be examined");
}

bool DownloadThread::_confirmDiskIdentity(IdentityCheck check)
{
    const std::string mismatch = _diskIdentityMismatch(check);
    if (mismatch.empty())
        return true;
    qWarning() << "Disk identity check failed for" << _filename << ":" << mismatch.c_str();
    _emitErrorOnce(tr("The storage device '%1' is no longer the disk that was chosen: it was removed or replaced "
                      "by another one. Nothing has been written to it.\n\nPlease choose the storage device again.")
                       .arg(QString::fromUtf8(_filename)));
    return false;
}
