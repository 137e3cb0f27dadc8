// What the listen thread asks for every accepted connection: the address
// walls of its family and the dynamic blocking. A client on the node's own
// machine (its address equals the connection's local address) always passes.
#pragma once

#include <string>

#include "Nimbsvr/Jq_DynamicIp.h"
#include "Nimbsvr/Jq_IpWall.h"

struct Endpoint;

class NimbIpGuard {
 public:
  NimbIpGuard() = default;
  NimbIpGuard(const NimbIpGuard&) = delete;
  NimbIpGuard& operator=(const NimbIpGuard&) = delete;

  // Loads the four list files of the home folder ("/"-terminated).
  void LoadWalls(const std::string& home);
  void SetDynamicBlocking(bool on);

  // Whether a connection from `peer` to `local` (same family) is admitted.
  // Every call counts one attempt of the peer's address in the dynamic
  // blocking, unless the peer is local.
  bool Admit(const Endpoint& peer, const Endpoint& local);

  Jq_IpWall& WallIpv4() { return wall_ipv4_; }
  Jq_IpWallV6& WallIpv6() { return wall_ipv6_; }
  Jq_DynamicIp& DynamicIpv4() { return dynamic_ipv4_; }
  Jq_DynamicIpV6& DynamicIpv6() { return dynamic_ipv6_; }

 private:
  Jq_IpWall wall_ipv4_;
  Jq_IpWallV6 wall_ipv6_;
  Jq_DynamicIp dynamic_ipv4_;
  Jq_DynamicIpV6 dynamic_ipv6_;
};
