// What the serving node says to overlay peers: the peer command lines that
// arrive through its overlay core, and the answers. Peers log in (plain
// mode), ask for the node's web address, look its served files up and ask
// for transfers, which are answered with the port of the work thread that
// seeds the file or left for the command thread to hand to an idle one.
//
// Handed its environment (the core's session calls, the clock, the tables),
// so the same code runs in the message thread and against a fake core in
// tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbsvr/KX_JfileTaskList.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/PeerTransferQueue.h"
#include "TorvaneCore/include/CorePacketInfo.h"
#include "TorvaneCore/include/TorvaneCoreRecords.h"
#include "peer_commands/peer_commands.h"

class KX_HtmlAdv;
struct NimbConfig;
struct ZtWorkSlot;

// The session calls of the overlay core, each for the session a packet came
// on (its side, indexes, session id and check word).
class PeerCoreLink {
 public:
  virtual ~PeerCoreLink() = default;
  // The session's application block, null when the slot holds no session.
  virtual AppNodeBasicStruct* BasicStruct(const CorePacketInfo& session) = 0;
  virtual bool Lock(const CorePacketInfo& session) = 0;
  virtual void Unlock(const CorePacketInfo& session) = 0;
  // The session's one acknowledged packet; false when one is pending.
  virtual bool SendWithAck(const CorePacketInfo& session, std::string_view line) = 0;
  // A plain data packet.
  virtual bool SendPlain(const CorePacketInfo& session, std::string_view line) = 0;
  virtual void Abort(const CorePacketInfo& session) = 0;
  // Tells up to `sessions` other peers about this one, from slot `start` on.
  virtual void Introduce(const CorePacketInfo& session, int sessions, int start) = 0;

  // Up to `count` logged-in peers of one family from pasv slot `start` on:
  // addresses in the core's form (an IPv4 address as its host-order value
  // stored little-endian in the first four bytes), ports as the core keeps
  // them.
  virtual int SwapPeers(bool ipv6, int count, int start, std::array<uint8_t, 16>* addresses, uint16_t* ports) = 0;
  // The address (in the core's form) and port of the session's peer; false
  // when the slot no longer holds the session.
  virtual bool PeerAt(const CorePacketInfo& session, std::array<uint8_t, 16>* address, uint16_t* port) = 0;
  virtual uint16_t DefaultPort() = 0;
  // A message packet on the session.
  virtual bool SendMessage(const CorePacketInfo& session, std::string_view line) = 0;

  // A Jfile sub-channel that sends a file's range on the session.
  struct JfileSend {
    std::string path;
    uint8_t local_sub_channel = 0;
    uint8_t remote_sub_channel = 0;
    int32_t sequence_seed = 0;
    int64_t start = 0;
    int64_t end = 0;
    int32_t block_size = 0;
    int32_t transfer_id = 0;
    int32_t speed_limit = 0;
    uint64_t first_key = 0;
    uint64_t second_key = 0;
  };
  // The core's Jfile slot, or a negative code.
  virtual int32_t OpenJfileSend(const CorePacketInfo& session, const JfileSend& send) = 0;
  // 0 while the transfer runs; anything else once it ended.
  virtual int32_t JfileStatus(int32_t slot) = 0;
  virtual void FreeJfile(int32_t slot) = 0;
};

struct CoreMsgEnvironment {
  const NimbConfig* config = nullptr;
  NimbFileTable* files = nullptr;
  ZtWorkSlot* slots = nullptr;
  int32_t slot_count = 0;
  PeerTransferQueue* queue = nullptr;
  KX_HtmlAdv* adverts = nullptr;  // may be null: no advertisements
  PeerCoreLink* link = nullptr;
  std::string jfile_list_path;  // "_u8_.txt": the files offered over Jfile sub-channels
  int32_t jfile_send_slots = 0;  // at most this many Jfile transfers at once
  std::function<uint32_t()> tick;  // milliseconds
  std::function<int64_t()> now;    // seconds since 1970
  // The thread's status text (the verb being handled); may be null.
  std::function<void(std::string_view)> step;
};

// The answers to a queued transfer request: the busy reply, and the offer
// of the port whose core seeds the file.
std::string PeerBusyLine(const PeerTransferRequest& request);
std::string PeerOfferLine(const PeerTransferRequest& request, const ServedFile& file, uint16_t port);

class CoreMsgProtocol {
 public:
  explicit CoreMsgProtocol(const CoreMsgEnvironment& environment);

  // The core's pasv channel total, read once the core runs.
  void SetPasvTotal(int32_t total) { pasv_total_ = total; }
  // Takes the served-file table's newest view; at the top of each pass.
  void RefreshFiles();
  // Handles one packet from the core's pool.
  void HandlePacket(std::string_view packet, const CorePacketInfo& session);

  // Frees the Jfile send slots whose transfer ended; every 20th change notice.
  void PollJfileSlots();
  int32_t JfileTransfers() const;

  int64_t Logins() const { return logins_.load(std::memory_order_relaxed); }
  int64_t TransferRequests() const { return transfer_requests_.load(std::memory_order_relaxed); }

 private:
  bool LoggedIn(const CorePacketInfo& s);
  void OnHlok(const CorePacketInfo& s, std::string_view body);
  void OnZlog(const CorePacketInfo& s, std::string_view body);
  // The session's block from a login line (and a private login's values);
  // false when the session's data cannot be locked.
  bool FillLoginBlock(const CorePacketInfo& s, AppNodeBasicStruct& block, const HlokLine& hlok, const ZlogLine* zlog);
  HeloLine OwnHelo() const;
  // Sends the answer and welcomes the peer: web address, introductions.
  void AnswerLogin(const CorePacketInfo& s, const HlokLine& hlok, const std::string& answer);
  void OnFind(const CorePacketInfo& s, std::string_view body);
  void OnQfnd(const CorePacketInfo& s, std::string_view body);
  void OnSfnd(const CorePacketInfo& s, std::string_view body);
  void OnServeRequest(const CorePacketInfo& s, std::string_view body, bool start);
  void OnGtjf(const CorePacketInfo& s, std::string_view body);
  void OnSwap(const CorePacketInfo& s, std::string_view body);
  // The list entry a Jfile request names, or -1.
  int32_t FindJfileEntry(int64_t size, uint64_t hash1, uint64_t hash2, std::string_view name) const;
  // Acknowledged, or plain when the core has a reliable packet pending.
  void SendAcknowledged(const CorePacketInfo& s, std::string_view line);
  void SendAdverts(const CorePacketInfo& s, int lines);
  // The port of the slot that seeds the file with its core running, 0 when
  // it has none above 1024; -1 when no slot serves the file.
  int32_t ServingPort(int32_t file_task);
  bool DefaultUrlUsable() const;
  void Step(std::string_view text) const;

  CoreMsgEnvironment env_;
  int32_t pasv_total_ = 0;
  std::string user_name_, country_, language_;
  std::shared_ptr<const NimbFileView> view_;  // the message thread's own view
  KX_JfileTaskList jfiles_;                   // loaded once; the message thread's own
  struct JfileSendSlot {
    int32_t sub_channel = -1;  // the core's Jfile slot; -1 free
    int32_t list_position = -1;
    int32_t local_index = 0;
    int32_t remote_index = 0;
  };
  std::vector<JfileSendSlot> jfile_slots_;
  std::array<uint64_t, 2> login_key_words_{};  // the folds of records A and B
  uint64_t login_check_word_ = 0;              // the mix of record A
  std::atomic<int64_t> logins_{0};
  std::atomic<int64_t> transfer_requests_{0};
};
