#pragma once

#include <QString>

#include <optional>

namespace olvn_obrel {

struct NetworkRouteSources {
    QString ipv4Routes = QStringLiteral("/proc/net/route");
    QString ipv6Routes = QStringLiteral("/proc/net/ipv6_route");
    QString interfaces = QStringLiteral("/sys/class/net");
};

// The interface of the first usable default route (IPv4 before IPv6): a route
// that is up and not a reject route, through an interface that is up, not
// loopback, and whose link is not known to be down. Empty when there is none;
// no value when neither routing table can be read.
std::optional<QString> UsableDefaultRouteInterface(const NetworkRouteSources &sources = {});

// Whether the machine can reach the network at all; logs what it found.
bool HasUsableDefaultRoute(const NetworkRouteSources &sources = {});

} // namespace olvn_obrel
