/*
 * Looks up the effective capability mask in a status file and tests one bit; an unreadable file, a
 * missing line or a bad number all count as no capability.
 */
#include "processprivilege.h"

#include <QFile>

#include <linux/capability.h>

namespace olvn_obrel {

bool HasAdminCapability(const QString &statusPath)
{
    QFile status(statusPath);
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (!line.startsWith("CapEff:"))
            continue;
        bool ok = false;
        const quint64 effective = line.mid(7).trimmed().toULongLong(&ok, 16);
        // CAP_SYS_ADMIN is a bit number, 21, so the mask tested is 0x200000.
        return ok && (effective & (quint64(1) << CAP_SYS_ADMIN));
    }
    return false;
}

} // namespace olvn_obrel
