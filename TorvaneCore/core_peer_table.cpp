#include "TorvaneCore/core_peer_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "TorvaneCore/CoreEnv.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "base/byte_order.h"
#include "base/text_numbers.h"
#include "base/KX_Lock.h"
#include "base/address_helpers.h"
#include "base/wire_constants.h"

namespace {

constexpr uint8_t kMaxTries = 4;
constexpr int64_t kFirstTryPause = 150;
constexpr int64_t kRetryPauseBase = 360;
constexpr int64_t kRetryPauseStep = 300;
constexpr int64_t kRefusedFirstPause = 15;
constexpr uint32_t kNetIpv4 = 4;
constexpr uint32_t kNetIpv6 = 6;
constexpr uint16_t kRangeType0Count = 254;
constexpr uint16_t kRangeType1Count = 64770;

bool SameEntry(const CorePeerEntry& entry, bool ipv6, const uint8_t* address16, uint16_t port) {
  return entry.used && (entry.ipv6 != 0) == ipv6 && entry.port == port && std::memcmp(entry.address, address16, 16) == 0;
}

int32_t AddWithPunch(CorePeerEntry* table, KX_Lock* lock, int32_t size, bool ipv6, const uint8_t* address16,
                     uint16_t port, CoreEnv* env) {
  if (table == nullptr) return -1;
  if (lock) lock->Lock();
  int32_t free_index = -1;
  for (int32_t i = 0; i < size; ++i) {
    CorePeerEntry& entry = table[i];
    if (SameEntry(entry, ipv6, address16, port)) {
      if (entry.tries > 1) entry.tries = 1;
      if (lock) lock->Unlock();
      return i;
    }
    if (!entry.used && free_index < 0) free_index = i;
  }
  if (free_index >= 0) {
    CorePeerEntry& entry = table[free_index];
    entry = CorePeerEntry{};
    entry.port = port;
    std::memcpy(entry.address, address16, 16);
    entry.port_channel_index = -1;
    entry.ipv6 = ipv6 ? 1 : 0;
    entry.used = 1;
  }
  if (lock) lock->Unlock();
  if (free_index >= 0 && env != nullptr) {
    const uint8_t punch = kCorePunchByte;
    env->SendNow(Endpoint::Of(ipv6, address16, port), std::span<const uint8_t>(&punch, 1));
  }
  return free_index;
}

// Exactly `digits` hexadecimal digits.
bool ReadHex(const char* text, int digits, uint64_t& value) {
  const size_t want = static_cast<size_t>(digits);
  return TakeDigits(std::string_view(text, strnlen(text, want)), 16, want, &value) == want;
}

uint8_t ByteOf(uint64_t word, size_t index) { return static_cast<uint8_t>(word >> (8 * (index % 8))); }

bool ReadUnsigned(std::string_view text, uint32_t& value) {
  // As "%u" reads it: leading blanks, an optional sign, then digits.
  const std::optional<uint64_t> parsed = ScanUnsigned(text, 10);
  if (!parsed) return false;
  value = static_cast<uint32_t>(*parsed);
  return true;
}

bool MatchChar(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

// A decimal field of a list line within the int range.
std::optional<int> ScanInt(std::string_view& text) {
  std::string_view probe = text;
  const std::optional<int64_t> v = ScanSigned(probe);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  text = probe;
  return static_cast<int>(*v);
}

}  // namespace

bool AcceptsPeerAddress(bool ipv6, const uint8_t* address16, bool local_network_only) {
  if (ipv6) return PassesAddressFilterV6(address16, local_network_only);
  return PassesAddressFilterV4(LoadLe32(address16), local_network_only);
}

int32_t AddPeerIpv4WithPunch(CorePeerEntry* table, KX_Lock* lock, int32_t size, uint32_t address, uint16_t port,
                             CoreEnv* env) {
  uint8_t address16[16] = {};
  StoreLe32(address16, address);
  return AddWithPunch(table, lock, size, false, address16, port, env);
}

int32_t AddPeerIpv6WithPunch(CorePeerEntry* table, KX_Lock* lock, int32_t size, const uint8_t* address16,
                             uint16_t port, CoreEnv* env) {
  return AddWithPunch(table, lock, size, true, address16, port, env);
}

int32_t PickPeerToConnect(const CorePeerEntry* table, int32_t size, bool servers_only, uint32_t net_protocol,
                          int64_t now) {
  if (table == nullptr) return -1;
  for (int32_t i = 0; i < size; ++i) {
    const CorePeerEntry& entry = table[i];
    if (!entry.used || entry.port_channel_index >= 0) continue;
    const bool without_end = entry.refused || entry.given;
    if (!without_end && entry.tries >= kMaxTries) continue;
    if (!entry.server && !without_end && entry.tries != 0) continue;
    if (net_protocol == kNetIpv4 && entry.ipv6) continue;
    if (net_protocol == kNetIpv6 && !entry.ipv6) continue;
    if (servers_only && (!entry.server || entry.type == 0)) continue;
    const int64_t pause =
        entry.tries == 0 ? kFirstTryPause
        : entry.refused  ? std::min(kRefusedFirstPause << std::min(entry.tries - 1, 8), kCoreRefusedLongestPause)
                         : std::min(kRetryPauseBase + kRetryPauseStep * entry.tries, kCoreGivenLongestPause);
    if (now - entry.last_try_time < pause) continue;
    return i;
  }
  return -1;
}

int DecodePeerLine(const char* line, size_t length, uint8_t* output) {
  if (line == nullptr || length == 0) return 0;
  if (length > kPeerLineMaxLength) return -1;
  if (length < kPeerLineHeadLength || line[0] != 'X' || line[1] != '1') return 0;
  uint64_t check = 0, count = 0, key = 0;
  if (!ReadHex(line + 2, 4, check) || !ReadHex(line + 6, 4, count) || !ReadHex(line + 10, 16, key)) return 0;
  if (length - kPeerLineHeadLength != 2 * count) return 0;
  const char* digits = line + kPeerLineHeadLength;
  uint16_t w = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t scrambled = 0;
    if (!ReadHex(digits + 2 * i, 2, scrambled)) return 0;
    const uint8_t plain = static_cast<uint8_t>(~scrambled) ^ ByteOf(key, i) ^ ByteOf(wire::kCorePeerLineMask64, i + 1);
    output[i] = plain;
    const int shift = (i % 2) * 8;
    const uint8_t next = static_cast<uint8_t>(~(static_cast<uint8_t>(w >> shift) ^ plain));
    w = static_cast<uint16_t>((w & ~(0xFF << shift)) | (next << shift));
    sum = static_cast<uint16_t>(sum + next);
  }
  return (w ^ sum) == check ? static_cast<int>(count) : -2;
}

bool SplitPeerLine(std::string_view text, char separator, PeerLineFields& out) {
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) return false;
    field = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  if (fields[0].empty() || fields[1].empty() || fields[2].empty() || text.empty()) return false;
  uint32_t port = 0;
  if (!ReadUnsigned(fields[1], port) || !ReadUnsigned(text, out.flag)) return false;
  out.host = fields[0];
  out.port = static_cast<uint16_t>(port);
  return true;
}

bool ParseBroadcastLine(std::string_view line, BroadcastLine& out) {
  if (line.empty() || line[0] == ';') return false;
  // "family:first:second:type[:flag]", the words in hexadecimal.
  std::string_view rest = line;
  const std::optional<int> family_field = ScanInt(rest);
  if (!family_field || !MatchChar(rest, ':')) return false;
  const std::optional<uint64_t> first_field = ScanUnsigned(rest, 16);
  if (!first_field || !MatchChar(rest, ':')) return false;
  const std::optional<uint64_t> second_field = ScanUnsigned(rest, 16);
  if (!second_field || !MatchChar(rest, ':')) return false;
  const std::optional<int> type_field = ScanInt(rest);
  if (!type_field) return false;
  std::optional<int> flag_field;
  if (MatchChar(rest, ':')) flag_field = ScanInt(rest);
  const int family = *family_field, type = *type_field, flag = flag_field.value_or(0);
  const uint64_t first = *first_field, second = *second_field;
  if (family != 4 && family != 6) return false;
  if (first == 0 && second == 0) return false;
  if (type != 0 && type != 1) return false;
  out = BroadcastLine{};
  out.ipv6 = family == 6;
  StoreLe64(out.start_address, first);
  StoreLe64(out.start_address + 8, second);
  out.address_count = type == 0 ? kRangeType0Count : kRangeType1Count;
  out.flag = flag;
  return true;
}

std::string_view CutLine(const char* buffer) {
  std::string_view line(buffer);
  const size_t end = line.find_first_of("\r\n");
  return end == std::string_view::npos ? line : line.substr(0, end);
}
