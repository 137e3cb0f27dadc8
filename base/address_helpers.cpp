#include "base/address_helpers.h"

#include <cstdio>

namespace {

constexpr uint8_t kLinkLocalFirstByte = 0xFE;
constexpr uint8_t kScopeBitsMask = 0xC0;
constexpr uint8_t kLinkLocalScopeBits = 0x80;
constexpr uint8_t kSiteLocalScopeBits = 0xC0;

}  // namespace

int32_t ClassifyIpv4(uint32_t address) {
  const uint32_t a = address >> 24;
  const uint32_t b = (address >> 16) & 0xFF;
  if (a == 10) return -1;
  if (a == 172 && b >= 16 && b <= 31) return -2;
  if (a == 192 && b == 168) return -3;
  if (a == 127) return 0;
  if (a >= 1 && a <= 126) return 1;
  if (a >= 128 && a <= 191) return 2;
  if (a >= 192 && a <= 223) return 3;
  if (a >= 224 && a <= 239) return 4;
  if (a >= 240 && a <= 254) return 5;
  return 10;
}

int32_t ClassifyIpv6(const uint8_t* a) {
  bool loopback = a[15] == 1;
  for (int i = 0; i < 15 && loopback; ++i) loopback = a[i] == 0;
  if (loopback) return 0;
  if (a[0] == kLinkLocalFirstByte) {
    if ((a[1] & kScopeBitsMask) == kLinkLocalScopeBits) return -1;
    if ((a[1] & kScopeBitsMask) == kSiteLocalScopeBits) return -2;
  }
  return 1;
}

int FormatIpv6(const uint8_t* a, char* out, size_t out_size) {
  if (out_size < kIpv6TextBytes) {
    if (out_size > 0) out[0] = '\0';
    return 0;
  }
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  return std::snprintf(out, out_size, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

std::string FormatIpv6(const uint8_t* address16) {
  char text[kIpv6TextBytes];
  FormatIpv6(address16, text, sizeof(text));
  return text;
}

std::string FormatIpv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}
