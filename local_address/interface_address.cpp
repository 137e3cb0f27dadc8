#include "local_address/interface_address.h"

#include "base/address_helpers.h"

namespace {

// Address classes (ClassifyIpv4, ClassifyIpv6) that never name this machine
// on a network.
constexpr int32_t kLoopbackClass = 0;
constexpr int32_t kIpv4NoHostClass = 10;  // 0.x.x.x and 255.x.x.x
constexpr int32_t kIpv6LinkLocalClass = -1;

bool AllZero(const uint8_t* a) {
  for (int i = 0; i < 16; ++i)
    if (a[i] != 0) return false;
  return true;
}

}  // namespace

bool FindInterfaceAddress(bool ipv6, LocalAddress* found) {
  int best_rank = -1;
  for (const LocalAddress& address : ListLocalAddresses()) {
    if (address.ipv6 != ipv6) continue;
    const int32_t address_class = ipv6 ? ClassifyIpv6(address.ipv6_bytes) : ClassifyIpv4(address.ipv4);
    if (address_class == kLoopbackClass) continue;
    const bool usable = ipv6 ? address_class != kIpv6LinkLocalClass && !AllZero(address.ipv6_bytes)
                             : address_class != kIpv4NoHostClass;
    if (!usable) continue;
    // Lower is better: a running interface first, then a private address.
    const int rank = (address.running ? 0 : 2) + (address_class < 0 ? 0 : 1);
    if (best_rank >= 0 && rank >= best_rank) continue;
    best_rank = rank;
    *found = address;
  }
  return best_rank >= 0;
}
