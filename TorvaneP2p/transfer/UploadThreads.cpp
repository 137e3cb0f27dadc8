#include "TorvaneP2p/transfer/UploadThreads.h"

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/file_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr int64_t kServeAtLeastSeconds = 120;
// An asker that was answered connects within a few seconds: its download
// hands the port to its transfer core within two one-second passes.
constexpr int64_t kAskerConnectSeconds = 15;
constexpr uint32_t kSecondMs = 1000;
constexpr uint32_t kStopCheckMs = 50;
constexpr int32_t kRpztWaitMs = 2;
constexpr int kAutoShareSeedEvery = 3;
constexpr uint32_t kFailPauseMs = 10;

// Sleeps a second in short steps; false when the slot was asked to stop.
bool SleepSecond(const TaskSlotContext& slot) {
  for (uint32_t slept = 0; slept < kSecondMs && slot.stop.load() == 0; slept += kStopCheckMs) SleepMs(kStopCheckMs);
  return slot.stop.load() == 0;
}

// The start of an upload slot's thread: it runs and takes answers.
void BeginSlot(TaskSlotContext& slot, int64_t now) {
  slot.thread_id = GetCurrentThreadId();
  slot.port = 0;
  KX_LockGuard guard(slot.lock);
  slot.start_time = now;
  slot.running = 1;
  slot.accepting = 1;
}

// The list's record of the served share (the caller holds the list's lock).
KX_UResourceClass* FindShare(TorvaneClientState& state, const KX_UResourceClass& share) {
  for (KX_UResourceClass& s : state.shares.items) {
    if (s.type == share.type && s.name == share.name && s.folder == share.folder && s.size == share.size) return &s;
  }
  return nullptr;
}

// A shared file that cannot be served as it was shared (removed, cut,
// changed in place) is marked unavailable, as a share whose file is missing
// at the start is: later requests for it are refused at once instead of
// each starting a core that fails the same way. True when it was marked now.
bool MarkShareUnavailable(TorvaneClientState& state, const KX_UResourceClass& share) {
  KX_LockGuard guard(state.shares.lock);
  KX_UResourceClass* s = FindShare(state, share);
  if (s == nullptr || s->unavailable != 0) return false;
  s->unavailable = 1;
  return true;
}

bool MarkedUnavailable(TorvaneClientState& state, const KX_UResourceClass& share) {
  KX_LockGuard guard(state.shares.lock);
  const KX_UResourceClass* s = FindShare(state, share);
  return s != nullptr && s->unavailable != 0;
}

// Whether the serving core met a storage fault; the library's notice has
// named the file and the reason.
bool CoreFileFault(ZtCoreHandle* core) { return core != nullptr && TZT2_GetLastFileFault(core, nullptr, 0); }

// The checks a serving slot makes before it starts its core: a share marked
// unavailable is not served, and a shared file that is gone is said once in
// the client's log. Nothing when the share is not served.
std::optional<ZtLinkFields> ShareToServe(TorvaneClientState& state, const KX_UResourceClass& share) {
  if (MarkedUnavailable(state, share)) return std::nullopt;
  const std::string path = share.folder + share.name;
  if (!FileExistsUtf8(path.c_str())) {
    if (MarkShareUnavailable(state, share))
      state.QueueLogLine("Error: the shared file " + path + " is missing: it is not served");
    return std::nullopt;
  }
  return ServableShare(share);
}

void EndSlot(TaskSlotContext& slot) {
  FreeSlotCore(slot);
  KX_LockGuard guard(slot.lock);
  slot.accepting = 0;
  slot.running = 0;
  slot.busy = 0;
}

}  // namespace

std::optional<ZtLinkFields> ServableShare(const KX_UResourceClass& share) {
  if (!FileExistsUtf8((share.folder + share.name).c_str())) return std::nullopt;
  const std::optional<ZtLinkFields> f = SplitZtLink(share.link);
  if (!f || f->size != share.size || StdGetStringHash32Value(f->name) != StdGetStringHash32Value(share.name)) return std::nullopt;
  return f;
}

void RunUploadServeThread(TorvaneTransfers& transfers, TaskSlotContext& slot) {
  UploadServeThread(transfers, slot).Run();
}

void RunAutoShareThread(TorvaneTransfers& transfers, TaskSlotContext& slot) { AutoShareThread(transfers, slot).Run(); }

UploadServeThread::UploadServeThread(TorvaneTransfers& transfers, TaskSlotContext& slot)
    : transfers_(transfers), slot_(slot), state_(*transfers.State()) {}

void UploadServeThread::Run() {
  BeginSlot(slot_, transfers_.Now());
  KX_UResourceClass share;
  uint8_t ipv6 = 0;
  bool zt_request = false;
  {
    KX_LockGuard guard(slot_.lock);
    share = slot_.share;
    ipv6 = slot_.task.ipv6;
    zt_request = slot_.task.type == kUploadZt;
  }
  if (!zt_request) ServeJfileUpload(transfers_, slot_);
  std::optional<ZtLinkFields> link;
  if (zt_request) link = ShareToServe(state_, share);
  if (link) {
    link_ = *link;
    if (StartSlotCore(state_, slot_, share.name, share.folder, link_, true, ipv6 != 0)) {
      if (slot_.stop.load() == 0) AnnouncePort();
      Serve();
    }
    if (CoreFileFault(slot_.core.get())) MarkShareUnavailable(state_, share);
  }
  EndSlot(slot_);
}

void UploadServeThread::AnnouncePort() {
  RpztLine l;
  KX_SubMsgData asker;
  {
    KX_LockGuard guard(slot_.lock);
    l.slot = slot_.asker_slot;
    l.request_id = slot_.request_id;
    l.serial = slot_.serial;
    asker = slot_.pending;
  }
  l.offer = true;
  l.size = link_.size;
  for (int k = 0; k < 3; ++k) {
    l.hash[static_cast<size_t>(k)] = link_.quick.word[k];
    l.hash[static_cast<size_t>(k) + 3] = link_.total.word[k];
  }
  l.port = slot_.port.load();
  l.name = slot_.share.name;
  const std::string line = EncodeRpzt(l);
  ClientCore* core = state_.core.get();
  if (core == nullptr) return;
  const auto* data = reinterpret_cast<const uint8_t*>(line.data());
  const auto channel = static_cast<int32_t>(asker.local_channel);
  const auto session = static_cast<int32_t>(asker.session_id);
  if (!core->TrySendDataWithAck(channel, 0, session, asker.check_word, data, static_cast<int32_t>(line.size())))
    core->SendDataByDetail2(data, static_cast<uint16_t>(line.size()), channel, 0, asker.check_word, session,
                            kRpztWaitMs);
}

// The bytes a serving core sent since the last call go into the client's
// traffic counter (reported to the authentication server in private mode).
static void CountSentBytes(TorvaneClientState& state, TaskSlotContext& slot, int64_t& counted) {
  const int64_t sent = TZT2_GetUploadBytes(slot.core.get());
  slot.uploaded = sent;
  if (sent > counted) state.uploaded_bytes += static_cast<uint64_t>(sent - counted);
  counted = sent;
}

// The slot serves while any channel is open, and waits up to 120 s after
// each asker is taken for the asker to connect. Once a transfer has run
// since the last asker was taken and every channel has closed again (the
// downloads done, or the downloaders gone), it ends as soon as that asker
// has had kAskerConnectSeconds: a slot held for the rest of the 120 s would
// serve nobody and, with every slot held so, refuse the next request for
// another file, whose download then fails without data.
void UploadServeThread::Serve() {
  int64_t asked = transfers_.Now();  // when the last asker was taken
  int64_t sent_before = 0;           // bytes sent by then
  bool served = false;               // a channel open or bytes sent since
  int64_t counted = 0;
  while (SleepSecond(slot_)) {
    const int64_t now = transfers_.Now();
    if (now < asked) asked = now;
    {
      KX_LockGuard guard(slot_.lock);
      if (DrainExtraSeeds(slot_, kFirstSeedPort + 1) > 0) {
        asked = now;
        sent_before = counted;
        served = false;
      }
    }
    // A file found changed while it is served serves nobody any more.
    if (CoreFileFault(slot_.core.get())) break;
    const int32_t active = ActiveChannels(slot_.core.get());
    CountSentBytes(*transfers_.State(), slot_, counted);
    served = served || active > 0 || counted > sent_before;
    if (active == 0 && now - asked > (served ? kAskerConnectSeconds : kServeAtLeastSeconds)) break;
    slot_.channels = active;
  }
  CountSentBytes(*transfers_.State(), slot_, counted);
}

AutoShareThread::AutoShareThread(TorvaneTransfers& transfers, TaskSlotContext& slot)
    : transfers_(transfers), slot_(slot), state_(*transfers.State()) {}

void AutoShareThread::Run() {
  BeginSlot(slot_, transfers_.Now());
  int64_t end_time = 0, share_seconds = 0;
  {
    KX_LockGuard guard(state_.auto_share_lock);
    KX_LockGuard slot_guard(slot_.lock);
    slot_.share = state_.auto_share.file;
    end_time = state_.auto_share.start_time + state_.auto_share.seed_seconds;
    share_seconds = state_.auto_share.seed_seconds;
  }
  bool time_ran_out = false;
  const std::optional<ZtLinkFields> link = ShareToServe(state_, slot_.share);
  if (!link) {
    SleepMs(kFailPauseMs);
  } else if (StartSlotCore(state_, slot_, slot_.share.name, slot_.share.folder, *link, true,
                           state_.core_settings.NetProtocol == 6)) {
    {
      KX_LockGuard guard(state_.auto_share_lock);
      state_.auto_share.transfer_port = slot_.port.load();
      state_.auto_share.running = 1;
      state_.auto_share.loaded = 1;
    }
    int64_t counted = 0;
    for (int second = 1; SleepSecond(slot_) && !CoreFileFault(slot_.core.get()); ++second) {
      slot_.channels = ActiveChannels(slot_.core.get());
      CountSentBytes(state_, slot_, counted);
      if (second % kAutoShareSeedEvery != 0) continue;
      {
        KX_LockGuard guard(slot_.lock);
        DrainExtraSeeds(slot_, kFirstSeedPort + 1);
      }
      if (share_seconds > 0 && transfers_.Now() > end_time) {
        slot_.stop = 1;
        time_ran_out = true;
      }
    }
  }
  if (CoreFileFault(slot_.core.get())) MarkShareUnavailable(state_, slot_.share);
  FreeSlotCore(slot_);
  {
    KX_LockGuard guard(state_.auto_share_lock);
    state_.auto_share.transfer_port = 0;
    state_.auto_share.running = 0;
    if (time_ran_out) state_.auto_share.enabled = 0;
  }
  EndSlot(slot_);
}
