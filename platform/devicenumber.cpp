/*
 * Reads text such as "8:16" into its two halves: the text is trimmed and cut at its first colon,
 * and unless both halves are unsigned decimal numbers there is no value.
 */
#include "devicenumber.h"

#include <QByteArray>

namespace olvn_obrel {

std::optional<DeviceNumber> ParseDeviceNumber(QByteArrayView text)
{
    const QByteArray trimmed = text.toByteArray().trimmed();
    const qsizetype colon = trimmed.indexOf(':');
    if (colon <= 0)
        return std::nullopt;
    bool majorOk = false;
    bool minorOk = false;
    const quint32 major = trimmed.left(colon).toUInt(&majorOk);
    const quint32 minor = trimmed.mid(colon + 1).toUInt(&minorOk);
    if (!majorOk || !minorOk)
        return std::nullopt;
    return DeviceNumber{major, minor};
}

} // namespace olvn_obrel
