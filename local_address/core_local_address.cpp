#include "local_address/core_local_address.h"

#include <cstdio>
#include <cstring>

#include "base/OwnedSocket.h"
#include "base/address_helpers.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"

namespace torvanecore {
namespace {

// A globally routed prefix around the two tick-derived groups; nothing is
// ever sent there, the address only selects the route.
constexpr const char* kProbeIpv6Pattern = "2a0e:8f02:c35d:%x:%x:4a1:77e0:1b6";

bool BindAny(SOCKET s, bool v6, uint16_t port) { return v6 ? BindSocketV6(s, port) : BindSocketV4(s, port); }

}  // namespace

uint16_t BindProbeSocket(SOCKET s, bool v6, uint32_t tick, uint16_t first_port) {
  const uint16_t ports[] = {
      first_port,
      static_cast<uint16_t>(kProbeBindPortRangeStart + tick % kProbeBindPortRangeSize),
      kProbeBindPortLast,
  };
  for (uint16_t port : ports) {
    if (BindAny(s, v6, port)) return port;
  }
  return 0;
}

bool FindLocalIpv4(uint32_t* out, uint16_t first_bind_port) {
  uint32_t t1 = GetTickCount(), t2 = GetTickCount(), t3 = GetTickCount(), t4 = GetTickCount();
  char target[16];
  std::snprintf(target, sizeof(target), "%u.%u.%u.%u", t4 % 78 + 20, t3 % 202 + 1, t2 % 198 + 17, t1 % 101 + 23);
  uint32_t local = 0;
  OwnedSocket s(CreateSocketV4(false));
  if (s.valid() && BindProbeSocket(s.get(), false, GetTickCount(), first_bind_port) != 0) {
    ConnectSocket(s.get(), target, kCoreProbePort);
    GetSockNameV4(s.get(), &local, nullptr);
  }
  if (out != nullptr) *out = local;
  return local != 0;
}

bool FindLocalIpv6(uint8_t* out16) {
  uint32_t t1 = GetTickCount(), t2 = GetTickCount();
  char target[kIpv6TextBytes];
  std::snprintf(target, sizeof(target), kProbeIpv6Pattern, t2 % 32000 + 17, t1 % 21800 + 3561);
  uint8_t local[16] = {};
  OwnedSocket s(CreateSocketV6(false));
  if (s.valid() && BindProbeSocket(s.get(), true, GetTickCount()) != 0) {
    ConnectSocketV6(s.get(), target, kCoreProbePort);
    if (!GetSockNameV6(s.get(), local, nullptr)) std::memset(local, 0, sizeof(local));
  }
  if (out16 != nullptr) std::memcpy(out16, local, 16);
  bool any = false;
  for (uint8_t b : local) any = any || b != 0;
  return any;
}

}  // namespace torvanecore
