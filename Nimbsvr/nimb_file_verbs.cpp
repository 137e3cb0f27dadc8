// The file and transfer verbs of the command protocol: the file request
// (SVOD, SPOD) with its hand-over to a work thread, the short-link values
// (DSTR), and the administrators' verbs over served files and work threads.
#include <cstring>
#include <strings.h>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/nimb_lines.h"
#include "Nimbsvr/nimb_log.h"
#include "Nimbsvr/nimb_verbs.h"
#include "transfer_formats/nimb_command_lines.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_Base64.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kRequestLogLevel = 10;
constexpr int32_t kHandOverLogLevel = 8;
constexpr int32_t kPostLogLevel = 1;
// A share minimum counts from above this many bytes.
constexpr int64_t kMinShareFloor = 1048576;
// FNUM finds files of at least this size.
constexpr int64_t kMinFnumSize = 4194304;
// CHKF takes a link of more than this many characters.
constexpr size_t kMinChkfLink = 32;
// Posting the serve message is tried this often before the hand-over is
// undone (a live work thread always takes it; one that is ending does not).
constexpr int kPostTries = 50;
constexpr uint32_t kPeerRequestPostRetryMs = 5;
constexpr uint32_t kFileRequestPostRetryMs = 0;
constexpr uint32_t kAdminStartPostRetryMs = 8;

uint64_t XorOf(const ztp2p::ZtHash3& hash) { return hash.word[0] ^ hash.word[1] ^ hash.word[2]; }

bool SlotIdle(const ZtWorkSlot& slot, bool file_request) {
  return slot.alive.load() != 0 && slot.busy.load() == 0 && slot.exit_request.load() == 0 &&
         slot.file_task.load() < 0 && (!file_request || slot.progress.load() != kTaskServing);
}

}  // namespace

int32_t NimbCmdProtocol::HandOver(int32_t file_task, const HandOverRequest& request) {
  for (int32_t i = 0; i < slot_count_; ++i) {
    ZtWorkSlot& slot = slots_[i];
    if (!SlotIdle(slot, request.file_request) || !slot.lock.TryLock()) continue;
    if (!SlotIdle(slot, request.file_request)) {
      slot.lock.Unlock();
      continue;
    }
    const int32_t token = static_cast<int32_t>(env_.tick() / 2 + 1);
    const int64_t now = env_.now();
    slot.file_task = file_task;
    slot.task_token = token;
    slot.busy = 1;
    slot.announced_port = 0;
    slot.core_port = 0;
    slot.stop_task = 0;
    slot.last_request_time = now;
    slot.low_speed_strikes = 0;
    slot.started_by = request.started_by;
    std::memcpy(slot.special_channels, request.special_channels, sizeof slot.special_channels);
    slot.reply_pending = request.peer != nullptr;
    if (request.peer != nullptr) slot.pending_reply = *request.peer;
    NimbFileTask& entry = files_.Entry(file_task);
    entry.work_slot = i;
    entry.work_slot_token = token;
    entry.hand_out_time = now;
    const uint32_t thread_id = slot.thread_id.load();
    slot.lock.Unlock();
    for (int attempt = 0; attempt < kPostTries; ++attempt) {
      if (env_.post(thread_id, kWorkThreadServeMsg)) return i;
      NimbLog(kPostLogLevel, "Warning: Main cmd thread failed to post thread message for zt work thread %d\n", i);
      SleepMs(request.post_retry_ms);
    }
    // The thread takes no messages (it is ending): give the slot back.
    KX_LockGuard hold(slot.lock);
    slot.busy = 0;
    slot.file_task = -1;
    slot.reply_pending = false;
    entry.work_slot = -1;
  }
  return -1;
}

bool NimbCmdProtocol::PassesFileRequestGates(CmdSession& s, bool private_form) {
  const bool private_mode = config_.server.Torvane_PrivateMode;
  if (private_form != private_mode) {
    ReplyAndClose(s, private_mode ? nimb_reply::kPrivateMode : nimb_reply::kNotPrivateMode);
    return false;
  }
  if ((s.flags & kSessionLoggedIn) == 0 || (s.flags & kSessionPasswordGiven) != 0) {
    ReplyAndClose(s, nimb_reply::kLoginFirst);
    return false;
  }
  if (config_.server.Service_SupportType == 1) {
    ReplyAndClose(s, nimb_reply::kServiceNotReady);
    return false;
  }
  if (private_form) return true;
  if ((s.flags & kSessionLoginKeyOk) == 0) {
    Reply(s, nimb_reply::kAntiLeechFailed);
    return false;
  }
  if ((s.flags & kSessionFilePortSent) != 0) {
    Close(s);
    return false;
  }
  return true;
}

bool NimbCmdProtocol::PassesPrivateMinimums(CmdSession& s) {
  const NimbServerValues& v = config_.server;
  const char* refusal = nullptr;
  if (v.Private_mincredit > 0 && s.credit_value < v.Private_mincredit)
    refusal = nimb_reply::kNotEnoughCredit;
  else if (v.Private_minshare > kMinShareFloor && s.share_value < v.Private_minshare)
    refusal = nimb_reply::kNotEnoughShare;
  else if (v.Private_minupload > 0 && s.upload_value < v.Private_minupload)
    refusal = nimb_reply::kNotEnoughUpload;
  if (refusal == nullptr) return true;
  Reply(s, refusal);
  return false;
}

void NimbCmdProtocol::OnFileRequest(CmdSession& s, const NimbCommandLine& c, bool private_form) {
  if (!PassesFileRequestGates(s, private_form)) return;
  ztp2p::NimbFileRequest request;
  if (!c.has_argument || !request.DecodeArgument(c.argument) || request.kind <= 1) return Close(s);
  uint64_t expected = ztp2p::NimbRequestCheckWord(s.connect_time, request.tick, request.name_hash, request.size);
  if (private_form) expected = ztp2p::NimbPrivateRequestCheckWord(expected, config_.derived.transfer_key);
  if (request.check != expected) return Close(s);
  file_requests_.fetch_add(1, std::memory_order_relaxed);
  const int32_t found = FindFileTaskForRequest(files_, *view_, request.name_hash, request.size, request.quick,
                                               request.total, request.name);
  NimbLog(kRequestLogLevel, "Log: new request from sesseion %d vod:%d, %s\n", s.slot_index, found,
          s.PeerLogText().c_str());
  if (found < 0) return Reply(s, nimb_reply::kNotExist);
  NimbFileTask& entry = files_.Entry(found);
  if (entry.work_slot.load() < 0 && !private_form && !PassesPrivateMinimums(s)) return;
  entry.download_requests.fetch_add(1, std::memory_order_relaxed);
  if (entry.work_slot.load() >= 0 && ServingSlot(found) < 0) entry.work_slot = -1;
  const int32_t w = entry.work_slot.load();
  if (w < 0) {
    if (!env_.memory_for_task()) return Close(s);
    HandOverRequest hand_over;
    hand_over.file_request = true;
    hand_over.post_retry_ms = kFileRequestPostRetryMs;
    const int32_t slot = env_.low_memory_guard() ? HandOver(found, hand_over) : -1;
    if (slot >= 0) {
      NimbLog(kHandOverLogLevel, "Info:SVod command now will try to start new thread %d with nimb:%d [%s]\n", slot,
              found, request.name.c_str());
      s.state = kSessionWaitWork;
      s.file_task = found;
      s.work_slot = slot;
      s.task_token = slots_[slot].task_token.load();
      return;
    }
    return SendFileReply(s, ztp2p::kNimbFileReplyNow, found, 0);
  }
  ZtWorkSlot& slot = slots_[w];
  const bool same_task = slot.task_token.load() == entry.work_slot_token.load();
  const bool core_runs = slot.announced_port.load() != 0 && slot.progress.load() == kTaskServing;
  if (same_task && !core_runs) {
    s.state = kSessionWaitWork;
    s.file_task = found;
    s.work_slot = w;
    s.task_token = slot.task_token.load();
    return;
  }
  uint16_t port = 0;
  if (SlotServesFile(slot, found)) {
    port = SlotPortFor(slot, s.IsIpv6(), config_.server.Cmd_ip_protocol == 6);
    slot.last_request_time = env_.now();
  }
  SendFileReply(s, ztp2p::kNimbFileReplyNow, found, port);
}

void NimbCmdProtocol::OnDstr(CmdSession& s, const NimbCommandLine& c) {
  ztp2p::NimbLinkRequest request;
  if (!c.has_argument || !request.DecodeArgument(c.argument) || request.form != ztp2p::kNimbLinkRequestForm)
    return Close(s);
  ztp2p::NimbLinkValuesReply reply;
  const int32_t found = FindFileTaskForLink(files_, *view_, request.size, request.name_hash, request.quick_xor,
                                            request.total_word, request.name, &reply.quick, &reply.reserved,
                                            &reply.total);
  if (found < 0) return Reply(s, nimb_reply::kNoSuchFile);
  reply.ip_version = config_.server.Cmd_ip_protocol == 6 ? 6 : 4;
  reply.served = ServingSlot(found) >= 0 ? 1 : 0;
  reply.name_hash = files_.FileOf(*view_, found)->name_hash;
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnLvod(CmdSession& s, const NimbCommandLine& c) {
  NimbIndexArgument argument;
  if (!argument.Decode(c.argument)) argument.index = 0;  // read as atoi reads it
  if (!InTable(argument.index)) return Reply(s, NimbNumberReply{408, files_.Size()}.Encode());
  const ServedFile* file = files_.FileOf(*view_, argument.index);
  if (file == nullptr) return Reply(s, nimb_reply::kSlotNotReady);
  NimbEntryReply reply;
  reply.size = file->size;
  reply.reserved = file->reserved;
  reply.work_slot = ServingSlot(argument.index);
  reply.quick = file->quick;
  reply.total = file->total;
  reply.name = file->name;
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnAget(CmdSession& s, const NimbCommandLine& c) {
  NimbAgetArgument argument;
  argument.Decode(c.argument);
  if (!InTable(argument.index)) return Reply(s, NimbNumberReply{428, files_.Size()}.Encode());
  const ServedFile* file = files_.FileOf(*view_, argument.index);
  if (file == nullptr) return Reply(s, nimb_reply::kVodNotReady);
  if (argument.link_form == 0) {
    NimbEntryValuesReply reply;
    reply.index = argument.index;
    reply.size = file->size;
    reply.reserved = file->reserved;
    reply.quick = file->quick;
    reply.total = file->total;
    reply.served = ServingSlot(argument.index) >= 0 ? 1 : 0;
    reply.name = file->name;
    return Reply(s, reply.Encode());
  }
  NimbShortLinkReply reply;
  reply.base64 = argument.base64 != 0;
  reply.size = file->size;
  reply.quick_xor = XorOf(file->quick);
  reply.total_word = file->total.word[2];
  reply.name = file->name;
  if (reply.base64) {
    KX_Base64 base64;
    base64.Encode(file->name.data(), file->name.size());
    reply.name = base64.GetText();
  }
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnAvod(CmdSession& s, const NimbCommandLine& c) {
  NimbAvodArgument argument;
  argument.Decode(c.argument);
  if (argument.fields < 2) return Close(s);
  int32_t channels[4] = {};
  const bool all_read = argument.fields == 6;
  if (all_read && argument.channels[0] >= 1 && argument.channels[1] >= 1 && argument.channels[2] >= 1)
    std::memcpy(channels, argument.channels, sizeof channels);
  if (argument.mode < 0) return OnAvodStop(s, argument.index);
  if (argument.mode > 0) return OnAvodStart(s, argument.index, channels);
  if (argument.index < 0 || argument.index >= slot_count_)
    return Reply(s, NimbNumberReply{428, slot_count_}.Encode());
  const ZtWorkSlot& slot = slots_[argument.index];
  NimbThreadStatusReply reply;
  reply.slot = argument.index;
  reply.alive = slot.alive.load() != 0;
  reply.file_task = slot.file_task.load();
  reply.busy = slot.busy.load() != 0;
  reply.started_by = slot.started_by.load();
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnAvodStop(CmdSession& s, int32_t index) {
  if (!InTable(index)) return Reply(s, nimb_reply::kOutOfRange);
  if (files_.FileOf(*view_, index) == nullptr) return Reply(s, nimb_reply::kNimbNotReady);
  const int32_t w = files_.Entry(index).work_slot.load();
  if (w < 0 || w >= slot_count_) return Reply(s, nimb_reply::kNotActive);
  ZtWorkSlot& slot = slots_[w];
  if (!slot.lock.TryLock()) return Reply(s, nimb_reply::kRetryLater);
  const bool serving = slot.core != nullptr && slot.alive.load() != 0 && slot.exit_request.load() == 0 &&
                       slot.busy.load() != 0 && slot.file_task.load() == index;
  if (serving) slot.stop_task = 1;
  slot.lock.Unlock();
  if (!serving) return Reply(s, nimb_reply::kNotActive);
  slot.Nudge();
  Reply(s, nimb_reply::kStopped);
}

void NimbCmdProtocol::OnAvodStart(CmdSession& s, int32_t index, const int32_t channels[4]) {
  if (!InTable(index)) return Reply(s, nimb_reply::kOutOfRange);
  if (files_.FileOf(*view_, index) == nullptr) return Reply(s, nimb_reply::kNimbNotReady);
  if (ServingSlot(index) >= 0) return Reply(s, nimb_reply::kStartedByOthers);
  HandOverRequest request;
  request.started_by = kStartedWithChannels;
  request.post_retry_ms = kAdminStartPostRetryMs;
  for (int i = 0; i < 4; ++i) request.special_channels[i] = static_cast<uint16_t>(channels[i]);
  const int32_t slot = HandOver(index, request);
  if (slot < 0) return Reply(s, nimb_reply::kNoFreeThread);
  Reply(s, NimbStartedReply{slot}.Encode());
}

void NimbCmdProtocol::OnFnum(CmdSession& s, const NimbCommandLine& c) {
  NimbFnumArgument argument;
  if (!argument.Decode(c.argument) || argument.size < kMinFnumSize) return Reply(s, nimb_reply::kBadParameters);
  Reply(s, NimbNumberReply{200, FindFileTaskBySizeName(files_, *view_, argument.size, argument.name)}.Encode());
}

void NimbCmdProtocol::OnSnum(CmdSession& s, const NimbCommandLine& c) {
  NimbIndexArgument argument;
  if (!argument.Decode(c.argument)) return Reply(s, nimb_reply::kBadParameters);
  if (!InTable(argument.index)) return Reply(s, NimbNumberReply{420, files_.Size()}.Encode());
  Reply(s, NimbSlotReply{files_.Entry(argument.index).work_slot.load()}.Encode());
}

void NimbCmdProtocol::OnDnum(CmdSession& s, const NimbCommandLine& c) {
  NimbIndexArgument argument;
  if (!argument.Decode(c.argument)) return Reply(s, nimb_reply::kBadParameters);
  if (!InTable(argument.index)) return Reply(s, NimbNumberReply{420, files_.Size()}.Encode());
  const int32_t serving = ServingSlot(argument.index);
  files_.FreeEntry(argument.index);
  // The work thread that seeds the file sees it gone at once.
  if (serving >= 0) slots_[serving].Nudge();
  Reply(s, nimb_reply::kRemoved);
}

void NimbCmdProtocol::OnQfnd(CmdSession& s, const NimbCommandLine& c) {
  NimbQfndArgument argument;
  argument.Decode(c.argument);
  if (argument.fields < 3) return Reply(s, nimb_reply::kQfndBadParameters);
  FindFileTasksBySize(*view_, argument.size, &candidates_);
  for (int32_t index : candidates_) {
    const ServedFile* file = files_.FileOf(*view_, index);
    if (file == nullptr) continue;
    if ((argument.quick0 == 0 || file->quick.word[0] == argument.quick0) &&
        (argument.total0 == 0 || file->total.word[0] == argument.total0)) {
      NimbQfndReply reply{index, std::string(file->path), std::string(file->name)};
      return Reply(s, reply.Encode());
    }
  }
  Reply(s, nimb_reply::kQfndNotFound);
}

void NimbCmdProtocol::OnChkf(CmdSession& s, const NimbCommandLine& c) {
  if (!c.has_argument || c.argument.size() < kMinChkfLink || strncasecmp(c.argument.data(), "zt:", 3) != 0)
    return Close(s);
  const std::string link(c.argument);
  ztp2p::ZtLinkPara para;
  if (!ztp2p::SplitZtlText(link.c_str(), &para)) return Reply(s, nimb_reply::kLinkNotSplit);
  const int32_t found = FindFileTaskForZtLink(files_, *view_, para.file_size, para.quick_hash, para.total_hash,
                                              para.file_name);
  if (found < 0) return Reply(s, nimb_reply::kFileNotExist);
  Reply(s, NimbChkfReply{found}.Encode());
}

void NimbCmdProtocol::OnLssd(CmdSession& s) {
  if ((s.flags & kSessionLoggedIn) == 0 || (s.flags & (kSessionPasswordGiven | kSessionFilePortSent)) != 0)
    return ReplyAndClose(s, nimb_reply::kLoginFirst);
  Close(s);
}

void NimbCmdProtocol::DrainPeerRequests() {
  if (peer_requests_ == nullptr || config_.server.Service_SupportType == 2) return;
  for (int i = 0; i < PeerTransferQueue::kEntries; ++i) {
    PeerTransferRequest request;
    if (!peer_requests_->Peek(i, &request)) continue;
    if (env_.step) env_.step("P");
    if (!InTable(request.file_task)) {
      NimbLog(1, "Error: torvane msg thread post a bad zt task :%d , struct pos=%d\n", request.file_task, i);
      peer_requests_->Release(i);
      continue;
    }
    NimbLog(8, "Info: torvane msg thread post an zt task :%d , struct pos=%d\n", request.file_task, i);
    NimbFileTask& entry = files_.Entry(request.file_task);
    if (!entry.InUse() || ServingSlot(request.file_task) >= 0) {
      peer_requests_->Release(i);
      continue;
    }
    entry.work_slot = -1;
    int32_t slot = -1;
    if (env_.memory_for_task()) {
      NimbLog(6, "Info: Main cmd thread call by torvane , will start nimb task zt value:%d \n", request.file_task);
      HandOverRequest hand_over;
      hand_over.post_retry_ms = kPeerRequestPostRetryMs;
      hand_over.peer = &request;
      slot = HandOver(request.file_task, hand_over);
      if (slot >= 0)
        NimbLog(6, "Info: Main cmd thread smart daemon , success start zt thread [%d] for nimb file: %d \n", slot,
                request.file_task);
    }
    if (slot < 0 && env_.peer_busy) env_.peer_busy(request);
    peer_requests_->Release(i);
  }
}
