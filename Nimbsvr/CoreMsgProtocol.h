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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/PeerTransferQueue.h"
#include "TorvaneCore/CorePacketInfo.h"
#include "TorvaneCore/TorvaneCoreRecords.h"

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
};

struct CoreMsgEnvironment {
  const NimbConfig* config = nullptr;
  NimbFileTable* files = nullptr;
  ZtWorkSlot* slots = nullptr;
  int32_t slot_count = 0;
  PeerTransferQueue* queue = nullptr;
  KX_HtmlAdv* adverts = nullptr;  // may be null: no advertisements
  PeerCoreLink* link = nullptr;
  int32_t jfile_count = 0;  // entries of the Jfile list, told in the login answer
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

  int64_t Logins() const { return logins_.load(std::memory_order_relaxed); }
  int64_t TransferRequests() const { return transfer_requests_.load(std::memory_order_relaxed); }

 private:
  bool LoggedIn(const CorePacketInfo& s);
  void OnHlok(const CorePacketInfo& s, std::string_view body);
  void OnFind(const CorePacketInfo& s, std::string_view body);
  void OnSfnd(const CorePacketInfo& s, std::string_view body);
  void OnServeRequest(const CorePacketInfo& s, std::string_view body, bool start);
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
  std::atomic<int64_t> logins_{0};
  std::atomic<int64_t> transfer_requests_{0};
};
