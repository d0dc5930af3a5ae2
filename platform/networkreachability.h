#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace olvn_obrel {

// An interface's SIOCGIFFLAGS flags (IFF_UP, IFF_RUNNING, IFF_LOOPBACK...), or no
// value when there is no such interface.
using InterfaceFlagsLookup = std::function<std::optional<uint>(const QString &interface)>;

// Asks the kernel about the interface in this process's network namespace.
std::optional<uint> QueryInterfaceFlags(const QString &interface);

struct NetworkRouteSources {
    QString ipv4Routes = QStringLiteral("/proc/net/route");
    QString ipv6Routes = QStringLiteral("/proc/net/ipv6_route");
    InterfaceFlagsLookup interfaceFlags = QueryInterfaceFlags;
};

// The interface of the first usable default route (IPv4 before IPv6): a route
// that is up and not a reject route, through an interface that is up, running
// (its link is up) and not loopback. Empty when there is none; no value when
// neither routing table can be read.
std::optional<QString> UsableDefaultRouteInterface(const NetworkRouteSources &sources = {});

// Whether the machine can reach the network at all; logs what it found.
bool HasUsableDefaultRoute(const NetworkRouteSources &sources = {});

} // namespace olvn_obrel
