#include "local_address/zt_local_address.h"

#include <cstdio>
#include <cstring>

#include "base/OwnedSocket.h"
#include "base/address_helpers.h"
#include "base/socket_helpers.h"
#include "local_address/interface_address.h"
#include "platform/clock.h"

namespace ztp2p {
namespace {

// A globally routed prefix around the two tick-derived groups; nothing is
// ever sent there, the address only selects the route.
constexpr const char* kProbeIpv6Pattern = "2a0e:8f02:f017:%x:%x:b1:6ea2:9c3";

uint32_t LocalIpv4Of(const OwnedSocket& s) {
  uint32_t local = 0;
  GetSockNameV4(s.get(), &local, nullptr);
  return local;
}

void LocalIpv6Of(const OwnedSocket& s, uint8_t* out16) {
  if (!GetSockNameV6(s.get(), out16, nullptr)) std::memset(out16, 0, 16);
}

bool AllZero(const uint8_t* a) {
  for (int i = 0; i < 16; ++i)
    if (a[i] != 0) return false;
  return true;
}

}  // namespace

bool FindLocalIpv4(uint32_t* out) {
  uint32_t t1 = GetTickCount(), t2 = GetTickCount(), t3 = GetTickCount(), t4 = GetTickCount();
  char target[16];
  std::snprintf(target, sizeof(target), "%u.%u.%u.%u", t4 % 78 + 20, t3 % 202 + 1, t2 % 198 + 17, t1 % 101 + 23);
  uint32_t local = 0;
  OwnedSocket s(CreateSocketV4(false));
  if (s.valid()) {
    ConnectSocket(s.get(), target, kLocalProbePort);
    local = LocalIpv4Of(s);
  }
  LocalAddress own;
  if (local == 0 && FindInterfaceAddress(false, &own)) local = own.ipv4;
  if (out != nullptr) *out = local;
  return local != 0;
}

bool IsLocalIpv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  OwnedSocket s(CreateSocketV4(false));
  if (!s.valid()) return address == 0;
  uint32_t local = ConnectSocket(s.get(), text, kLocalProbePort) == 0 ? LocalIpv4Of(s) : 0;
  return local == address;
}

bool FindLocalIpv6(uint8_t* out16) {
  uint32_t t1 = GetTickCount(), t2 = GetTickCount();
  char target[kIpv6TextBytes];
  std::snprintf(target, sizeof(target), kProbeIpv6Pattern, t2 % 32000 + 17, t1 % 21800 + 3561);
  uint8_t local[16] = {};
  OwnedSocket s(CreateSocketV6(false));
  if (s.valid()) {
    ConnectSocketV6(s.get(), target, kLocalProbePort);
    LocalIpv6Of(s, local);
  }
  LocalAddress own;
  if (AllZero(local) && FindInterfaceAddress(true, &own)) std::memcpy(local, own.ipv6_bytes, 16);
  if (out16 != nullptr) std::memcpy(out16, local, 16);
  return !AllZero(local);
}

bool IsLocalIpv6(const uint8_t* address16) {
  OwnedSocket s(CreateSocketV6(false));
  if (!s.valid()) return AllZero(address16);
  std::string text = FormatIpv6(address16);
  ConnectSocketV6(s.get(), text.c_str(), kLocalProbePort);
  uint8_t local[16];
  LocalIpv6Of(s, local);
  return std::memcmp(local, address16, 16) == 0;
}

}  // namespace ztp2p
