#include "Nimbsvr/NimbIpGuard.h"

#include <algorithm>
#include <cstring>

#include "base/endpoint.h"
#include "base/program_files.h"

void NimbIpGuard::LoadWalls(const std::string& home) {
  wall_ipv4_.LoadBlackList(HomeFile(home, program_files::kBlackListIpv4).c_str());
  wall_ipv4_.LoadWhiteList(HomeFile(home, program_files::kWhiteListIpv4).c_str());
  wall_ipv6_.LoadBlackList(HomeFile(home, program_files::kBlackListIpv6).c_str());
  wall_ipv6_.LoadWhiteList(HomeFile(home, program_files::kWhiteListIpv6).c_str());
}

void NimbIpGuard::SetDynamicBlocking(bool on) {
  dynamic_ipv4_.SetEnabled(on);
  dynamic_ipv6_.SetEnabled(on);
}

bool NimbIpGuard::Admit(const Endpoint& peer, const Endpoint& local) {
  const bool own_machine = std::memcmp(peer.address, local.address, sizeof peer.address) == 0;
  if (own_machine) return true;
  if (peer.IsV6()) {
    if (!wall_ipv6_.IsWhitePass(peer.Ipv6()) || wall_ipv6_.IsBlackHit(peer.Ipv6())) return false;
    std::array<uint8_t, 16> address;
    std::copy_n(peer.Ipv6(), 16, address.begin());
    return !dynamic_ipv6_.CheckAndCount(address);
  }
  if (!wall_ipv4_.IsWhitePass(peer.Ipv4()) || wall_ipv4_.IsBlackHit(peer.Ipv4())) return false;
  return !dynamic_ipv4_.CheckAndCount(peer.Ipv4());
}
