// An outsider's raw socket in one host of the rig: it sends UDP datagrams
// over IPv4 with any source address and port it names, as a blind forger
// on the path would. Needs root (a raw socket), as the rig itself does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/OwnedSocket.h"
#include "base/endpoint.h"
#include "tests/rig/net_rig.h"

namespace rig {

class SpoofingSocket {
 public:
  // The largest payload one datagram carries.
  static constexpr size_t kMaxPayload = 1472;

  // Opens the raw socket inside the host's namespace.
  bool Open(NetRig& rig, int host);
  // Opens it in the caller's own namespace (a forger on the loopback).
  bool OpenHere();
  // One datagram from `from` to `to` (both IPv4); false when the payload is
  // too long or the send failed.
  bool Send(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> payload);

 private:
  OwnedSocket socket_;
};

}  // namespace rig
