// The message thread's side of transfers: other nodes' seed queries (QFND)
// and transfer requests (ASKS, STZT, GTJF) answered, and the answers to this
// node's downloads (UROK, RPZT) handed to their download slots.
#include <cstring>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "TorvaneP2p/transfer/UploadThreads.h"

namespace {

constexpr int32_t kReplyWaitMs = 1;
constexpr uint32_t kLowestAskerPort = 1025;
constexpr uint32_t kHighestAskerPort = 65534;
constexpr uint16_t kLowestServedPort = 1025;

bool SameHashes(const ZtLinkFields& f, const std::array<uint64_t, 6>& hash) {
  for (int k = 0; k < 3; ++k)
    if (f.quick.word[k] != hash[static_cast<size_t>(k)] || f.total.word[k] != hash[static_cast<size_t>(k) + 3])
      return false;
  return true;
}

// A share matches a request with its size and exact name, and a link of the
// same size, name and six hash words.
bool ShareMatches(const KX_UResourceClass& share, const ServeRequestLine& l) {
  if (share.size != l.size || share.name != l.name) return false;
  const std::optional<ZtLinkFields> f = SplitZtLink(share.link);
  return f && f->size == l.size && f->name == l.name && SameHashes(*f, l.hash);
}

RpztLine Offer(const ServeRequestLine& l, uint16_t port, const std::string& name) {
  RpztLine r;
  r.offer = true;
  r.slot = l.slot;
  r.request_id = l.request_id;
  r.serial = l.serial;
  r.size = l.size;
  r.hash = l.hash;
  r.port = port;
  r.name = name;
  return r;
}

RpztLine Refusal(const ServeRequestLine& l) {
  RpztLine r;
  r.offer = false;
  r.slot = l.slot;
  r.request_id = l.request_id;
  r.serial = l.serial;
  return r;
}

}  // namespace

void TorvaneTransfers::OnTransferLine(int verb, const PeerPacket& p, std::string_view body) {
  if (state_ == nullptr || !state_->core) return;
  switch (verb) {
    case kVerbQfnd:
      return OnQfnd(p, body);
    case kVerbUrok:
      return OnUrok(p, body);
    case kVerbAsks:
    case kVerbStzt:
      return OnServeRequest(verb, p, body);
    case kVerbRpzt:
      return OnRpzt(p, body);
    case kVerbGtjf:
      return OnGtjf(p, body);
    default:
      return;
  }
}

bool TorvaneTransfers::LoggedIn(const PeerPacket& p) {
  int32_t session_id = 0;
  const AppNodeBasicStruct* basic = state_->core->TryDirectGetAppNodeBasicStruct(p.index, p.is_port, &session_id);
  return basic != nullptr && session_id == p.session_id && AppLoginOk(*basic) && AppLoginSent(*basic);
}

bool TorvaneTransfers::AskerAddress(const PeerPacket& p, uint8_t* address16) {
  uint16_t port = 0;
  uint8_t ipv6 = 0;
  return state_->core->TryGetChannelIpPort(p.index, p.is_port, p.session_id, p.check_word, address16, &port, &ipv6);
}

static bool SendPlain(ClientCore& core, const PeerPacket& p, const std::string& line) {
  return core.SendDataByDetail2(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()), p.index,
                         p.is_port, p.check_word, p.session_id, kReplyWaitMs);
}

// With acknowledgement, or once more as a plain packet; false when neither
// went out.
bool TorvaneTransfers::SendAnswer(const PeerPacket& p, const std::string& line) {
  return state_->core->TrySendDataWithAck(p.index, p.is_port, p.session_id, p.check_word,
                                          reinterpret_cast<const uint8_t*>(line.data()),
                                          static_cast<int32_t>(line.size())) ||
         SendPlain(*state_->core, p, line);
}

void TorvaneTransfers::SendRpzt(const PeerPacket& p, const RpztLine& r) { SendAnswer(p, EncodeRpzt(r)); }

void TorvaneTransfers::OnQfnd(const PeerPacket& p, std::string_view body) {
  if (state_->upload_permitted == 0) return;
  const std::optional<QfndLine> q = DecodeQfnd(body);
  if (!q || q->zero != 0 || q->size < 0 || q->request_id == 0 || q->serial == 0) return;
  auto matches = [&](const std::string& name, int64_t size, const std::string& link) {
    if (size != q->size || StdGetStringHash32Value(name) != q->name_hash) return false;
    const std::optional<ZtLinkFields> f = SplitZtLink(link);
    return f && f->size == q->size && f->QuickFold() == q->fold_a && f->TotalFold() == q->fold_b;
  };
  bool have = false;
  if (state_->auto_share_lock.TryLock()) {
    const AutoShareState& a = state_->auto_share;
    have = a.enabled != 0 && a.running != 0 && matches(a.file.name, a.file.size, a.file.link);
    state_->auto_share_lock.Unlock();
  }
  if (!have) {
    KX_LockGuard guard(state_->shares.lock);
    for (const KX_UResourceClass& s : state_->shares.items) {
      if (s.type == kShareTypeZt && s.unavailable == 0 && matches(s.name, s.size, s.link)) {
        have = true;
        break;
      }
    }
  }
  if (!have) have = FindPartialSeedByHash(q->size, q->fold_a, q->fold_b, q->name_hash);
  if (!have) return;
  UrokLine u;
  u.from_server = 0;
  u.slot = static_cast<int32_t>(q->slot);
  u.request_id = q->request_id;
  u.serial = q->serial;
  u.busy_uploads = CountBusyUploadSlots();
  u.identity = {state_->node_identity[0], state_->node_identity[1]};
  SendPlain(*state_->core, p, EncodeUrok(u));
}

void TorvaneTransfers::OnUrok(const PeerPacket& p, std::string_view body) {
  if (p.is_port != 1) return;
  const std::optional<UrokLine> u = DecodeUrok(body);
  if (!u || u->fields < 6) return;
  if (u->identity[0] == state_->node_identity[0] && u->identity[1] == state_->node_identity[1]) return;
  if (u->from_server != 0 && u->from_server != 1) return;
  if (u->slot < 0 || static_cast<size_t>(u->slot) >= downloads_.size()) return;
  TaskSlotContext& slot = *downloads_[static_cast<size_t>(u->slot)];
  KX_LockGuard guard(slot.lock);
  if (slot.running.load() == 0 || slot.accepting.load() == 0 || slot.busy.load() == 0) return;
  if (slot.task.type == kTaskTypeJfile && u->from_server != 1) return;
  if (slot.request_id != u->request_id || slot.serial != u->serial) return;
  for (size_t i = 0; i < slot.QueueLimit(); ++i) {
    KX_SubMsgData& e = slot.answers[i];
    if (e.used != 0) continue;
    e = KX_SubMsgData{};
    e.local_channel = static_cast<uint32_t>(p.index);
    e.session_id = static_cast<uint32_t>(p.session_id);
    e.check_word = p.check_word;
    e.ipv6 = p.ipv6;
    e.remote_channel = static_cast<uint32_t>(p.remote_index);
    e.used = 1;
    return;
  }
}

bool TorvaneTransfers::ServeFromAutoShare(const PeerPacket& p, const ServeRequestLine& l) {
  TaskSlotContext* auto_slot = AutoShareSlot();
  if (auto_slot == nullptr || !state_->auto_share_lock.TryLock()) return false;
  const AutoShareState& a = state_->auto_share;
  const bool serves = a.enabled != 0 && a.running != 0 && a.transfer_port >= kLowestServedPort &&
                      auto_slot->running.load() != 0 && ShareMatches(a.file, l);
  const uint16_t port = a.transfer_port;
  const std::string name = a.file.name;
  state_->auto_share_lock.Unlock();
  if (!serves) return false;
  uint8_t address[16] = {};
  if (l.port >= kLowestAskerPort && l.port <= kHighestAskerPort && AskerAddress(p, address)) {
    KX_LockGuard guard(auto_slot->lock);
    RecordExtraSeed(*auto_slot, p.ipv6 != 0, address, static_cast<uint16_t>(l.port));
  }
  SendRpzt(p, Offer(l, port, name));
  return true;
}

bool TorvaneTransfers::ServeFromUploadSlot(const PeerPacket& p, const ServeRequestLine& l, bool* free_slot_seen) {
  for (size_t i = 0; i + 1 < uploads_.size(); ++i) {
    TaskSlotContext& slot = *uploads_[i];
    uint16_t port = 0;
    bool serves = false;
    std::string name;
    {
      KX_LockGuard guard(slot.lock);
      const bool in_use = slot.running.load() != 0 && slot.busy.load() != 0;
      if (!in_use) *free_slot_seen = true;
      serves = in_use && slot.task.type == kUploadZt && ShareMatches(slot.share, l);
      if (serves) {
        uint8_t address[16] = {};
        if (l.port >= kLowestAskerPort && l.port <= kHighestAskerPort && AskerAddress(p, address))
          RecordExtraSeed(slot, p.ipv6 != 0, address, static_cast<uint16_t>(l.port));
        port = slot.port.load();
        name = slot.share.name;
      }
    }
    if (!serves) continue;
    if (port != 0) SendRpzt(p, Offer(l, port, name));
    return true;
  }
  return false;
}

bool TorvaneTransfers::ServeFromDownload(const PeerPacket& p, const ServeRequestLine& l) {
  ztp2p::ZtHash3 quick{}, total{};
  for (int k = 0; k < 3; ++k) {
    quick.word[k] = l.hash[static_cast<size_t>(k)];
    total.word[k] = l.hash[static_cast<size_t>(k) + 3];
  }
  uint16_t port = 0;
  int32_t number = -1;
  if (!FindPartialSeedSlot(l.size, total, quick, l.name, &port, &number)) return false;
  if (port > kFirstSeedPort) SendRpzt(p, Offer(l, port, l.name));
  uint8_t address[16] = {};
  if (number >= 0 && l.port >= kLowestAskerPort && l.port <= kHighestAskerPort && AskerAddress(p, address)) {
    TaskSlotContext& slot = *downloads_[static_cast<size_t>(number)];
    KX_LockGuard guard(slot.lock);
    if (slot.task.size == l.size) RecordExtraSeed(slot, p.ipv6 != 0, address, static_cast<uint16_t>(l.port));
  }
  return true;
}

// The share an upload slot serves and the session it serves it to.
void TorvaneTransfers::FillServedShare(TaskSlotContext& slot, const PeerPacket& p, const KX_UResourceClass& share) {
  slot.task.link = share.link;
  slot.task.size = share.size;
  slot.task.ipv6 = p.ipv6;
  slot.share = share;
  slot.pending = KX_SubMsgData{};
  slot.pending.local_channel = static_cast<uint32_t>(p.index);
  slot.pending.remote_channel = static_cast<uint32_t>(p.remote_index);
  slot.pending.session_id = static_cast<uint32_t>(p.session_id);
  slot.pending.check_word = p.check_word;
  slot.pending.ipv6 = p.ipv6;
}

void TorvaneTransfers::StartUploadSlot(const PeerPacket& p, const ServeRequestLine& l) {
  std::optional<KX_UResourceClass> share;
  {
    KX_LockGuard guard(state_->shares.lock);
    for (const KX_UResourceClass& s : state_->shares.items) {
      if (s.type == kShareTypeZt && s.unavailable == 0 && ShareMatches(s, l)) {
        share = s;
        break;
      }
    }
  }
  if (!share) return SendRpzt(p, Refusal(l));
  for (size_t i = 0; i + 1 < uploads_.size(); ++i) {
    TaskSlotContext& slot = *uploads_[i];
    if (!slot.Free()) continue;
    InitSlot(&slot);
    {
      KX_LockGuard guard(slot.lock);
      if (!slot.Free()) continue;
      slot.task.type = kUploadZt;
      slot.task.name = l.name;
      FillServedShare(slot, p, *share);
      slot.request_id = l.request_id;
      slot.serial = l.serial;
      slot.asker_slot = l.slot;
      slot.busy = 1;
      uint8_t address[16] = {};
      if (l.port >= kLowestAskerPort && l.port <= kHighestAskerPort && AskerAddress(p, address))
        RecordExtraSeed(slot, p.ipv6 != 0, address, static_cast<uint16_t>(l.port));
    }
    if (env_.start_upload(slot)) return;
    slot.running = 0;
    slot.busy = 0;
    return SendRpzt(p, Refusal(l));
  }
  SendRpzt(p, Refusal(l));
}

void TorvaneTransfers::OnServeRequest(int verb, const PeerPacket& p, std::string_view body) {
  if (p.is_port != 0 || state_->upload_permitted == 0 || !LoggedIn(p)) return;
  const std::optional<ServeRequestLine> l = DecodeServeRequest(body);
  if (!l || l->version < 2 || l->size < 1 || l->slot < 0) return;
  if (ServeFromAutoShare(p, *l)) return;
  bool free_slot_seen = false;
  if (ServeFromUploadSlot(p, *l, &free_slot_seen)) return;
  if (ServeFromDownload(p, *l)) return;
  if (verb != kVerbStzt) return;
  if (!free_slot_seen) return SendRpzt(p, Refusal(*l));
  StartUploadSlot(p, *l);
}

void TorvaneTransfers::OnRpzt(const PeerPacket& p, std::string_view body) {
  if (p.is_port != 1) return;
  const std::optional<RpztLine> r = DecodeRpzt(body);
  if (!r || r->slot < 0 || static_cast<size_t>(r->slot) >= downloads_.size()) return;
  TaskSlotContext& slot = *downloads_[static_cast<size_t>(r->slot)];
  KX_LockGuard guard(slot.lock);
  const bool live = slot.running.load() != 0 && slot.busy.load() != 0 &&
                    (slot.task.type == kTaskTypeZt || slot.task.type == kTaskTypeNimb) &&
                    slot.request_id == r->request_id && slot.serial == r->serial;
  if (!live) return;
  if (!r->offer) {
    if (slot.pending.status == kPendingStztOutstanding && slot.pending.local_channel == static_cast<uint32_t>(p.index) &&
        slot.pending.session_id == static_cast<uint32_t>(p.session_id) && slot.pending.check_word == p.check_word)
      slot.pending.used = kPendingRefused;
    return;
  }
  if (r->size < 1 || r->port < 1 || r->port > 65535 || r->name.empty()) return;
  if (slot.task.size != r->size || slot.task.name != r->name) return;
  const std::optional<ZtLinkFields> f =
      SplitZtLink(slot.task.type == kTaskTypeNimb ? slot.task.resolved_link : slot.task.link);
  if (!f || f->size != slot.task.size || f->name != slot.task.name || !SameHashes(*f, r->hash)) return;
  KX_SubMsgData* entry = nullptr;
  for (size_t i = 0; i < slot.QueueLimit() && entry == nullptr; ++i) {
    KX_SubMsgData& e = slot.answers[i];
    if (e.used != 0 && e.local_channel == static_cast<uint32_t>(p.index) &&
        e.remote_channel == static_cast<uint32_t>(p.remote_index))
      entry = &e;
  }
  for (size_t i = 0; i < slot.QueueLimit() && entry == nullptr; ++i)
    if (slot.answers[i].used == 0) entry = &slot.answers[i];
  if (entry != nullptr) {
    entry->session_id = static_cast<uint32_t>(p.session_id);
    entry->check_word = p.check_word;
    entry->port = static_cast<uint16_t>(r->port);
    entry->local_channel = static_cast<uint32_t>(p.index);
    entry->remote_channel = static_cast<uint32_t>(p.remote_index);
    entry->ipv6 = p.ipv6;
    entry->used = 1;
    entry->status = kSubMsgAnswered;
  }
  if (slot.pending.status == kPendingStztOutstanding && slot.pending.local_channel == static_cast<uint32_t>(p.index) &&
      slot.pending.session_id == static_cast<uint32_t>(p.session_id))
    slot.pending.status = 0;
}
