// The client's transfer part: the download and upload slot arrays, the task
// scheduler, the answers to other nodes' seed queries and transfer requests,
// and the threads that run in the slots (DownloadThread, UploadServeThread,
// AutoShareThread). Attached to the client state before its start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/transfer/NimbResolveThreads.h"
#include "TorvaneP2p/transfer/TaskSlotContext.h"
#include "TorvaneP2p/transfer/transfer_helpers.h"
#include "base/KX_Lock.h"
#include "platform/compat.h"

// A task state of its own: the target file existed, so the download ended
// without touching it and is not retried until the user starts it again.
inline constexpr uint8_t kTaskTargetExists = 3;

// What the scheduler and the threads take from outside: the time in seconds
// and the thread starts, so the scheduler runs on a test clock with
// stand-in threads.
struct TransferEnv {
  std::function<int64_t()> now;
  // Starts the slot's thread; false when it could not be started.
  std::function<bool(TaskSlotContext&)> start_download;
  std::function<bool(TaskSlotContext&)> start_upload;
  std::function<bool(TaskSlotContext&)> start_auto_share;
  // The serving nodes' command port of nimb downloads (null: the transfer
  // library's client).
  NimbCommandPort* nimb_port = nullptr;
};

class TorvaneTransfers : public ClientTransfers {
 public:
  // Threads and time of the real client.
  TorvaneTransfers();
  explicit TorvaneTransfers(TransferEnv env);
  ~TorvaneTransfers() override;

  bool BuildSlots(TorvaneClientState& state) override;
  void StartAutoShare(TorvaneClientState& state) override;
  void StopAutoShareThread() override;
  void StopAllTransferSlots() override;
  void FreeSlots() override;
  void OnTransferLine(int verb, const PeerPacket& packet, std::string_view body) override;
  std::vector<RunningResource> RunningUploads(size_t max) override;
  std::vector<RunningResource> RunningDownloads(size_t max) override;
  void ScheduleTasks(WPARAM wparam) override;
  TransferThreads Threads() override;

  // 1 started, -1 not started, 0 no auto-share file chosen.
  int StartAutoShareThread();
  void InitSlot(TaskSlotContext* slot);
  int CountBusyUploadSlots();
  bool FindPartialSeedByHash(int64_t size, uint64_t quick_fold, uint64_t total_fold, uint32_t name_hash);
  bool FindPartialSeedSlot(int64_t size, const ztp2p::ZtHash3& total, const ztp2p::ZtHash3& quick,
                           const std::string& name, uint16_t* port, int32_t* slot_number);
  // The table of sessions receiving Jfile uploads: an upload slot claims
  // the asking pasv channel; false when another slot already sends to it.
  bool ClaimJfileSession(size_t upload, int32_t channel);
  void ReleaseJfileSession(size_t upload);
  // Asks the download slot running the task of that serial to stop; false
  // when none runs it.
  bool StopTaskSlot(uint64_t serial);

  size_t DownloadSlotCount() const { return downloads_.size(); }
  size_t UploadSlotCount() const { return uploads_.size(); }
  TaskSlotContext& DownloadSlot(size_t i) { return *downloads_[i]; }
  TaskSlotContext& UploadSlot(size_t i) { return *uploads_[i]; }
  TaskSlotContext* AutoShareSlot() { return uploads_.empty() ? nullptr : uploads_.back().get(); }
  TorvaneClientState* State() { return state_; }
  int64_t Now() const { return env_.now(); }
  NimbCommandPort& NimbPort() { return env_.nimb_port != nullptr ? *env_.nimb_port : LibraryNimbCommandPort(); }
 private:
  void OnQfnd(const PeerPacket& p, std::string_view body);
  void OnUrok(const PeerPacket& p, std::string_view body);
  void OnServeRequest(int verb, const PeerPacket& p, std::string_view body);
  void OnRpzt(const PeerPacket& p, std::string_view body);
  void OnGtjf(const PeerPacket& p, std::string_view body);
  std::optional<KX_UResourceClass> FindJfileShare(const GtjfLine& g);
  TaskSlotContext* TakeJfileSlot(const PeerPacket& p);
  void FillJfileSlot(TaskSlotContext& slot, const PeerPacket& p, const GtjfLine& g, const KX_UResourceClass& share,
                     const JfileSendParams& send);
  void FreeJfileSlot(TaskSlotContext& slot);
  bool SendAnswer(const PeerPacket& p, const std::string& line);
  bool ServeFromAutoShare(const PeerPacket& p, const ServeRequestLine& l);
  bool ServeFromUploadSlot(const PeerPacket& p, const ServeRequestLine& l, bool* free_slot_seen);
  bool ServeFromDownload(const PeerPacket& p, const ServeRequestLine& l);
  void StartUploadSlot(const PeerPacket& p, const ServeRequestLine& l);
  static void FillServedShare(TaskSlotContext& slot, const PeerPacket& p, const KX_UResourceClass& share);
  void SendRpzt(const PeerPacket& p, const RpztLine& line);
  bool AskerAddress(const PeerPacket& p, uint8_t* address16);
  bool LoggedIn(const PeerPacket& p);

  TransferEnv env_;
  TorvaneClientState* state_ = nullptr;
  // Made and freed by the window thread while no slot thread runs; their
  // sizes are fixed from BuildSlots to FreeSlots.
  std::vector<std::unique_ptr<TaskSlotContext>> downloads_;
  std::vector<std::unique_ptr<TaskSlotContext>> uploads_;
  // Per upload slot, the pasv channel index it sends a Jfile to (-1 none).
  // Guards `jfile_sessions_` (its size is fixed like the slots'); taken by
  // the message thread on GTJF and by upload threads as they end, never
  // while a slot's lock is held.
  KX_Lock jfile_lock_;
  std::vector<int32_t> jfile_sessions_;
};
