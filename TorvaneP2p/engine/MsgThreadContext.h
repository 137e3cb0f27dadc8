// The message thread's parameter block, kept in the client state and filled
// by the start before the thread runs; and the session a received line came
// on, as every handler names it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class ClientCore;
class ClientLogList;
class ClientWindowSink;
class KX_UResourceClass;
class SearchResultList;
template <typename T>
struct LockedList;

struct MsgThreadContext {
  // Written by the thread: 1 from its first step to its last.
  std::atomic<uint8_t> running{0};
  // Written by the start (0) and the stop (1).
  std::atomic<uint8_t> stop{0};
  // Set by the start once the core runs, after `core`: the thread reads no
  // notification before.
  std::atomic<uint8_t> core_started{0};

  // The rest is written by the start before the thread runs, then read.
  uint8_t serving_node = 0;
  uint8_t net_type = 0;
  uint8_t client = 1;
  uint8_t reserved_attribute = 0;
  std::array<uint8_t, 3> hobby{};
  uint8_t private_mode = 0;
  std::string language;     // at most 3 characters
  std::string user_name;    // at most 32
  std::string product_tag;  // "Torvane"
  std::string country;      // at most 12
  uint32_t port_channels = 0;
  uint32_t jfile_shares = 0;
  uint32_t zt_shares = 0;
  int64_t user_id = -1;
  uint64_t share_size = 0;
  ClientWindowSink* window = nullptr;
  LockedList<KX_UResourceClass>* shares = nullptr;
  SearchResultList* results = nullptr;
  ClientLogList* log = nullptr;
  ClientCore* core = nullptr;

  // Written by the thread.
  std::atomic<uint32_t> thread_id{0};
  std::atomic<uint64_t> answered_logins{0};
  std::atomic<uint64_t> sent_logins{0};
  // Logins this node refused or could not complete (a bad line, wrong
  // private values, other interests, a refused answer).
  std::atomic<uint64_t> refused_logins{0};
  std::atomic<int32_t> last_verb{0};
};

// The session a packet came on, as the core named it.
struct PeerPacket {
  int32_t index = 0;
  uint8_t is_port = 0;  // 1: a session this node opened
  int32_t session_id = 0;
  uint16_t check_word = 0;
  int32_t remote_index = 0;
  uint8_t packet_type = 0;
  uint8_t ipv6 = 0;
};
