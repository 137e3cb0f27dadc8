// The administration verbs of the command protocol: status texts, sessions,
// the log level, the values of the transfer pool and channels, the login
// key, the served-file and wall lists, and broadcasts to the overlay
// network. A verb whose input is refused changes nothing and answers a
// failure code.
#include <algorithm>
#include <atomic>
#include <sys/socket.h>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "Nimbsvr/KX_HtmlAdv.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/nimb_lines.h"
#include "Nimbsvr/nimb_log.h"
#include "Nimbsvr/nimb_verbs.h"
#include "base/program_files.h"
#include "base/program_log.h"

namespace {

constexpr int32_t kMaxLogLevel = 100;
constexpr int64_t kBroadcastGapSeconds = 50;
constexpr size_t kMaxBroadcastChars = 512;
constexpr int32_t kDefaultCountForm = 8;
constexpr int32_t kRaisedReply = 100;
constexpr size_t kMinLoginKey = 2;
constexpr size_t kMaxLoginKey = 32;
constexpr const char* kSnapshotFile = "nsvrshot.txt";
constexpr const char* kCountFile = "playcount.txt";

// RADM's sub-commands.
enum RadmSubCommand : int32_t {
  kRadmReloadList = 0,
  kRadmSmartThreads = 1,
  kRadmLogLevel = 2,
  kRadmDirectStart = 3,
  kRadmHighState = 4,
  kRadmMaxSpeed = 5,
  kRadmMinSpeed = 6,
  kRadmStopSpeed = 7,
  kRadmNormalFinish = 8,
  kRadmHighFinish = 9,
  kRadmNoStartSeeds = 10,
  kRadmPortChannel = 12,
  kRadmPasvChannel = 13,
  kRadmExtChannel = 14,
  kRadmExtMemory = 15,
  kRadmPhysicalMinimum = 16,
  kRadmVirtualMinimum = 17,
  kRadmPriority = 18,
  kRadmLoginKey = 19,
  kRadmReloadWalls = 22,
};

// UAOP's sub-commands.
enum UaopSubCommand : int32_t {
  kUaopReload = -1,
  kUaopDisable = -2,
  kUaopTotal = 0,
  kUaopItem = 1,
  kUaopWeight = 2,
  kUaopAdd = 3,
};

// An added address as the operator sends it; the list checks it further.
constexpr size_t kMinAddedAddress = 5;
constexpr size_t kMaxAddedAddress = 129;

template <class T>
void StoreValue(T& field, int32_t value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

}  // namespace

bool NimbCmdProtocol::HandleAdminVerb(CmdSession& s, const NimbCommandLine& c) {
  const NimbAdminEnvironment& a = env_.admin;
  // Every administrator verb but the reports and broadcasts needs its argument.
  const bool needs_argument = c.code == kVerbDump || c.code == kVerbAdop || c.code == kVerbRslg ||
                              c.code == kVerbAban || c.code == kVerbRadm || c.code == kVerbVkey ||
                              c.code == kVerbGses || c.code == kVerbUaop;
  if (needs_argument && !c.has_argument) {
    Close(s);
    return true;
  }
  switch (c.code) {
    case kVerbDump: Reply(s, nimb_reply::kDumpOk); return true;
    case kVerbAdul: OnAdul(s); return true;
    case kVerbAdmv: OnAdmv(s); return true;
    case kVerbUaop: OnUaop(s, c); return true;
    case kVerbInfo:
      if (a.sources) Reply(s, BuildInfoText(a.sources()));
      else Reply(s, nimb_reply::kCommandFailed);
      return true;
    case kVerbAdop: OnAdop(s, c); return true;
    case kVerbGkey: {
      NimbStartValuesReply reply;
      reply.first = a.start_values[0];
      reply.second = a.start_values[1];
      Reply(s, reply.Encode());
      return true;
    }
    case kVerbRslg: OnRslg(s, c); return true;
    case kVerbAban: OnAban(s, c); return true;
    case kVerbRadm: OnRadm(s, c); return true;
    case kVerbVern: {
      NimbVersionReply reply;
      reply.update_url = config_.server.NimbUpdateUrl;
      Reply(s, reply.Encode());
      return true;
    }
    case kVerbVkey: OnVkey(s, c); return true;
    case kVerbGses: OnGses(s, c); return true;
    case kVerbSnap: OnReport(s, c, true); return true;
    case kVerbScnt: OnReport(s, c, false); return true;
    case kVerbRmsg: OnBroadcast(s, c, "MSGR "); return true;
    case kVerbPmsg: OnBroadcast(s, c, "MSGB "); return true;
    default: return false;
  }
}

void NimbCmdProtocol::OnAdmv(CmdSession& s) {
  s.flags |= kSessionStreamSent;
  NimbStreamUrlsReply reply;
  reply.first = config_.server.Ad_StreamUrl1;
  reply.second = config_.server.Ad_StreamUrl2;
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnAdul(CmdSession& s) {
  s.flags |= kSessionAdvertSent;
  NimbStreamUrlsReply reply;
  if (env_.admin.adverts != nullptr) env_.admin.adverts->PickAd(&reply.first, &reply.second);
  // Moved-in temporaries: assigning the literal draws a false -Wrestrict
  // from GCC 12 inside the string code.
  if (reply.first.empty()) reply.first = std::string("?");
  if (reply.second.empty()) reply.second = std::string("?");
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnUaop(CmdSession& s, const NimbCommandLine& c) {
  NimbUaopArgument argument;
  argument.Decode(c.argument);
  if (argument.fields == 0) return Reply(s, nimb_reply::kUnknownCommandCode);
  KX_HtmlAdv* adverts = env_.admin.adverts;
  switch (argument.sub_command) {
    case kUaopTotal: {
      NimbAdvertTotalReply reply;
      if (adverts != nullptr) {
        reply.entries = adverts->Count();
        reply.choices = adverts->Choices();
      }
      return Reply(s, reply.Encode());
    }
    case kUaopItem: {
      const int32_t entry = argument.second;
      if (argument.fields < 2 || entry < 0 || entry >= KX_HtmlAdv::kSlots)
        return Reply(s, nimb_reply::kAdvertBadEntry);
      NimbAdvertItemReply reply;
      KX_HtmlAdv::Item item;
      if (adverts != nullptr && adverts->GetItem(entry, &item)) {
        reply.weight = item.weight;
        reply.hits = item.hits;
        reply.address = item.address;
      }
      return Reply(s, reply.Encode());
    }
    case kUaopWeight:
    case kUaopAdd:
    case kUaopDisable:
      return Reply(s, ChangeAdverts(argument) ? nimb_reply::kAdvertChanged : nimb_reply::kCommandFailed);
    case kUaopReload:
      if (adverts == nullptr ||
          adverts->LoadFile(HomeFile(env_.admin.program_folder, program_files::kAdvertList).c_str()) < 0)
        return Reply(s, nimb_reply::kCommandFailed);
      return Reply(s, nimb_reply::kAdvertsReloaded);
    default: return Reply(s, nimb_reply::kUnknownCommandCode);
  }
}

bool NimbCmdProtocol::ChangeAdverts(const NimbUaopArgument& a) {
  KX_HtmlAdv* adverts = env_.admin.adverts;
  if (adverts == nullptr) return false;
  KX_HtmlAdv::Item item;
  switch (a.sub_command) {
    case kUaopWeight:
      // A weight the list would not take changes nothing.
      if (a.fields < 3 || !adverts->GetItem(a.second, &item) || !InRange(a.third, 1, AdvertLine::kMaxWeight))
        return false;
      adverts->SetItemState(0, a.third, a.second);
      return true;
    case kUaopDisable:
      if (a.fields < 2 || !adverts->GetItem(a.second, &item)) return false;
      adverts->SetItemState(1, 0, a.second);
      return true;
    case kUaopAdd:
      if (a.fields < 2 || !a.has_star || a.address.size() < kMinAddedAddress || a.address.size() > kMaxAddedAddress)
        return false;
      return adverts->AddItem(a.address, a.second);
    default: return false;
  }
}

void NimbCmdProtocol::OnAdop(CmdSession& s, const NimbCommandLine& c) {
  NimbAdopArgument argument;
  argument.Decode(c.argument);
  if (argument.fields != 5 || argument.first != 0) return Close(s);
  Reply(s, nimb_reply::kAdopOk);
}

void NimbCmdProtocol::OnRslg(CmdSession& s, const NimbCommandLine& c) {
  NimbIndexArgument argument;
  if (!argument.Decode(c.argument) || env_.admin.values == nullptr) return Close(s);
  NimbLogLevelReply reply;
  reply.level = std::clamp(argument.index, 0, kMaxLogLevel);
  StoreValue(env_.admin.values->LogNimb, reply.level);
  NimbLogLevel() = reply.level;
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnAban(CmdSession& s, const NimbCommandLine& c) {
  NimbIndexArgument argument;
  if (!argument.Decode(c.argument)) return Close(s);
  const int32_t slot = argument.index;
  if (slot < 0 || slot >= sessions_.Size()) {
    NimbOutOfRangeReply reply;
    reply.count = sessions_.Size();
    return Reply(s, reply.Encode());
  }
  CmdSession& target = sessions_.Slot(slot);
  if (target.in_use.load(std::memory_order_acquire) == 0 || !target.socket.valid())
    return Reply(s, nimb_reply::kCommandFailed);
  // The command thread closes that session on its next pass.
  ::shutdown(target.socket.get(), SHUT_RDWR);
  NimbBanReply reply;
  reply.slot = slot;
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnRadm(CmdSession& s, const NimbCommandLine& c) {
  NimbRadmArgument argument;
  argument.Decode(c.argument);
  if (argument.fields != 2 || env_.admin.values == nullptr) return Close(s);
  NimbRadmReply reply;
  if (!ChangeValue(argument, &reply.value)) return Reply(s, nimb_reply::kCommandFailed);
  Reply(s, reply.Encode());
}

bool NimbCmdProtocol::ChangeValue(const NimbRadmArgument& a, int32_t* reply_value) {
  NimbServerValues& v = *env_.admin.values;
  const int32_t value = a.value;
  const int32_t thread_limit = v.Zt_MaxStartTask - 2;
  // The numeric settings: which field, and whether the value is accepted.
  int32_t* field = nullptr;
  uint16_t* small_field = nullptr;
  bool accepted = false;
  switch (a.sub_command) {
    case kRadmReloadList:
      *reply_value = env_.admin.reload_list ? env_.admin.reload_list() : 0;
      return static_cast<bool>(env_.admin.reload_list);
    case kRadmReloadWalls:
      if (!env_.admin.reload_walls) return false;
      env_.admin.reload_walls();
      return true;
    case kRadmPriority: return ChangePriority(value, reply_value);
    case kRadmLoginKey:
      ChangeLoginKey(a);
      return a.star_text.size() <= kMaxLoginKey;
    case kRadmSmartThreads: field = &v.Zt_SmartActThreadNum, accepted = InRange(value, 0, thread_limit); break;
    case kRadmDirectStart: field = &v.Zt_DirectStartIfThreadLessThan, accepted = InRange(value, 0, thread_limit); break;
    case kRadmHighState: field = &v.Zt_HighStateThreadNum, accepted = InRange(value, 0, thread_limit); break;
    case kRadmLogLevel: field = &v.LogNimb, accepted = value >= 0; break;
    case kRadmMaxSpeed: field = &v.Limit_vod_channelmaxspeed, accepted = value >= 0; break;
    case kRadmMinSpeed: field = &v.Limit_vod_channelminspeed, accepted = InRange(value, 0, 15); break;
    case kRadmStopSpeed: field = &v.Zt_StopIfSpeedLessThan, accepted = value >= 0; break;
    case kRadmNormalFinish: field = &v.Zt_NormalThreadFinishSeedNum, accepted = value >= 0; break;
    case kRadmHighFinish: field = &v.Zt_HighThreadFinishSeedNum, accepted = value >= 0; break;
    case kRadmNoStartSeeds: field = &v.Zt_NoStartIfSeedMoreThan, accepted = value >= 0; break;
    case kRadmPhysicalMinimum: field = &v.Zt_FailStartZtIfPhyMemLessThan, accepted = InRange(value, 0, 512); break;
    case kRadmVirtualMinimum: field = &v.Zt_FailStartZtIfVirtualMemLessThan, accepted = InRange(value, 36, 512); break;
    case kRadmPortChannel: small_field = &v.Zt_PortChannel, accepted = InRange(value, 3, v.Zt_PasvChannel - 1); break;
    case kRadmPasvChannel:
      small_field = &v.Zt_PasvChannel, accepted = value > v.Zt_PortChannel && InRange(value, 3, 64);
      break;
    case kRadmExtChannel: small_field = &v.Zt_ExtChannel, accepted = InRange(value, 2, 28); break;
    case kRadmExtMemory: small_field = &v.Zt_ExtMemoryMB, accepted = InRange(value, 0, 64); break;
    default: return false;
  }
  if (!accepted) return false;
  if (field != nullptr) StoreValue(*field, value);
  if (small_field != nullptr) StoreValue(*small_field, value);
  if (a.sub_command == kRadmLogLevel) NimbLogLevel() = value;
  *reply_value = value;
  return true;
}

bool NimbCmdProtocol::ChangePriority(int32_t value, int32_t* reply_value) {
  const bool raise = value > 0;
  const int32_t thread = raise ? value : -value;
  if (!InRange(thread, 1, 3) || !env_.admin.set_priority) return false;
  if (!env_.admin.set_priority(static_cast<NimbPriorityThread>(thread), raise)) return false;
  *reply_value = raise ? kRaisedReply : -kRaisedReply;
  return true;
}

// Without a star the key is cleared, and so with a star alone; a key of 2 to
// 32 characters (the star included) is set; a longer text is refused and
// the key kept.
void NimbCmdProtocol::ChangeLoginKey(const NimbRadmArgument& a) {
  std::string& key = env_.admin.values->Nimb_antileechkey;
  if (!a.has_star || a.star_text.size() < kMinLoginKey) {
    key.clear();
  } else if (a.star_text.size() <= kMaxLoginKey) {
    key = a.star_text;
  }
}

void NimbCmdProtocol::OnVkey(CmdSession& s, const NimbCommandLine& c) {
  NimbIndexArgument argument;
  if (!argument.Decode(c.argument)) return Close(s);
  if (InTable(argument.index)) return Reply(s, nimb_reply::kKeyInRange);
  NimbOutOfRangeReply reply;
  reply.count = files_.Size();
  Reply(s, reply.Encode());
}

void NimbCmdProtocol::OnGses(CmdSession& s, const NimbCommandLine& c) {
  NimbIndexArgument argument;
  if (!argument.Decode(c.argument)) return Close(s);
  if (argument.index < 0 || argument.index >= sessions_.Size()) {
    NimbOutOfRangeReply reply;
    reply.count = sessions_.Size();
    return Reply(s, reply.Encode());
  }
  Reply(s, SessionStateLine(sessions_.Slot(argument.index), env_.now(), true).Encode());
}

void NimbCmdProtocol::OnReport(CmdSession& s, const NimbCommandLine& c, bool snapshot) {
  NimbIndexArgument argument;
  argument.index = snapshot ? 0 : kDefaultCountForm;
  if (c.has_argument) argument.Decode(c.argument);
  const NimbAdminEnvironment& a = env_.admin;
  NimbCommandResultReply reply;
  if (a.sources) {
    const NimbStatusSources sources = a.sources();
    reply.success = snapshot ? WriteSnapshot(sources, a.program_folder + kSnapshotFile, argument.index == 0)
                             : WriteDownloadCounts(sources, a.program_folder + kCountFile, argument.index);
  }
  Reply(s, reply.Encode());
  if (snapshot) FlushLog();
}

void NimbCmdProtocol::OnBroadcast(CmdSession& s, const NimbCommandLine& c, const char* prefix) {
  const int64_t now = env_.now();
  if (latest_broadcast_ != 0 && now - latest_broadcast_ < kBroadcastGapSeconds && now >= latest_broadcast_)
    return Reply(s, nimb_reply::kRetryLater);
  latest_broadcast_ = now;
  if (!c.has_argument) return Reply(s, nimb_reply::kNeedParameters);
  if (c.argument.size() > kMaxBroadcastChars) return Reply(s, nimb_reply::kMessageBadParameters);
  const int32_t count = env_.admin.broadcast ? env_.admin.broadcast(prefix + std::string(c.argument)) : -1;
  if (count < 0) return Reply(s, nimb_reply::kCommandFailed);
  NimbBroadcastReply reply;
  reply.count = count;
  Reply(s, reply.Encode());
}
