// The message thread's logic: what the client does with the core's three
// notifications and with every peer line that arrives. Login on a new port
// session, the readers of the login lines and the hobby filter, the peer
// exchange, the search queries and their answers, texts, pings and
// advertisements. Lines of transfers go to the attached transfer part.
//
// It is handed its world: the core (through ClientCore), the client state
// (settings, lists with their locks, identity, private-mode values), the
// parameter block and a clock; the thread (MsgThread) only feeds it. All of
// it runs on the message thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneCore/include/CorePacketInfo.h"
#include "TorvaneP2p/engine/MsgThreadContext.h"
#include "peer_commands/peer_commands.h"

class ClientCore;
class TorvaneClientState;
struct AppNodeBasicStruct;

// The clock of the engine: the millisecond tick and the time of day.
struct EngineClock {
  uint32_t (*tick_ms)();
  int64_t (*seconds)();
};
EngineClock PlatformClock();

// Relay count for a newly logged-in peer by the node count it announced.
int RelayCount(int32_t node_count);
// The node count a session block keeps: 0 for a negative count, 65000 for
// one of 65531 or more.
uint32_t ClampNodeCount(int64_t count);
// Whether a peer's interests pass this node's: with all six codes non-zero,
// one of the peer's codes must lie in [b, b + 10] for b = (h mod 10) * 10 of
// one of this node's codes h.
bool HobbyAccepted(const std::array<uint8_t, 3>& own, const std::array<uint32_t, 3>& peer);
// The base time between two periodic exchanges, in seconds.
int64_t SwapBaseInterval(int32_t active_nodes, int32_t port_channels, int32_t last_swap_nodes);
// The delay a PONG logs for a PING sent at `sent` and answered at `now`.
uint32_t PongDelay(uint32_t now, uint32_t sent);

// How often lines about a sender's refused input reach the log: the first,
// then at most one a minute, which counts those left out meanwhile.
class DropLogLimit {
 public:
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr size_t kMaxSenders = 1024;
  // A drop from `sender`: the number left unlogged before it when this one
  // is to be logged, nullopt when it is left out.
  std::optional<uint64_t> Note(const std::string& sender, int64_t now_seconds);

 private:
  struct Sender {
    int64_t logged_at = 0;
    uint64_t unlogged = 0;
  };
  std::map<std::string, Sender> senders_;
};

class PeerLineHandler {
 public:
  PeerLineHandler(TorvaneClientState& state, MsgThreadContext& block, EngineClock clock = PlatformClock());

  // A message of the thread's queue. Notifications are taken only once the
  // core runs.
  void OnMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
  // CoreSingleMsg: the login line on the new port session.
  void OnNewPortSession(int32_t index);
  // CoreAllChangeMsg: the periodic exchange when due.
  void OnAllChange();
  // Takes the core's packets until none is left or one is out of bounds.
  void Drain();
  // One packet; false when it ends the draining (shorter than 4 or longer
  // than 1600 bytes).
  bool HandlePacket(std::span<const uint8_t> bytes, const CorePacketInfo& info);

 private:
  bool ReadCoreFigures();
  void Dispatch(int code, const PeerPacket& p, std::string_view body);

  // ---- helpers ----
  bool LoggedIn(const PeerPacket& p);
  void Abort(const PeerPacket& p);
  void RefuseLogin(const PeerPacket& p);
  bool SendPlain(const PeerPacket& p, const std::string& line, int32_t wait_ms);
  bool SendPlain2(const PeerPacket& p, const std::string& line, int32_t wait_ms);
  bool SendMessage(const PeerPacket& p, const std::string& line);
  void SendAckedOrMessage(const PeerPacket& p, const std::string& line);
  void QueueLog(const std::string& line);
  AppNodeBasicStruct* SessionBasic(const PeerPacket& p);
  bool PrivateMode() const { return block_.private_mode != 0; }
  LoginTail OwnTail() const;

  // ---- login and exchange ----
  void OnHlok(const PeerPacket& p, std::string_view body);
  void OnZlog(const PeerPacket& p, std::string_view body);
  void AcceptLogin(const PeerPacket& p, const HlokLine& login, const int32_t* private_values32,
                   const int64_t* private_values64);
  void OnHelo(const PeerPacket& p, std::string_view body);
  void OnZlok(const PeerPacket& p, std::string_view body);
  void CompleteLogin(const PeerPacket& p, const HeloLine& answer, const ZlokLine* private_answer);
  void RelayPeer(const PeerPacket& p, int relay_count);
  void SendLoginSwap(const PeerPacket& p, bool serving_node);
  void OnSwap(const PeerPacket& p, std::string_view body);
  void AnswerSwap(const PeerPacket& p, int32_t mode);
  // The peer list from the core, default ports written as 0.
  SwapLine PeerListLine(int32_t mode, bool ipv6, int count, int start_index);
  // The line for one session: without the entry of the session's own peer,
  // which a node is never told of (it would open a session to itself).
  SwapLine LineFor(const SwapLine& line, int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word);
  void PeriodicExchange();

  // ---- searches ----
  void OnFind(const PeerPacket& p, std::string_view body);
  void OnSfnd(const PeerPacket& p, std::string_view body);
  void OnProm(const PeerPacket& p, std::string_view body);
  void OnTask(const PeerPacket& p, std::string_view body);
  void OnDump(const PeerPacket& p, std::string_view body);
  void OnAwfd(const PeerPacket& p, std::string_view body);
  // Sends the answers; the number sent.
  int SendAnswers(const PeerPacket& p, const std::vector<AwfdLine>& answers, int32_t wait_ms);

  // ---- texts ----
  void OnTextLine(int code, const PeerPacket& p, std::string_view body);
  void OnPing(const PeerPacket& p, std::string_view body);
  void OnPong(const PeerPacket& p, std::string_view body);
  void OnPadv(const PeerPacket& p, std::string_view body);
  // The user name and id of a line's sender; false when it has none.
  bool SenderOf(const PeerPacket& p, std::string* name, int64_t* user_id);
  struct PortAddress {
    std::array<uint8_t, 16> bytes;
    uint8_t ipv6;
    auto operator<=>(const PortAddress&) const = default;
  };
  // True when port session `index` is in use with that address.
  bool PortSessionAt(int32_t index, const PortAddress& key, int32_t* session_id);
  void IndexPortSessions();

  TorvaneClientState& state_;
  MsgThreadContext& block_;
  ClientCore* core_ = nullptr;
  EngineClock clock_;

  // Read from the core once it runs.
  bool figures_read_ = false;
  uint32_t single_msg_ = 0;
  uint32_t all_change_msg_ = 0;
  uint32_t broad_msg_ = 0;
  int32_t port_channel_count_ = 0;
  int32_t pasv_channel_total_ = 0;
  uint16_t default_port_ = 0;
  std::string serving_node_swap_;  // the periodic line to serving nodes

  // The periodic exchange.
  uint32_t change_notices_ = 0;
  int64_t last_exchange_ = 0;
  int32_t send_position_ = 0;
  int32_t last_swap_nodes_ = 0;
  uint8_t last_packet_ipv6_ = 0;

  std::vector<uint8_t> receive_buffer_;

  // The port sessions by their address, and when that index was built.
  std::map<PortAddress, int32_t> port_by_address_;
  int64_t port_index_time_ = -1;
  DropLogLimit dropped_adverts_;
};
