/*
 * Decides from routing tables and interface flags whether a default route leads out through a
 * working interface. HasUsableDefaultRoute asks UsableDefaultRouteInterface, which reads both
 * tables, reduces them to Route values with one parser per format and returns the first route that
 * passes every check. The table paths and the flag lookup come from NetworkRouteSources, so a
 * caller can replace them.
 */
#include "networkreachability.h"

#include "platformlog.h"

#include <QFile>
#include <QList>

#include <cstring>

#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace olvn_obrel {

namespace {

struct Route {
    QString interface;
    bool isDefault = false;
    quint32 flags = 0;
};

std::optional<QList<QByteArray>> readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().split('\n');
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, after a header line.
QList<Route> parseIpv4Routes(const QList<QByteArray> &lines)
{
    QList<Route> routes;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        // The mask at index 7 is the last field used. The empty piece after the final newline is
        // also dropped here.
        if (fields.size() < 8)
            continue;
        bool destinationOk = false;
        bool flagsOk = false;
        bool maskOk = false;
        const quint32 destination = fields.at(1).toUInt(&destinationOk, 16);
        const quint32 flags = fields.at(3).toUInt(&flagsOk, 16);
        const quint32 mask = fields.at(7).toUInt(&maskOk, 16);
        if (!destinationOk || !flagsOk || !maskOk)
            continue;
        routes.append({QString::fromLatin1(fields.at(0)), destination == 0 && mask == 0, flags});
    }
    return routes;
}

// Destination, prefix length, source, source prefix length, next hop, metric,
// reference count, use, flags, interface; no header.
QList<Route> parseIpv6Routes(const QList<QByteArray> &lines)
{
    QList<Route> routes;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // An address is 32 hex digits without colons. The length check lets the count of '0' below
        // stand for an all-zero address.
        if (fields.size() < 10 || fields.at(0).size() != 32)
            continue;
        bool prefixOk = false;
        bool flagsOk = false;
        // The prefix length is hexadecimal as well: "80" means 128.
        const uint prefixLength = fields.at(1).toUInt(&prefixOk, 16);
        const quint32 flags = fields.at(8).toUInt(&flagsOk, 16);
        if (!prefixOk || !flagsOk)
            continue;
        const bool anyDestination = fields.at(0).count('0') == 32;
        routes.append({QString::fromLatin1(fields.at(9)), anyDestination && prefixLength == 0, flags});
    }
    return routes;
}

bool interfaceIsUsable(const InterfaceFlagsLookup &lookup, const QString &interface)
{
    // An interface that the lookup does not know counts as unusable.
    const std::optional<uint> flags = lookup(interface);
    return flags && (*flags & IFF_UP) && (*flags & IFF_RUNNING) && !(*flags & IFF_LOOPBACK);
}

} // namespace

std::optional<uint> QueryInterfaceFlags(const QString &interface)
{
    const QByteArray name = interface.toLocal8Bit();
    // IFNAMSIZ includes the terminating zero, so a name may have at most 15 bytes. The zeroed
    // request supplies the terminator that memcpy does not copy.
    if (name.isEmpty() || name.size() >= IFNAMSIZ)
        return std::nullopt;
    // The socket only serves as a handle for the ioctl, so an IPv4 one also does for interfaces
    // that carry IPv6 routes.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    ifreq request {};
    std::memcpy(request.ifr_name, name.constData(), size_t(name.size()));
    const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    ::close(fd);
    if (!ok)
        return std::nullopt;
    // ifr_flags is a signed short; going through ushort keeps a set top bit from spreading, so
    // 0x8000 stays 0x8000 and does not become 0xFFFF8000.
    return uint(ushort(request.ifr_flags));
}

std::optional<QString> UsableDefaultRouteInterface(const NetworkRouteSources &sources)
{
    const auto ipv4Lines = readLines(sources.ipv4Routes);
    const auto ipv6Lines = readLines(sources.ipv6Routes);
    // One readable table is enough to go on, for example where IPv6 is absent.
    if (!ipv4Lines && !ipv6Lines)
        return std::nullopt;
    QList<Route> routes;
    if (ipv4Lines)
        routes += parseIpv4Routes(*ipv4Lines);
    if (ipv6Lines)
        routes += parseIpv6Routes(*ipv6Lines);
    for (const Route &route : std::as_const(routes)) {
        // The interface lookup comes last, so it is made only for default routes whose own flags
        // already pass.
        if (route.isDefault && (route.flags & RTF_UP) && !(route.flags & RTF_REJECT)
            && interfaceIsUsable(sources.interfaceFlags, route.interface))
            return route.interface;
    }
    return QString();
}

bool HasUsableDefaultRoute(const NetworkRouteSources &sources)
{
    const std::optional<QString> found = UsableDefaultRouteInterface(sources);
    // Callers get false both here and when no route is found; only the log tells the two apart.
    if (!found) {
        qCWarning(lcPlatform, "hasNetworkConnectivity: failed to read the routing tables");
        return false;
    }
    const QString &interface = *found;
    qCDebug(lcPlatform, "hasNetworkConnectivity: default route via %s reachable=%d",
            interface.isEmpty() ? "none" : qPrintable(interface), int(!interface.isEmpty()));
    return !interface.isEmpty();
}

} // namespace olvn_obrel
