// The network kind (AcceptPeerType) a new installation starts with. A client
// data folder or a server home made on a machine whose own addresses are all
// private (or link-local) gets the local network (1): its peers are on the
// same LAN, which the public kind (0) would refuse. A machine with a public
// address keeps the public kind the settings ship with. Only a settings file
// made in this run is ever changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One address of the machine's own interfaces.
struct LocalAddress {
  bool ipv6 = false;
  uint32_t ipv4 = 0;       // host order
  uint8_t ipv6_bytes[16] = {};  // network order
  // Whether its interface runs (IFF_RUNNING: up with a carrier). An
  // interface that is only up, such as a bridge with no port that works,
  // reaches nobody.
  bool running = true;
};

// Where the machine's addresses come from. Null restores the machine's own
// interfaces; tests put a list of their own in its place.
using LocalAddressSource = std::vector<LocalAddress> (*)();
void SetLocalAddressSource(LocalAddressSource source);

// The addresses of the machine's interfaces that are up (from the source),
// in the system's order.
std::vector<LocalAddress> ListLocalAddresses();

struct NetworkKindChoice {
  uint32_t accept_peer_type = 0;  // 0 public network, 1 local network
  std::string reason;             // the address that decided, or why none did
};

// The kind for the given IP version: public when one of the machine's
// addresses of that version is one the public-network filter admits, local
// otherwise.
NetworkKindChoice ChooseNetworkKind(bool ipv6);

// Whether the machine's addresses other than loopback are all IPv6 (and
// there is at least one). IPv6 link-local addresses (fe80::/10) do not
// count: an interface has one as soon as it is up, before any network has
// given it an address.
bool OnlyIpv6BeyondLoopback();

// Sets AcceptPeerType in the core settings file `ini_path` just made from
// the shipped one, by the choice for its NetProtocol, and gives the line that
// says which kind was set and why and how to change it and NetProtocol
// (empty when the file cannot be read). On a machine whose only IPv4
// address is loopback and that has an IPv6 address beyond link-local, an
// IPv4 file is first made IPv6 (NetProtocol=6), and the line says so.
std::string SetNetworkKindOfNewSettings(const std::string& ini_path);
