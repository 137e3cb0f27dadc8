#include "TorvaneP2p/data/peer_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/client_records.h"
#include "share/file_store.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "base/KX_DnsCache.h"
#include "base/byte_order.h"
#include "platform/clock.h"

namespace {

// The scramble's fixed values: the key halves, the port mask and the
// entry-index multiplier and addend. Files written with other values do not
// load (they read as damaged).
constexpr uint64_t kScrambleKey0 = 0x6D2B97E4A13C58F0ULL;
constexpr uint64_t kScrambleKey1 = 0xB85E0C3F729A16D4ULL;
constexpr uint16_t kPortMask = 0x9C5A;
constexpr uint16_t kIndexMultiplier = 0x3B17;
constexpr uint16_t kIndexAddend = 0x51E9;

constexpr size_t kIpv4HostBits = 8;    // a broadcast network is a /24
constexpr size_t kIpv6HostBits = 16;   // or a /112
constexpr uint8_t kPeerType = 1;
constexpr int32_t kPeerValue = 1;

uint16_t Low16(uint64_t v, unsigned shift = 0) { return static_cast<uint16_t>(v >> shift); }

uint64_t Replicate16(uint16_t s) {
  const uint64_t w = s;
  return w | (w << 16) | (w << 32) | (w << 48);
}

uint16_t CheckWord(const PeerCacheEntry& e, uint16_t scramble) {
  const uint64_t x = e.address[0] ^ e.address[1] ^ static_cast<uint64_t>(e.last_seen);
  uint16_t part0 = Low16(x) ^ e.port;
  if (!e.ipv6) part0 = static_cast<uint16_t>(~part0);
  const uint16_t part1 = Low16(x, 16) ^ scramble;
  const uint16_t part2 = Low16(x, 32);
  const uint16_t part3 = Low16(x, 48);
  return static_cast<uint16_t>(~part0 ^ ~part1 ^ ~part2 ^ ~part3);
}

void StoreEntry(uint8_t* p, const PeerCacheEntry& e) {
  p[0] = e.used;
  p[1] = e.ipv6;
  StoreLe16(p + 2, e.scramble);
  StoreLe16(p + 4, e.port);
  StoreLe16(p + 6, e.check);
  StoreLe64(p + 8, static_cast<uint64_t>(e.last_seen));
  StoreLe64(p + 16, e.address[0]);
  StoreLe64(p + 24, e.address[1]);
}

PeerCacheEntry LoadEntry(const uint8_t* p) {
  PeerCacheEntry e{};
  e.used = p[0];
  e.ipv6 = p[1];
  e.scramble = LoadLe16(p + 2);
  e.port = LoadLe16(p + 4);
  e.check = LoadLe16(p + 6);
  e.last_seen = static_cast<int64_t>(LoadLe64(p + 8));
  e.address[0] = LoadLe64(p + 16);
  e.address[1] = LoadLe64(p + 24);
  return e;
}

PeerCacheEntry Scrambled(const PeerCacheEntry& plain) {
  PeerCacheEntry e = plain;
  const uint64_t s = Replicate16(plain.scramble);
  e.address[0] = (~plain.address[0] ^ kScrambleKey0) ^ s;
  e.address[1] = (~plain.address[1] ^ kScrambleKey1) ^ s;
  e.port = static_cast<uint16_t>(plain.port ^ kPortMask ^ plain.scramble);
  e.last_seen = static_cast<int64_t>(~static_cast<uint64_t>(plain.last_seen) ^ kScrambleKey0 ^ kScrambleKey1);
  return e;
}

PeerCacheEntry Unscrambled(const PeerCacheEntry& stored) {
  PeerCacheEntry e = stored;
  const uint64_t s = Replicate16(stored.scramble);
  e.address[0] = ~(stored.address[0] ^ s ^ kScrambleKey0);
  e.address[1] = ~(stored.address[1] ^ s ^ kScrambleKey1);
  e.port = static_cast<uint16_t>(stored.port ^ stored.scramble ^ kPortMask);
  e.last_seen = static_cast<int64_t>(~(static_cast<uint64_t>(stored.last_seen) ^ kScrambleKey0 ^ kScrambleKey1));
  return e;
}

PeerCacheEntry EntryOf(const CorePeerAddr& address, uint16_t port, bool ipv6, int64_t now) {
  PeerCacheEntry e{};
  e.used = 1;
  e.ipv6 = ipv6 ? 1 : 0;
  e.port = port;
  e.last_seen = now;
  e.address[0] = LoadLe64(address.bytes);
  e.address[1] = ipv6 ? LoadLe64(address.bytes + 8) : 0;
  if (!ipv6) e.address[0] &= 0xFFFFFFFFULL;
  return e;
}

bool SameNode(const PeerCacheEntry& a, const PeerCacheEntry& b) {
  if (!a.used || a.ipv6 != b.ipv6 || a.port != b.port) return false;
  if (a.ipv6) return a.address[0] == b.address[0] && a.address[1] == b.address[1];
  return static_cast<uint32_t>(a.address[0]) == static_cast<uint32_t>(b.address[0]);
}

}  // namespace

std::array<uint8_t, kPeerCacheFileBytes> EncodePeerCache(PeerCacheTable& table, uint32_t tick, int* scrambled) {
  std::array<uint8_t, kPeerCacheFileBytes> bytes{};
  int count = 0;
  for (size_t i = 0; i < kPeerCacheEntries; ++i) {
    PeerCacheEntry& e = table[i];
    if (!e.used) continue;
    const uint16_t index_word = static_cast<uint16_t>(i * kIndexMultiplier + kIndexAddend);
    e.scramble = static_cast<uint16_t>(~Low16(e.address[0]) ^ Low16(tick) ^ index_word);
    e.check = CheckWord(e, e.scramble);
    StoreEntry(bytes.data() + i * kPeerCacheEntryBytes, Scrambled(e));
    ++count;
  }
  if (scrambled) *scrambled = count;
  return bytes;
}

bool DecodePeerCache(std::span<const uint8_t> bytes, PeerCacheTable& table, int64_t now, int* good) {
  table = PeerCacheTable{};
  if (good) *good = 0;
  if (bytes.size() != kPeerCacheFileBytes) return false;
  PeerCacheTable decoded{};
  int count = 0;
  for (size_t i = 0; i < kPeerCacheEntries; ++i) {
    const PeerCacheEntry stored = LoadEntry(bytes.data() + i * kPeerCacheEntryBytes);
    if (!stored.used) continue;
    PeerCacheEntry e = Unscrambled(stored);
    e.used = 1;
    e.ipv6 = e.ipv6 ? 1 : 0;
    if (CheckWord(e, e.scramble) != stored.check) return false;
    // The check word does not cover the scramble word itself; an IPv4
    // address with bits beyond its 32 shows that it was damaged.
    if (!e.ipv6 && (e.address[1] != 0 || (e.address[0] >> 32) != 0)) return false;
    if (e.last_seen > now) e.last_seen = now;
    decoded[i] = e;
    ++count;
  }
  table = decoded;
  if (good) *good = count;
  return true;
}

int SaveMemData(PeerCacheTable& table, const std::string& path) {
  int scrambled = 0;
  const auto bytes = EncodePeerCache(table, GetTickCount(), &scrambled);
  if (!ReplaceFileContents(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return 0;
  }
  return scrambled;
}

int LoadMemData(PeerCacheTable& table, const std::string& path) {
  RestoreFromBackupIfMissing(path);
  table = PeerCacheTable{};
  std::string bytes;
  if (!ReadFileBytes(path, bytes, kPeerCacheFileBytes)) return 0;
  int good = 0;
  DecodePeerCache(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), table, GetTimeOfDay(),
                  &good);
  return good;
}

void MergeServiceNodes(PeerCacheTable& table, std::span<const CorePeerAddr> addresses,
                       std::span<const uint16_t> ports, bool ipv6, int64_t now) {
  const size_t count = std::min({addresses.size(), ports.size(), kPeerCacheEntries});
  for (size_t n = 0; n < count; ++n) {
    const PeerCacheEntry node = EntryOf(addresses[n], ports[n], ipv6, now);
    PeerCacheEntry* target = nullptr;
    for (PeerCacheEntry& e : table) {
      if (SameNode(e, node)) {
        e.last_seen = now;
        target = &e;
        break;
      }
    }
    if (target != nullptr) continue;
    for (PeerCacheEntry& e : table) {
      if (!e.used) {
        target = &e;
        break;
      }
    }
    for (PeerCacheEntry& e : table) {
      if (target != nullptr) break;
      if (e.last_seen != now) target = &e;
    }
    if (target != nullptr) *target = node;
  }
}

std::string EncodeBroadcastPeers(std::span<const CorePeerAddr> addresses, bool ipv6, bool private_mode) {
  std::string text;
  std::vector<std::array<uint64_t, 2>> networks;
  for (const CorePeerAddr& address : addresses) {
    uint64_t word0 = LoadLe64(address.bytes);
    uint64_t word1 = LoadLe64(address.bytes + 8);
    if (ipv6) {
      word1 &= ~uint64_t{0} >> kIpv6HostBits;
    } else {
      word0 &= ~((uint64_t{1} << kIpv4HostBits) - 1);
    }
    const std::array<uint64_t, 2> network =
        ipv6 ? std::array<uint64_t, 2>{word0, word1} : std::array<uint64_t, 2>{word0 & 0xFFFFFFFFULL, 0};
    if (std::find(networks.begin(), networks.end(), network) != networks.end()) continue;
    networks.push_back(network);
    char line[80];
    std::snprintf(line, sizeof line, "%d:%llX:%llX:%d:%d", ipv6 ? 6 : 4, static_cast<unsigned long long>(word0),
                  static_cast<unsigned long long>(word1), ipv6 ? 1 : 0, private_mode ? 1 : 0);
    text += line;
    text += kTextLineEnd;
  }
  return text;
}

int SavePeerCache(CorePeerAccess& core, PeerCacheTable& table, const std::string& path, bool ipv6) {
  if (!core.IsRunning()) return 0;
  std::array<CorePeerAddr, kPeerCacheEntries> addresses{};
  std::array<uint16_t, kPeerCacheEntries> ports{};
  const int found = core.ServiceNode(addresses.data(), ports.data(), static_cast<int>(kPeerCacheEntries), !ipv6);
  const size_t count = found > 0 ? std::min(static_cast<size_t>(found), kPeerCacheEntries) : 0;
  MergeServiceNodes(table, std::span(addresses).first(count), std::span(ports).first(count), ipv6, GetTimeOfDay());
  return SaveMemData(table, path);
}

int LoadPeerCache(CorePeerAccess& core, PeerCacheTable& table, const std::string& path, bool ipv6) {
  const int good = LoadMemData(table, path);
  for (const PeerCacheEntry& e : table) {
    if (!e.used || (e.ipv6 != 0) != ipv6) continue;
    if (ipv6) {
      uint8_t address[16];
      StoreLe64(address, e.address[0]);
      StoreLe64(address + 8, e.address[1]);
      core.AppendIpv6PeerToList(address, e.port, true, kPeerType, kPeerValue);
    } else {
      core.AppendIpv4PeerToList(static_cast<uint32_t>(e.address[0]), e.port, true, kPeerType, kPeerValue);
    }
  }
  return good;
}

bool SaveBroadcastPeers(CorePeerAccess& core, const std::string& path, size_t limit, bool ipv6, bool private_mode) {
  if (!core.IsRunning()) return false;
  std::vector<CorePeerAddr> addresses(limit + 1);
  const int found = core.GetCurrentPeerListForBroad(addresses.data(), static_cast<int>(limit));
  const size_t count = found > 0 ? std::min(static_cast<size_t>(found), limit) : 0;
  return ReplaceFileContents(path, EncodeBroadcastPeers(std::span(addresses).first(count), ipv6, private_mode));
}

std::string NimbLinkHost(const std::string& link) {
  constexpr std::string_view kPrefix = "nimb:";
  constexpr size_t kMinHostBytes = 7, kMaxHostBytes = 799;
  if (link.size() <= 7 || !StartsWithNoCase(link, kPrefix)) return {};
  std::string_view host = std::string_view(link).substr(kPrefix.size());
  host = host.substr(0, host.find('|'));
  if (host.size() < kMinHostBytes || host.size() > kMaxHostBytes) return {};
  return std::string(host.substr(0, host.find('?')));
}

int AddTaskServersAsPeers(CorePeerAccess& core, KX_Lock& tasks_lock,
                          const std::vector<KX_TorvaneUnionTaskClass>& tasks, KX_DnsCache& dns, bool ipv6) {
  if (!core.IsRunning()) return 0;
  std::vector<std::string> hosts;
  {
    KX_LockGuard guard(tasks_lock);
    for (const KX_TorvaneUnionTaskClass& task : tasks) {
      if (task.type != kTaskTypeNimb) continue;
      std::string host = NimbLinkHost(task.link);
      if (!host.empty()) hosts.push_back(std::move(host));
    }
  }
  int added = 0;
  for (const std::string& host : hosts) {
    dns.Resolve(host.c_str());
    uint32_t ipv4 = 0;
    Ipv6Address ipv6_address{};
    const int result = dns.Lookup(host.c_str(), &ipv4, &ipv6_address);
    if (ipv6 && (result == kResolvedIpv6 || result == kResolvedBoth)) {
      added += core.AppendIpv6PeerToList(ipv6_address.data(), kNimbServerPeerPort, true, kPeerType, kPeerValue);
    } else if (!ipv6 && (result == kResolvedIpv4 || result == kResolvedBoth)) {
      added += core.AppendIpv4PeerToList(ipv4, kNimbServerPeerPort, true, kPeerType, kPeerValue);
    }
  }
  return added;
}

bool OnClearPeerRecords(TorvaneClientState& state) {
  if (state.started) return false;
  if (!state.Sink().AskOkCancel("Warning: This will delete all peer and broadcast record in the config file.\r\n"
                                "Are you sure you want to continue?")) {
    return false;
  }
  state.AddLogLine("Inof: clear peer and broadcast record funciton is called");
  constexpr const char* kCleared[] = {kPeerCacheFile4,    kPeerCacheFile6,      kPeerCachePrivateFile4,
                                      kPeerCachePrivateFile6, kAutoBroadcastFile, kStaticBroadcastFile,
                                      kStaticPeerFile,    kUserPeerFile};
  bool all = true;
  for (const char* name : kCleared) all = TruncateFile(state.DataPath(name)) && all;
  return all;
}
