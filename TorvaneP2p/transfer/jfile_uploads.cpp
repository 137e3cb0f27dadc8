// Jfile uploads: a node asks with "GTJF" for a file this client shares as a
// Jfile; an upload slot takes the request, "RPJF" offers it, and the slot's
// thread has the overlay core send the asked range over a sending Jfile
// sub-channel of the asker's session, waits for the transfer to end and
// frees the sub-channel. One such upload per asking session at a time.
#include <string>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "TorvaneP2p/transfer/UploadThreads.h"
#include "base/KX_JfileUrlClass.h"
#include "base/file_helpers.h"
#include "platform/clock.h"

namespace {

// How often an upload thread looks at its sub-channel's progress.
constexpr uint32_t kJfilePollMs = 100;

RpjfLine Refusal(const GtjfLine& g) {
  RpjfLine r;
  r.slot = g.slot;
  r.request_id = g.request_id;
  r.serial = g.serial;
  return r;
}

// A share of type Jfile serves a request with its size and exact name and a
// link of the same size, a name of the same length and the same hash words.
bool JfileShareMatches(const KX_UResourceClass& share, const GtjfLine& g) {
  if (share.type != kShareTypeJfile || share.unavailable != 0 || share.size != g.size || share.name != g.name)
    return false;
  std::string name;
  uint64_t size = 0, hash1 = 0, hash2 = 0, reserved = 0;
  if (!KX_JfileUrlClass().ParseUrl(share.link.c_str(), name, &size, &hash1, &hash2, &reserved)) return false;
  return static_cast<int64_t>(size) == g.size && name.size() == g.name.size() && hash1 == g.hash1 &&
         hash2 == g.hash2;
}

}  // namespace

bool TorvaneTransfers::ClaimJfileSession(size_t upload, int32_t channel) {
  KX_LockGuard guard(jfile_lock_);
  if (upload >= jfile_sessions_.size()) return false;
  for (size_t i = 0; i < jfile_sessions_.size(); ++i)
    if (i != upload && jfile_sessions_[i] == channel) return false;
  jfile_sessions_[upload] = channel;
  return true;
}

void TorvaneTransfers::ReleaseJfileSession(size_t upload) {
  KX_LockGuard guard(jfile_lock_);
  if (upload < jfile_sessions_.size()) jfile_sessions_[upload] = -1;
}

std::optional<KX_UResourceClass> TorvaneTransfers::FindJfileShare(const GtjfLine& g) {
  KX_LockGuard guard(state_->shares.lock);
  for (const KX_UResourceClass& s : state_->shares.items)
    if (JfileShareMatches(s, g)) return s;
  return std::nullopt;
}

// The first upload slot (the auto-share slot left out) that is free, made
// busy and entered for the asking session; null when none is free or the
// session already receives a Jfile from another slot.
TaskSlotContext* TorvaneTransfers::TakeJfileSlot(const PeerPacket& p) {
  for (size_t i = 0; i + 1 < uploads_.size(); ++i) {
    TaskSlotContext& slot = *uploads_[i];
    if (!slot.Free()) continue;
    InitSlot(&slot);
    {
      KX_LockGuard guard(slot.lock);
      if (!slot.Free()) continue;
      slot.busy = 1;
    }
    if (ClaimJfileSession(i, p.index)) return &slot;
    slot.busy = 0;
    return nullptr;
  }
  return nullptr;
}

void TorvaneTransfers::FillJfileSlot(TaskSlotContext& slot, const PeerPacket& p, const GtjfLine& g,
                                     const KX_UResourceClass& share, const JfileSendParams& send) {
  KX_LockGuard guard(slot.lock);
  slot.task.type = kUploadJfile;
  slot.task.name = share.name;
  FillServedShare(slot, p, share);
  slot.request_id = g.request_id;
  slot.serial = g.serial;
  slot.asker_slot = g.slot;
  slot.jfile = send;
  slot.jfile_value9 = g.value9;
  slot.jfile_value10 = g.value10;
}

void TorvaneTransfers::FreeJfileSlot(TaskSlotContext& slot) {
  {
    KX_LockGuard guard(slot.lock);
    slot.running = 0;
    slot.busy = 0;
  }
  ReleaseJfileSession(static_cast<size_t>(slot.slot_number));
}

void TorvaneTransfers::OnGtjf(const PeerPacket& p, std::string_view body) {
  if (p.is_port != 0 || state_->upload_permitted == 0 || !LoggedIn(p)) return;
  const std::optional<GtjfLine> g = DecodeGtjf(body);
  if (!g || g->offset < 0 || g->offset >= g->size) return;
  const uint32_t transfer_word = static_cast<uint32_t>(env_.now()) ^ GetTickCount();
  const int32_t packet_size = state_->core_settings.JfilePacketSize;
  const std::optional<JfileSendParams> send = JfileSendFor(*g, transfer_word, packet_size);
  const std::optional<KX_UResourceClass> share = send ? FindJfileShare(*g) : std::nullopt;
  TaskSlotContext* slot = share ? TakeJfileSlot(p) : nullptr;
  if (slot == nullptr) {
    SendAnswer(p, EncodeRpjf(Refusal(*g)));
    return;
  }
  FillJfileSlot(*slot, p, *g, *share, *send);
  RpjfLine offer = Refusal(*g);
  offer.offer = true;
  offer.packet_size = static_cast<uint32_t>(packet_size);
  offer.value9 = g->value9;
  offer.size = static_cast<uint64_t>(g->size);
  offer.transfer_word = transfer_word;
  if (!SendAnswer(p, EncodeRpjf(offer)) || !env_.start_upload(*slot)) FreeJfileSlot(*slot);
}

void ServeJfileUpload(TorvaneTransfers& transfers, TaskSlotContext& slot) {
  TorvaneClientState& state = *transfers.State();
  KX_UResourceClass share;
  KX_SubMsgData asker;
  JfileSendParams send;
  {
    KX_LockGuard guard(slot.lock);
    share = slot.share;
    asker = slot.pending;
    send = slot.jfile;
  }
  const std::string path = share.folder + share.name;
  ClientCore* core = state.core.get();
  if (core != nullptr && slot.stop.load() == 0 && FileExistsUtf8(path.c_str())) {
    const int32_t sub_channel = core->TryInitJfileSubChannel(
        path.c_str(), 0, static_cast<int32_t>(asker.local_channel), send.local_sub_channel,
        static_cast<int32_t>(asker.remote_channel), send.remote_sub_channel, static_cast<int32_t>(asker.session_id),
        send.sequence_seed, 1, send.end, send.start, send.block_size, send.transfer_id,
        state.client_settings.Jfile_SpeedLimit, send.first_key, send.second_key);
    if (sub_channel >= 0) {
      int64_t done = 0;
      while (core->TryGetJfileSubChannelStatus(sub_channel, &done) == 0 && slot.stop.load() == 0) {
        slot.uploaded = done;
        SleepMs(kJfilePollMs);
      }
      core->TryGetJfileSubChannelStatus(sub_channel, &done);
      slot.uploaded = done;
      core->TryFreeJfileSubChannel(sub_channel);
    }
  }
  transfers.ReleaseJfileSession(static_cast<size_t>(slot.slot_number));
}
