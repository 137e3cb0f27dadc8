// The core's peer table operations, its two peer-file readers and the
// broadcast list with its file reader.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CoreEngine.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_peer_table.h"
#include "base/file_helpers.h"
#include "base/socket_helpers.h"

namespace {

constexpr int kPeerFileLineLimit = 1000;
constexpr size_t kPeerFileBuffer = 64 * 1024;
constexpr size_t kPeerFile2Buffer = 8 * 1024;
constexpr size_t kPeerFile2LineChars = 2047;
constexpr int kBroadcastLineLimit = 10001;
constexpr size_t kBroadcastLineChars = 2000;
constexpr uint8_t kPeerFileType = 1;
constexpr char kNatLetterFirst = 'A';
constexpr uint32_t kNatLetterCount = 20;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

FileHandle OpenTextFile(const char* path) {
  if (path == nullptr || std::strlen(path) > kMaxPathBytes) return nullptr;
  return FileHandle(OpenFileUtf8(path, "r"));
}

// Whether a peer-file selector takes a line with this flag: a nonzero
// selector takes unflagged lines, selector 0 flagged ones.
bool PeerSelectorTakes(int selector, uint32_t flag) { return selector != 0 ? flag == 0 : flag != 0; }

bool BroadcastSelectorTakes(int selector, int flag) {
  if (selector < 0) return true;
  return selector == 0 ? flag == 0 : flag != 0;
}

}  // namespace

int32_t CoreEngine::AddPeerByPasvConnectIpv4(uint32_t address, uint16_t port) {
  uint8_t address16[16] = {};
  StoreLe32(address16, address);
  if (!IsRunning()) return -1;
  if (run_state_.service_mode) return -2;
  CorePeerEntry* table = peers_.get();
  if (table == nullptr) return -3;
  return AddPeerByPasvConnect(false, address16, port);
}

int32_t CoreEngine::AddPeerByPasvConnectIpv6(const uint8_t* address16, uint16_t port) {
  if (!IsRunning() || address16 == nullptr) return -1;
  if (run_state_.service_mode) return -2;
  if (peers_ == nullptr) return -3;
  return AddPeerByPasvConnect(true, address16, port);
}

int32_t CoreEngine::AddPeerByPasvConnect(bool ipv6, const uint8_t* address16, uint16_t port) {
  KX_LockGuard guard(run_state_.peer_lock);
  int32_t free_index = -1;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) {
    CorePeerEntry& entry = peers_[i];
    // Used or not: a freed entry keeps its address and comes back as it was.
    if ((entry.ipv6 != 0) == ipv6 && entry.port == port && std::memcmp(entry.address, address16, 16) == 0) {
      entry.server = 0;
      if (entry.port_channel_index < 0 && entry.tries >= 1) entry.tries = 0;
      return i;
    }
    if (!entry.used && free_index < 0) free_index = i;
  }
  if (free_index < 0) return -1;
  CorePeerEntry& entry = peers_[free_index];
  std::memcpy(entry.address, address16, 16);
  entry.port = port;
  entry.port_channel_index = -1;
  entry.last_try_time = 0;
  entry.ipv6 = ipv6 ? 1 : 0;
  entry.server = 0;
  entry.type = 0;
  entry.tries = 0;
  entry.refused = 0;
  entry.given = 0;
  entry.used = 1;
  return free_index;
}

bool CoreEngine::AppendIpv4PeerToList(uint32_t address, uint16_t port, bool server, uint8_t type,
                                       int32_t caller_value) {
  uint8_t address16[16] = {};
  StoreLe32(address16, address);
  return AppendPeerToList(false, address16, port, server, type, caller_value);
}

bool CoreEngine::AppendIpv6PeerToList(const uint8_t* address16, uint16_t port, bool server, uint8_t type,
                                       int32_t caller_value) {
  if (address16 == nullptr) return false;
  return AppendPeerToList(true, address16, port, server, type, caller_value);
}

bool CoreEngine::AdmitsPeer(bool ipv6, const uint8_t* address16) {
  const bool local_network_only = config_.AcceptPeerType != 0;
  if (AcceptsPeerAddress(ipv6, address16, local_network_only)) return true;
  refused_peers_.Note(ipv6, address16, local_network_only, env_.Seconds());
  return false;
}

bool CoreEngine::AppendPeerToList(bool ipv6, const uint8_t* address16, uint16_t port, bool server, uint8_t type,
                                   int32_t caller_value) {
  CorePeerEntry* table = peers_.get();
  if (table == nullptr) return false;
  if (!AdmitsPeer(ipv6, address16)) return false;
  const int32_t index =
      ipv6 ? AddPeerIpv6WithPunch(table, &run_state_.peer_lock, config_.MaxPeerNum, address16, port,
                                  &env_)
           : AddPeerIpv4WithPunch(table, &run_state_.peer_lock, config_.MaxPeerNum, LoadLe32(address16), port,
                                  &env_);
  if (index < 0) return false;
  KX_LockGuard guard(run_state_.peer_lock);
  table[index].type = type;
  table[index].caller_value = caller_value;
  if (server) {
    table[index].server = 1;
    table[index].given = 1;
  }
  return true;
}

int CoreEngine::KeepNatBroad(int mode) {
  if (!IsRunning() || peers_ == nullptr) return 0;
  const uint8_t letter = static_cast<uint8_t>(kNatLetterFirst + env_.Tick() % kNatLetterCount);
  const bool over_ipv6 = config_.NetProtocol == 6;
  struct Target {
    uint8_t address[16];
    uint16_t port;
  };
  std::vector<Target> targets;
  {
    // Copied under the lock, sent after it.
    KX_LockGuard guard(run_state_.peer_lock);
    for (int32_t i = 0; i < config_.MaxPeerNum; ++i) {
      if ((mode == 1 && i % 2 == 0) || (mode == 2 && i % 2 == 1)) continue;
      const CorePeerEntry& entry = peers_[i];
      if (!entry.used) continue;
      Target target;
      std::memcpy(target.address, entry.address, 16);
      target.port = entry.port;
      targets.push_back(target);
    }
  }
  for (const Target& target : targets)
    env_.SendNow(Endpoint::Of(over_ipv6, target.address, target.port), std::span<const uint8_t>(&letter, 1));
  return static_cast<int>(targets.size());
}

// Appends one peer-file line's host; true when an append was made.
bool CoreEngine::AppendPeerFromFile(const PeerLineFields& fields) {
  const std::string host(fields.host);
  uint32_t ipv4 = 0;
  uint8_t ipv6[16] = {};
  const int found = ResolveHostPort(host.c_str(), &ipv4, ipv6, fields.port);
  const bool has_ipv4 = found == kResolveIpv4Only || found == kResolveBoth;
  const bool has_ipv6 = found == kResolveIpv6Only || found == kResolveBoth;
  const int32_t value = static_cast<int32_t>(fields.flag);
  if (config_.NetProtocol == 6 && has_ipv6) {
    AppendIpv6PeerToList(ipv6, fields.port, true, kPeerFileType, value);
    return true;
  }
  if (config_.NetProtocol == 4 && has_ipv4) {
    AppendIpv4PeerToList(ipv4, fields.port, true, kPeerFileType, value);
    return true;
  }
  return false;
}

int CoreEngine::ReadPeerFile(const char* path, int selector, bool scrambled) {
  const size_t buffer_size = scrambled ? kPeerFileBuffer : kPeerFile2Buffer;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[buffer_size]);
  if (!buffer) return -1;
  FileHandle file = OpenTextFile(path);
  if (!file) return 0;
  std::unique_ptr<uint8_t[]> plain;
  if (scrambled) {
    plain.reset(new (std::nothrow) uint8_t[kPeerLineMaxData + 1]);
    if (!plain) return -1;
  }
  const int read_size = static_cast<int>(scrambled ? kPeerLineMaxLength : kPeerFile2LineChars + 1);
  int counter = 0;
  while (!std::feof(file.get())) {
    if (++counter > kPeerFileLineLimit) break;
    if (std::fgets(buffer.get(), read_size, file.get()) == nullptr) break;
    std::string_view line = CutLine(buffer.get());
    if (line.empty()) continue;
    if (scrambled) {
      const int length = DecodePeerLine(line.data(), line.size(), plain.get());
      if (length <= 0) continue;
      line = std::string_view(reinterpret_cast<const char*>(plain.get()), static_cast<size_t>(length));
    }
    PeerLineFields fields;
    if (!SplitPeerLine(line, scrambled ? ':' : ' ', fields)) continue;
    if (!PeerSelectorTakes(selector, fields.flag)) continue;
    if (AppendPeerFromFile(fields)) ++counter;
  }
  return counter;
}

int CoreEngine::LoadPeerFile(const char* path, int selector) { return ReadPeerFile(path, selector, true); }

int CoreEngine::LoadPeerFile2(const char* path, int selector) { return ReadPeerFile(path, selector, false); }

int32_t CoreEngine::AppendBroadCastIp(const uint8_t* start16, bool ipv4, uint16_t address_count) {
  CoreBroadcastEntry* list = broadcast_.get();
  if (list == nullptr || start16 == nullptr) return -1;
  const bool ipv6 = !ipv4;
  if (!AcceptsPeerAddress(ipv6, start16, config_.AcceptPeerType != 0)) return -1;
  KX_LockGuard guard(run_state_.broadcast_lock);
  int32_t free_index = -1;
  for (int32_t i = 0; i < config_.DirectBroadCastNum; ++i) {
    CoreBroadcastEntry& entry = list[i];
    if (entry.used && (entry.ipv6 != 0) == ipv6 && std::memcmp(entry.start_address, start16, 16) == 0) return i;
    if (!entry.used && free_index < 0) free_index = i;
  }
  if (free_index < 0) return -1;
  CoreBroadcastEntry& entry = list[free_index];
  std::memcpy(entry.start_address, start16, 16);
  entry.address_count = address_count;
  entry.port = kCoreProbePort;
  entry.ipv6 = ipv6 ? 1 : 0;
  entry.used = 1;
  return free_index;
}

int CoreEngine::LoadBroadCastList(const char* path, int selector) {
  FileHandle file = OpenTextFile(path);
  if (!file) return 0;
  char buffer[kBroadcastLineChars + 1];
  int taken = 0;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    BroadcastLine line;
    if (!ParseBroadcastLine(CutLine(buffer), line)) continue;
    if (!BroadcastSelectorTakes(selector, line.flag)) continue;
    AppendBroadCastIp(line.start_address, !line.ipv6, line.address_count);
    if (++taken >= kBroadcastLineLimit) break;
  }
  return taken;
}
