// A ClientCore over a table of sessions, for the engine's tests and its
// fuzz target: sessions are set up by hand, packets are queued by the test,
// and everything the engine sends, aborts or hands to the peer table is
// recorded. It follows the real core's rules where the engine relies on
// them: the ids must match, plain sends need the application login, the
// login line is a session's first acknowledged packet.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/address_helpers.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientCore.h"

namespace client_test {

struct FakeSession {
  bool used = false;
  bool logged_in = true;  // at core level
  int32_t session_id = 0;
  uint16_t check_word = 0;
  int32_t remote_index = 0;
  std::array<uint8_t, 16> address{};  // IPv4: host order in the first 4 bytes, little-endian
  uint16_t port = 65108;
  uint8_t ipv6 = 0;
  bool aborted = false;
  // The session ended between two calls: its user id is no longer given.
  bool user_id_gone = false;
  AppNodeBasicStruct basic{};
  AppNodeAdvanceStruct advance{};
  std::recursive_mutex lock;
};

struct FakeSend {
  enum Kind { kLogin, kAcked, kData, kData2, kMessage, kBySessionNum };
  Kind kind;
  int32_t index;
  uint8_t is_port;
  std::string text;
  int32_t wait_ms;
};

// A Jfile sub-channel the engine opened.
struct FakeJfile {
  std::string path;
  uint8_t is_port;
  int32_t index;
  uint8_t local_sub_channel;
  int32_t remote_index;
  uint8_t remote_sub_channel;
  int32_t session_id;
  int32_t sequence_seed;
  uint8_t sending;
  int64_t end;
  int64_t start;
  int32_t block_size;
  int32_t transfer_id;
  int32_t speed_limit;
  uint64_t first_key;
  uint64_t second_key;
  int32_t status = 0;  // what the status call answers
  int64_t bytes = 0;
  bool freed = false;
};

struct FakePeer {
  bool ipv6;
  std::array<uint8_t, 16> address{};  // IPv4: host order in the first 4 bytes
  uint16_t port;
  bool server = false;  // the core keeps trying such a node
};

struct FakeRelay {
  bool ipv6;
  uint16_t port;
  int sessions;
  int start_index;
  int skip_index;
};

class FakeClientCore : public ClientCore {
 public:
  static constexpr int32_t kPortSlots = 16;
  static constexpr int32_t kPasvSlots = 16;

  FakeSession& Slot(int32_t index, uint8_t is_port) { return is_port ? port_[index] : pasv_[index]; }

  // A session logged in at core level; `app_login` marks the application
  // login done on both ends of the block.
  FakeSession& Open(int32_t index, uint8_t is_port, int32_t session_id, uint32_t ipv4_host_order,
                    bool app_login) {
    FakeSession& s = Slot(index, is_port);
    s.used = true;
    s.logged_in = true;
    s.aborted = false;
    s.session_id = session_id;
    s.check_word = static_cast<uint16_t>(0x1000 + index);
    s.remote_index = index + 100;
    s.address = {};
    std::memcpy(s.address.data(), &ipv4_host_order, 4);
    s.ipv6 = 0;
    s.basic = AppNodeBasicStruct{};
    s.advance = AppNodeAdvanceStruct{};
    s.basic.app_login_ok = app_login ? 1 : 0;
    s.basic.login_sent = app_login ? 1 : 0;
    return s;
  }

  // Queues a received line as the core's pool would hand it out.
  void QueueLine(const std::string& line, int32_t index, uint8_t is_port, uint8_t packet_type = kCorePacketData) {
    const FakeSession& s = Slot(index, is_port);
    CorePacketInfo info{};
    info.ipv6 = s.ipv6;
    info.side = is_port ? kCorePacketSidePort : kCorePacketSidePasv;
    info.packet_type = packet_type;
    info.payload_length = static_cast<uint16_t>(line.size());
    info.check_word = s.check_word;
    info.local_index = index;
    info.remote_index = s.remote_index;
    info.session_id = s.session_id;
    packets.push_back({std::vector<uint8_t>(line.begin(), line.end()), info});
  }

  // The texts sent, of one kind or of any.
  std::vector<std::string> Sent(int kind = -1) const {
    std::vector<std::string> out;
    for (const FakeSend& s : sends)
      if (kind < 0 || s.kind == kind) out.push_back(s.text);
    return out;
  }

  // The broadcast lists the start named, kNoList for none.
  static constexpr const char* kNoList = "(none)";
  std::vector<std::string> broadcast_lists;

  // ---- ClientCore ----
  void SetPrivateModeAndKey(bool, uint64_t) override {}
  void SetMsgThreadId(uint32_t) override {}
  bool Start(const char*, const char*, const char*, const char* static_broadcast, const char*,
             const char* auto_broadcast, char*, size_t) override {
    running = true;
    broadcast_lists = {static_broadcast ? static_broadcast : kNoList, auto_broadcast ? auto_broadcast : kNoList};
    return true;
  }
  void Stop() override { running = false; }
  uint32_t GetSingleMsgCode() override { return CoreSingleMsg; }
  uint32_t GetAllChangeMsgCode() override { return CoreAllChangeMsg; }
  uint32_t GetBroadMsgCode() override { return CoreBroadMsg; }
  int32_t GetMaxPortChannelNum() override { return kPortSlots; }
  int32_t GetMaxPasvTotalChannelNum() override { return kPasvSlots; }
  uint16_t GetCoreDefaultPort() override { return 65108; }
  uint16_t GetBoundPort() override { return 65108; }
  bool TryGetNewPacket(uint8_t* buffer, uint16_t* length, CorePacketInfo* info) override {
    if (packets.empty() || packets.front().bytes.size() > *length) return false;
    const Packet& p = packets.front();
    if (!p.bytes.empty()) std::memcpy(buffer, p.bytes.data(), p.bytes.size());
    *length = static_cast<uint16_t>(p.bytes.size());
    *info = p.info;
    packets.pop_front();
    return true;
  }

  bool IsRunning() override { return running; }
  int32_t GetActiveNodeNum() override {
    int32_t n = 0;
    for (FakeSession& s : port_) n += s.used && s.basic.app_login_ok ? 1 : 0;
    return n;
  }
  bool IsSessionStillActive(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    FakeSession* s = Find(index, is_port);
    return s != nullptr && Matches(*s, session_id, check_word) && s->basic.app_login_ok;
  }
  bool TryGetChannelPara(int32_t index, uint8_t is_port, int32_t* remote_index, int32_t* session_id,
                         uint16_t* check_word, uint8_t* in_use) override {
    FakeSession* s = Find(index, is_port);
    if (s == nullptr) return false;
    *in_use = s->used ? 1 : 0;
    if (s->used) {
      *remote_index = s->remote_index;
      *session_id = s->session_id;
      *check_word = s->check_word;
    }
    return true;
  }
  bool TryGetChannelIpPort(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint8_t* address16, uint16_t* port, uint8_t* ipv6) override {
    FakeSession* s = Find(index, is_port);
    if (s == nullptr) return false;
    std::memcpy(address16, s->address.data(), 16);
    *port = s->port;
    *ipv6 = s->ipv6;
    return Matches(*s, session_id, check_word) && s->basic.app_login_ok;
  }
  bool TryGetChannelUserid(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint64_t* user_id) override {
    FakeSession* s = Find(index, is_port);
    if (is_port == 0 || s == nullptr) return false;
    *user_id = AppUserId(s->advance);
    return Matches(*s, session_id, check_word) && s->basic.app_login_ok && !s->user_id_gone;
  }
  int32_t TryInitJfileSubChannel(const char* file_name, uint8_t is_port, int32_t index, uint8_t local_sub_channel,
                                 int32_t remote_index, uint8_t remote_sub_channel, int32_t session_id,
                                 int32_t sequence_seed, uint8_t sending, int64_t end_offset, int64_t start_offset,
                                 int32_t block_size, int32_t transfer_id, int32_t speed_limit, uint64_t first_key,
                                 uint64_t second_key) override {
    std::lock_guard<std::mutex> guard(jfile_mutex);
    if (refuse_jfile) return -3;
    jfiles.push_back(FakeJfile{file_name, is_port, index, local_sub_channel, remote_index, remote_sub_channel,
                               session_id, sequence_seed, sending, end_offset, start_offset, block_size, transfer_id,
                               speed_limit, first_key, second_key});
    return static_cast<int32_t>(jfiles.size()) - 1;
  }
  int32_t TryGetJfileSubChannelStatus(int32_t slot, int64_t* bytes_done) override {
    std::lock_guard<std::mutex> guard(jfile_mutex);
    if (slot < 0 || static_cast<size_t>(slot) >= jfiles.size() || jfiles[static_cast<size_t>(slot)].freed) return -1;
    if (bytes_done != nullptr) *bytes_done = jfiles[static_cast<size_t>(slot)].bytes;
    return jfiles[static_cast<size_t>(slot)].status;
  }
  bool TryFreeJfileSubChannel(int32_t slot) override {
    std::lock_guard<std::mutex> guard(jfile_mutex);
    if (slot < 0 || static_cast<size_t>(slot) >= jfiles.size() || jfiles[static_cast<size_t>(slot)].freed) return false;
    jfiles[static_cast<size_t>(slot)].freed = true;
    return true;
  }
  // Ends a Jfile transfer with that status, as the core's Jfile thread would.
  void EndJfile(size_t slot, int32_t status, int64_t bytes) {
    std::lock_guard<std::mutex> guard(jfile_mutex);
    jfiles[slot].status = status;
    jfiles[slot].bytes = bytes;
  }
  std::vector<FakeJfile> Jfiles() {
    std::lock_guard<std::mutex> guard(jfile_mutex);
    return jfiles;
  }
  bool TryLockChannelData(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    FakeSession* s = Find(index, is_port);
    if (s == nullptr || !s->used) return false;
    s->lock.lock();
    if (Matches(*s, session_id, check_word) && !refuse_lock) return true;
    s->lock.unlock();
    return false;
  }
  void TryUnlockChannelData(int32_t index, uint8_t is_port) override {
    FakeSession* s = Find(index, is_port);
    if (s != nullptr) s->lock.unlock();
  }
  AppNodeBasicStruct* TryDirectGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) override {
    FakeSession* s = Find(index, is_port);
    if (s == nullptr) return nullptr;
    if (session_id) *session_id = s->session_id;
    return s->used && s->logged_in ? &s->basic : nullptr;
  }
  AppNodeAdvanceStruct* TryDirectGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                         uint16_t* check_word) override {
    FakeSession* s = Find(port_index, 1);
    if (s == nullptr) return nullptr;
    if (session_id) *session_id = s->session_id;
    if (check_word) *check_word = s->check_word;
    return s->used && s->logged_in ? &s->advance : nullptr;
  }
  AppNodeBasicStruct* TryGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) override {
    AppNodeBasicStruct* b = TryDirectGetAppNodeBasicStruct(index, is_port, session_id);
    return b != nullptr && b->app_login_ok ? b : nullptr;
  }
  AppNodeAdvanceStruct* TryGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                   uint16_t* check_word) override {
    AppNodeAdvanceStruct* a = TryDirectGetAppNodeAdvanceStruct(port_index, session_id, check_word);
    return a != nullptr && port_[port_index].basic.app_login_ok ? a : nullptr;
  }
  bool TryAbortSession(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    FakeSession* s = Find(index, is_port);
    if (s == nullptr) return false;
    if (s->used && Matches(*s, session_id, check_word)) {
      s->aborted = true;
      aborts.push_back({index, is_port});
    }
    return true;
  }

  bool TrySendLoginMsgWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                              const uint8_t* data, int32_t length) override {
    FakeSession* s = Find(index, is_port);
    if (s == nullptr || !s->used || !Matches(*s, session_id, check_word) || s->basic.app_login_ok ||
        s->basic.login_sent)
      return false;
    s->basic.login_sent = 1;
    Record(FakeSend::kLogin, index, is_port, data, static_cast<uint16_t>(length), 0);
    return true;
  }
  bool TrySendDataWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                          const uint8_t* data, int32_t length) override {
    FakeSession* s = Find(index, is_port);
    if (refuse_acked || s == nullptr || !s->used || !Matches(*s, session_id, check_word) || !s->basic.app_login_ok ||
        length < 1 || length > 1400)
      return false;
    Record(FakeSend::kAcked, index, is_port, data, static_cast<uint16_t>(length), 0);
    return true;
  }
  bool SendDataByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                        int32_t session_id, int32_t remote_index, int32_t wait_ms) override {
    FakeSession* s = Find(index, is_port);
    if (!Sendable(s, session_id, check_word, length) || s->remote_index != remote_index) return false;
    Record(FakeSend::kData, index, is_port, data, length, wait_ms);
    return true;
  }
  bool SendDataByDetail2(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                         int32_t session_id, int32_t wait_ms) override {
    if (!Sendable(Find(index, is_port), session_id, check_word, length)) return false;
    Record(FakeSend::kData2, index, is_port, data, length, wait_ms);
    return true;
  }
  bool SendMsgByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                       int32_t session_id, int32_t remote_index, int32_t wait_ms) override {
    FakeSession* s = Find(index, is_port);
    if (!Sendable(s, session_id, check_word, length) || length > 1392 || s->remote_index != remote_index) return false;
    Record(FakeSend::kMessage, index, is_port, data, length, wait_ms);
    return true;
  }
  bool SendDataBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                            int32_t wait_ms) override {
    FakeSession* s = Find(index, is_port);
    if (s == nullptr || !Sendable(s, s->session_id, s->check_word, length)) return false;
    Record(FakeSend::kBySessionNum, index, is_port, data, length, wait_ms);
    return true;
  }

  void AddPeerByPasvConnectIpv4(uint32_t address, uint16_t port) override { pasv_connects.push_back({address, port}); }
  void AddPeerByPasvConnectIpv6(const uint8_t*, uint16_t port) override { pasv_connects.push_back({0, port}); }
  int TryCorePeerBroadCastIpv4(uint32_t, uint16_t port, uint8_t, uint8_t, uint8_t, int sessions, bool, int start,
                               int skip) override {
    relays.push_back({false, port, sessions, start, skip});
    return 0;
  }
  int TryCorePeerBroadCastIpv6(const uint8_t*, uint16_t port, uint8_t, uint8_t, uint8_t, int sessions, bool,
                               int start, int skip) override {
    relays.push_back({true, port, sessions, start, skip});
    return 0;
  }
  int GetSwapPeerListIpv4(uint32_t* addresses, uint16_t* ports, int count, int, uint8_t, uint32_t, bool) override {
    int n = 0;
    for (const FakePeer& p : swap_list) {
      if (n >= count || p.ipv6) continue;
      uint32_t a;
      std::memcpy(&a, p.address.data(), 4);
      addresses[n] = a;
      ports[n++] = p.port;
    }
    return n;
  }
  int GetSwapPeerListIpv6(CorePeerAddr* addresses, uint16_t* ports, int count, int, uint8_t, uint32_t,
                          bool) override {
    int n = 0;
    for (const FakePeer& p : swap_list) {
      if (n >= count || !p.ipv6) continue;
      std::memcpy(addresses[n].bytes, p.address.data(), 16);
      ports[n++] = p.port;
    }
    return n;
  }
  bool AppendBroadCastIp(const CorePeerAddr& start, bool ipv4, uint16_t count) override {
    broadcast_ranges.push_back(start);
    broadcast_kinds.push_back({ipv4, count});
    return true;
  }
  int ServiceNode(CorePeerAddr*, uint16_t*, int, bool) override { return 0; }
  int GetCurrentPeerListForBroad(CorePeerAddr*, int) override { return 0; }
  // The core's address filter: local-network peers only, or public ones.
  bool local_network_only = true;
  bool AppendIpv4PeerToList(uint32_t address, uint16_t port, bool server, uint8_t, int32_t) override {
    if (!PassesAddressFilterV4(address, local_network_only)) return false;
    FakePeer p{false, {}, port, server};
    std::memcpy(p.address.data(), &address, 4);
    added_peers.push_back(p);
    return true;
  }
  bool AppendIpv6PeerToList(const uint8_t* address16, uint16_t port, bool server, uint8_t, int32_t) override {
    if (!PassesAddressFilterV6(address16, local_network_only)) return false;
    FakePeer p{true, {}, port, server};
    std::memcpy(p.address.data(), address16, 16);
    added_peers.push_back(p);
    return true;
  }

  int32_t KeepNatBroad(int32_t mode) override {
    nat_keep_modes.push_back(mode);
    return 3;
  }
  void GetLocalIpv4(uint32_t* local, uint32_t* mapped, uint16_t* bound_port, uint16_t* mapped_port) override {
    *local = local_ipv4;
    *mapped = mapped_ipv4;
    *bound_port = bound_port_;
    *mapped_port = mapped_port_;
  }
  void GetLocalIpv6(uint8_t* local16, uint8_t* mapped16, uint16_t* bound_port, uint16_t* mapped_port) override {
    std::memcpy(local16, local_ipv6.data(), 16);
    std::memcpy(mapped16, mapped_ipv6.data(), 16);
    *bound_port = bound_port_;
    *mapped_port = mapped_port_;
  }
  int32_t GetTotalActivePortSessions() override { return 7; }
  int32_t GetTotalActivePasvSessions() override { return 5; }
  void DumpSessions(const char* path, bool full) override { dumps.emplace_back(path, full); }

  struct Packet {
    std::vector<uint8_t> bytes;
    CorePacketInfo info;
  };
  struct Abort {
    int32_t index;
    uint8_t is_port;
  };

  bool running = true;
  bool refuse_acked = false;
  bool refuse_lock = false;
  bool refuse_jfile = false;
  // Guards `jfiles`; taken by the test's thread and the upload threads.
  std::mutex jfile_mutex;
  std::vector<FakeJfile> jfiles;
  std::deque<Packet> packets;
  std::vector<FakeSend> sends;
  std::vector<Abort> aborts;
  std::vector<std::pair<uint32_t, uint16_t>> pasv_connects;
  std::vector<FakeRelay> relays;
  std::vector<FakePeer> swap_list;
  std::vector<FakePeer> added_peers;
  std::vector<int32_t> nat_keep_modes;
  std::vector<std::pair<std::string, bool>> dumps;
  uint32_t local_ipv4 = 0, mapped_ipv4 = 0;
  std::array<uint8_t, 16> local_ipv6{}, mapped_ipv6{};
  uint16_t bound_port_ = 0, mapped_port_ = 0;
  std::vector<CorePeerAddr> broadcast_ranges;
  struct RangeKind {
    bool ipv4;
    uint16_t count;
  };
  std::vector<RangeKind> broadcast_kinds;  // one per range

 private:
  FakeSession* Find(int32_t index, uint8_t is_port) {
    if (index < 0 || index >= (is_port ? kPortSlots : kPasvSlots)) return nullptr;
    return &Slot(index, is_port);
  }
  static bool Matches(const FakeSession& s, int32_t session_id, uint16_t check_word) {
    return s.used && !s.aborted && s.session_id == session_id && s.check_word == check_word;
  }
  static bool Sendable(FakeSession* s, int32_t session_id, uint16_t check_word, uint16_t length) {
    return s != nullptr && Matches(*s, session_id, check_word) && s->logged_in && s->basic.app_login_ok &&
           length >= 1 && length <= 1399;
  }
  void Record(FakeSend::Kind kind, int32_t index, uint8_t is_port, const uint8_t* data, uint16_t length,
              int32_t wait_ms) {
    sends.push_back({kind, index, is_port, std::string(reinterpret_cast<const char*>(data), length), wait_ms});
  }

  std::array<FakeSession, kPortSlots> port_;
  std::array<FakeSession, kPasvSlots> pasv_;
};

// The packet details of a line received on a session of the fake core.
inline PeerPacket SessionPacket(int32_t index, uint8_t is_port, const FakeSession& s) {
  PeerPacket p;
  p.index = index;
  p.is_port = is_port;
  p.session_id = s.session_id;
  p.check_word = s.check_word;
  p.remote_index = s.remote_index;
  return p;
}

// Fills the state's message-thread block as a start would, with this core
// running: a client of network type 2 and interests 12, 22, 32.
inline void PrepareMsgBlock(TorvaneClientState& state, ClientCore& core, ClientWindowSink& window) {
  MsgThreadContext& b = state.msg_block;
  b.net_type = 2;
  b.hobby = {12, 22, 32};
  b.port_channels = FakeClientCore::kPortSlots;
  b.user_name = "guest";
  b.country = "China";
  b.language = "cn";
  b.product_tag = "Torvane";
  b.shares = &state.shares;
  b.results = &state.results;
  b.log = &state.log;
  b.window = &window;
  b.core = &core;
  b.core_started = 1;
}

}  // namespace client_test
