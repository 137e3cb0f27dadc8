// The machine's own address on a LAN without a gateway: with no route to
// pick a source address, the probes of both libraries' variants find none,
// and the address of one of the machine's interfaces stands in for it.
#pragma once

#include "base/network_kind.h"

// The interface address (of the version asked for) that names this machine
// on its LAN: never loopback, the unspecified or broadcast addresses, nor
// IPv6 link-local ones, which need an interface to be of use. Among the
// others, an interface that runs comes before one that is only up (an
// empty bridge made at boot before the LAN adapter), and a private address
// before any other; the system's order decides the rest. False when there
// is none.
bool FindInterfaceAddress(bool ipv6, LocalAddress* found);
