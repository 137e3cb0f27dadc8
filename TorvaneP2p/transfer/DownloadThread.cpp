#include "TorvaneP2p/transfer/DownloadThread.h"

#include <sched.h>

#include <algorithm>
#include <climits>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "share/file_attributes.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_link.h"
#include "base/file_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr uint32_t kMinPacing = 500;
constexpr uint32_t kMaxPacing = 5000;
constexpr int32_t kQfndWaitMs = 2;
constexpr int32_t kAsksWaitMs = 2;
constexpr int32_t kStztWaitMs = 3;
constexpr int kStartWaits = 4;
constexpr uint32_t kStartWaitMs = 400;
// A port channel whose session was not asked who holds the file.
constexpr int32_t kNotAsked = INT32_MIN;
constexpr uint32_t kProgressMs = 1000;
constexpr uint32_t kStopCheckMs = 50;
constexpr int kProgressPasses = 2;
// When no "STZT" was sent yet, the time of the last answer is moved back
// this far each cycle, so the first request follows at once.
constexpr int64_t kFirstStztShift = 65;
constexpr int64_t kNoSourceExtraSeconds = 30;
constexpr int64_t kNoSourceStartExtraSeconds = 35;
constexpr int64_t kNoRequestSeconds = 120;
constexpr int32_t kFewChannels = 3;
constexpr int32_t kEnoughChannels = 7;
constexpr float kNearlyDonePercent = 96.0f;
constexpr int64_t kSecondStztGap = 6;
constexpr uint32_t kRequestTickSpread = 54321;
constexpr uint32_t kRequestThreadSpread = 600000;
constexpr uint32_t kServeVersion = 2;
// Room for a storage fault's line: two paths and the system's reason.
constexpr size_t kFileFaultBytes = 2 * 1280 + 256;
// A nimb task's resolved link shorter than this is none.
constexpr size_t kMinResolvedLinkChars = 5;
// The resolution worker is first given this long before the slot's stop
// flag is passed on to it in shorter steps.
constexpr int kDnsFirstWaits = 200;
constexpr uint32_t kDnsFirstWaitMs = 50;
constexpr uint32_t kDnsWaitMs = 20;
constexpr uint32_t kServeWorkerPollMs = 30;
// A transfer port the node announced is taken only above this.
constexpr uint16_t kLowestServedPort = 1024;
// The type and value under which a serving node becomes a server peer.
constexpr uint8_t kServerPeerType = 1;
constexpr int32_t kServerPeerValue = 1;

int32_t WaitSeconds(const ClientSettings& s) { return std::clamp(s.Task_WaitZtResponseTime, 5, 15); }
int32_t TotalWaitSeconds(const ClientSettings& s) { return std::clamp(s.Task_TotalWaitZtStartTimeOut, 40, 300); }

// A file of the task's target name is the task's own when its hash file
// (a finished download leaves one) holds the link's hashes and every block
// of the file hashes again to what the hash file holds.
bool IsTasksOwnFile(const std::string& path, const ZtLinkFields& link) {
  char text[ztp2p::kZtLinkBufferBytes] = {};
  if (ztp2p::MakeZtlText(link.name.c_str(), link.size, 0, link.quick, link.total, 0, false, text, sizeof text, true,
                         true) <= 0)
    return false;
  return TZT2_CheckZtUrlWithReHashFile(path.c_str(), text, 0, nullptr);
}

}  // namespace

DownloadThread::DownloadThread(TorvaneTransfers& transfers, TaskSlotContext& slot)
    : transfers_(transfers), slot_(slot), state_(*transfers.State()) {}

int64_t DownloadThread::Now() const { return transfers_.Now(); }

void RunDownloadThread(TorvaneTransfers& transfers, TaskSlotContext& slot) { DownloadThread(transfers, slot).Run(); }

void DownloadThread::Run() {
  slot_.thread_id = GetCurrentThreadId();
  slot_.percent = 0;
  slot_.port = 0;
  slot_.start_time = Now();
  {
    KX_LockGuard guard(slot_.lock);
    slot_.queue_size = kDownloadQueueEntries;
    slot_.request_id = GetTickCount() % kRequestTickSpread + slot_.thread_id % kRequestThreadSpread;
    slot_.answers.assign(kDownloadQueueEntries, KX_SubMsgData{});
    slot_.serial = slot_.task.serial;
    ipv6_ = slot_.task.ipv6 != 0;
    slot_.running = 1;
    slot_.accepting = 1;
  }
  if (CheckTask() && MakeCore()) {
    QuerySeeds();
    MainLoop();
  }
  End();
}

void DownloadThread::Fail(const char* text, uint8_t state) {
  KX_LockGuard guard(slot_.lock);
  slot_.task.state = state;
  slot_.task.last_error = text;
  slot_.task.last_cause.clear();
}

void DownloadThread::Succeed(const char* text) {
  KX_LockGuard guard(slot_.lock);
  slot_.task.state = kTaskDone;
  slot_.task.last_error = text;
  slot_.task.last_cause.clear();
  slot_.result = 1;
}

bool DownloadThread::SleepUnlessStopped(uint32_t ms) {
  for (uint32_t slept = 0; slept < ms && slot_.stop.load() == 0; slept += kStopCheckMs)
    SleepMs(std::min(kStopCheckMs, ms - slept));
  return slot_.stop.load() == 0;
}

bool DownloadThread::CheckTask() {
  const KX_TorvaneUnionTaskClass& task = slot_.task;
  if (task.type == kTaskTypeJfile) return false;
  if (task.type != kTaskTypeZt && task.type != kTaskTypeNimb) {
    SleepMs(kStopCheckMs);
    return false;
  }
  if (task.type == kTaskTypeNimb && task.resolved_link.size() < kMinResolvedLinkChars && !ResolveNimbLink())
    return false;
  const std::optional<ZtLinkFields> link = SplitZtLink(task.type == kTaskTypeZt ? task.link : task.resolved_link);
  if (!link) {
    Fail("Error: failed to spilit zt url", kTaskFailed);
    return false;
  }
  link_ = *link;
  // The name becomes a path in the save folder: it must be the task's own
  // name, whole, and a plain file name.
  if (link_.size != task.size || link_.name != task.name || IsUnsafeFileName(task.name)) {
    Fail("Error: bad file name or file size", kTaskFailed);
    return false;
  }
  // A file of the target name is never replaced. When it is this task's
  // file (finished by an earlier run that ended before it could record
  // that), the task is done.
  const std::string target = task.folder + task.name;
  if (FileExistsUtf8(target.c_str())) {
    uint64_t size = 0;
    if (GetFileSizeUtf8(target.c_str(), &size) && static_cast<int64_t>(size) == link_.size && IsTasksOwnFile(target, link_))
      Succeed("Success: task success done");
    else
      Fail("Warning: same file already exists", kTaskTargetExists);
    return false;
  }
  return true;
}

bool DownloadThread::ClientRunsIpv6() const { return state_.core_settings.NetProtocol == 6; }

void DownloadThread::WaitForDnsWorker(NimbDnsParam& param) {
  auto running = [&param] { return param.running.load(std::memory_order_acquire) != 0; };
  bool passed_on = false;
  for (int i = 0; i < kDnsFirstWaits && running() && !passed_on; ++i) {
    SleepMs(kDnsFirstWaitMs);
    passed_on = slot_.stop.load() != 0;
  }
  while (running() && !passed_on) {
    SleepMs(kDnsWaitMs);
    passed_on = slot_.stop.load() != 0;
  }
  SetStopWord(param.stop);
  while (running()) SleepMs(kDnsWaitMs);
}

void DownloadThread::AddNodeAsPeer(const std::string& host) {
  ClientCore* core = state_.core.get();
  if (core == nullptr) return;
  // The host text may end in the line feed of a cached address.
  const size_t end = host.find_last_not_of(" \t\r\n");
  const std::string name = end == std::string::npos ? std::string() : host.substr(0, end + 1);
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  const int found = ResolveHost(name.c_str(), &ipv4, &ipv6);
  if (ClientRunsIpv6()) {
    if (found == kResolvedIpv6 || found == kResolvedBoth)
      core->AppendIpv6PeerToList(ipv6.data(), kNimbServerPeerPort, true, kServerPeerType, kServerPeerValue);
  } else if (found == kResolvedIpv4 || found == kResolvedBoth) {
    core->AppendIpv4PeerToList(ipv4, kNimbServerPeerPort, true, kServerPeerType, kServerPeerValue);
  }
}

bool DownloadThread::ResolveNimbLink() {
  slot_.stage = kStageResolving;
  NimbDnsParam param;
  param.link = slot_.task.link;
  param.ipv6 = ClientRunsIpv6() ? 1 : 0;
  PlatformThread worker;
  if (!StartNimbDnsThread(worker, param, transfers_.NimbPort(), state_.dns_cache)) {
    Fail("Error: failed to start nimb dns thread", kTaskFailed);
    return false;
  }
  WaitForDnsWorker(param);
  worker.Join();
  const char* error = nullptr;
  // A link of the other family fails before any look-up; it is told apart
  // from a failed one by the family the worker read from it.
  if (slot_.stop.load() != 0)
    error = "Error: Aborted by user";
  else if (param.ipv6 != 0 && !ClientRunsIpv6())
    error = "Error: Bad protocol, not ipv4";
  else if (param.ipv6 == 0 && ClientRunsIpv6())
    error = "Error: Bad protocol, not ipv6";
  else if (param.success == 0)
    error = "Error: Failed to do dns for nimb link";
  if (error != nullptr) {
    Fail(error, kTaskFailed);
    return false;
  }
  AddNodeAsPeer(param.host);
  KX_LockGuard guard(slot_.lock);
  slot_.task.resolved_link = param.zt_link;
  return true;
}

void DownloadThread::AskNodeToServe() {
  NimbDownloadParam p;
  char host[ztp2p::kLinkHostBufferBytes] = {}, text1[ztp2p::kNimbText1BufferBytes] = {},
       text2[ztp2p::kNimbText2BufferBytes] = {}, name[ztp2p::kZtNameBufferBytes] = {};
  uint64_t word1 = 0, word2 = 0;
  int64_t link_size = 0;
  if (ztp2p::SplitNimbLinkStd(slot_.task.link.c_str(), host, &p.command_port, text1, text2, &link_size, &word1,
                              &word2, name, nullptr, nullptr) < 0)
    host[0] = '\0';
  p.host = NimbHostText(host);
  p.name = name;
  p.ipv6 = ClientRunsIpv6() ? 1 : 0;
  p.private_mode = state_.client_settings.Auth_EnablePrivateMode != 0 ? 1 : 0;
  p.quick = link_.quick;
  p.total = link_.total;
  p.size = slot_.task.size;
  if (p.private_mode != 0) {
    const PrivateLoginValues& login = state_.private_values;
    p.private_user_value = login.user_value;
    p.login_words = login.record_b;
    p.transfer_key = login.record_a;
  }
  PlatformThread worker;
  if (StartNimbDownloadThread(worker, p, transfers_.NimbPort())) {
    auto pass_stop_on = [&] {
      if (slot_.stop.load() != 0) SetStopWord(p.stop);
      SleepMs(kServeWorkerPollMs);
    };
    while (p.started.load() == 0 && p.running.load() != 0) pass_stop_on();
    while (p.running.load(std::memory_order_acquire) != 0) pass_stop_on();
    worker.Join();
  }
  if (p.announced_port <= kLowestServedPort) return;
  KX_LockGuard guard(slot_.lock);
  if (slot_.core) AddCoreSeed(slot_.core.get(), p.ipv6 != 0, p.address.data(), p.announced_port);
}

std::string DownloadThread::FileFault() const {
  char text[kFileFaultBytes] = {};
  if (!slot_.core || !TZT2_GetLastFileFault(slot_.core.get(), text, sizeof text)) return {};
  return text;
}

bool DownloadThread::MakeCore() {
  slot_.stage = kStageMakingCore;
  if (!StartSlotCore(state_, slot_, slot_.task.name, slot_.task.folder, link_, false, ipv6_)) {
    const std::string fault = FileFault();
    Fail("Error: failed to start zt core", kTaskFailed);
    KX_LockGuard guard(slot_.lock);
    slot_.task.last_cause = fault;
    return false;
  }
  if (slot_.stop.load() != 0) {
    Fail("Error: Aborted by user or sub zt thread failed", kTaskFailed);
    return false;
  }
  return true;
}

void DownloadThread::QuerySeeds() {
  QfndLine q;
  q.slot = static_cast<uint32_t>(slot_.slot_number);
  q.request_id = slot_.request_id;
  q.serial = slot_.serial;
  q.size = link_.size;
  q.fold_a = link_.QuickFold();
  q.fold_b = link_.TotalFold();
  q.name_hash = StdGetStringHash32Value(slot_.task.name);
  query_line_ = EncodeQfnd(q);
  const uint32_t length = static_cast<uint32_t>(std::max<size_t>(query_line_.size(), 1));
  const uint32_t pacing = std::clamp(static_cast<uint32_t>(slot_.buffer_size) / length, kMinPacing, kMaxPacing);
  slot_.stage = kStageQuerying;
  AskPortSessions(pacing);
  const int64_t now = Now();
  start_ref_ = last_answer_ = now - WaitSeconds(state_.client_settings) + 1;
  if (slot_.task.type == kTaskTypeNimb) AskNodeToServe();
  slot_.stage = kStageWaiting;
  for (int i = 0; i < kStartWaits && SleepUnlessStopped(kStartWaitMs); ++i) {
  }
}

uint32_t DownloadThread::AskPortSessions(uint32_t pacing) {
  ClientCore* core = state_.core.get();
  const int32_t channels = core != nullptr ? core->GetMaxPortChannelNum() : 0;
  if (channels <= 0 || query_line_.empty()) return 0;
  asked_sessions_.resize(static_cast<size_t>(channels), kNotAsked);
  uint32_t sent = 0;
  for (int32_t i = 0; i < channels && slot_.stop.load() == 0; ++i) {
    if (sent > 0 && sent % pacing == 0) {
      sched_yield();
      KX_LockGuard guard(slot_.lock);
      if (!slot_.answers.empty() && slot_.answers.back().used != 0) break;
    }
    int32_t remote = 0, session_id = 0;
    uint16_t check_word = 0;
    uint8_t in_use = 0;
    if (!core->TryGetChannelPara(i, 1, &remote, &session_id, &check_word, &in_use) || in_use == 0 ||
        asked_sessions_[static_cast<size_t>(i)] == session_id)
      continue;
    if (core->SendDataBySessionNum(reinterpret_cast<const uint8_t*>(query_line_.data()),
                                   static_cast<uint16_t>(query_line_.size()), i, 1, kQfndWaitMs)) {
      asked_sessions_[static_cast<size_t>(i)] = session_id;
      ++sent;
    }
  }
  return sent;
}

std::string DownloadThread::ServeLine(int verb) const {
  ServeRequestLine l;
  l.slot = slot_.slot_number;
  l.request_id = slot_.request_id;
  l.serial = slot_.serial;
  l.size = link_.size;
  for (int k = 0; k < 3; ++k) {
    l.hash[static_cast<size_t>(k)] = link_.quick.word[k];
    l.hash[static_cast<size_t>(k) + 3] = link_.total.word[k];
  }
  l.port = slot_.port.load();
  l.version = kServeVersion;
  l.name = slot_.task.name;
  return EncodeServeRequest(verb, l);
}

void DownloadThread::SendOnEntry(const KX_SubMsgData& e, const std::string& line, bool acked) {
  ClientCore* core = state_.core.get();
  if (core == nullptr) return;
  const auto* data = reinterpret_cast<const uint8_t*>(line.data());
  const auto channel = static_cast<int32_t>(e.local_channel);
  const auto session = static_cast<int32_t>(e.session_id);
  if (acked && core->TrySendDataWithAck(channel, 1, session, e.check_word, data, static_cast<int32_t>(line.size())))
    return;
  core->SendDataByDetail2(data, static_cast<uint16_t>(line.size()), channel, 1, e.check_word, session,
                          acked ? kStztWaitMs : kAsksWaitMs);
}

void DownloadThread::AsksPass(int64_t now) {
  KX_LockGuard guard(slot_.lock);
  if (slot_.pending.status == kPendingStztOutstanding && slot_.pending.used == kPendingRefused) {
    last_answer_ = now - WaitSeconds(state_.client_settings) + 1;
    slot_.pending.status = 0;
    last_request_ = now;
  }
  std::string line;
  for (size_t i = 0; i < slot_.QueueLimit(); ++i) {
    KX_SubMsgData& e = slot_.answers[i];
    if (e.used == 0) continue;
    if ((e.ipv6 != 0) != ipv6_) {
      e = KX_SubMsgData{};
      continue;
    }
    if (e.status != kSubMsgNew) continue;
    if (line.empty()) {
      slot_.stage = kStageAsking;
      line = ServeLine(kVerbAsks);
    }
    SendOnEntry(e, line, false);
    e.status = kSubMsgAsksSent;
    last_request_ = now;
  }
}

std::vector<AnsweredSeed> TakeAnsweredSeeds(ClientCore* core, TaskSlotContext& slot, bool ipv6) {
  std::vector<AnsweredSeed> seeds;
  for (size_t i = 0; i < slot.QueueLimit(); ++i) {
    KX_SubMsgData& e = slot.answers[i];
    if (e.used == 0 || e.status != kSubMsgAnswered) continue;
    const KX_SubMsgData answer = e;
    e = KX_SubMsgData{};
    if ((answer.ipv6 != 0) != ipv6 || core == nullptr) continue;
    AnsweredSeed seed;
    seed.port = answer.port;
    uint16_t session_port = 0;
    uint8_t family = 0;
    uint64_t user_id = 0;
    const auto channel = static_cast<int32_t>(answer.local_channel);
    const auto session = static_cast<int32_t>(answer.session_id);
    // The session must still be the one that answered, logged in: a slot
    // that was taken over in the meantime gives no user id.
    if (!core->TryGetChannelIpPort(channel, 1, session, answer.check_word, seed.address.data(), &session_port,
                                   &family) ||
        !core->TryGetChannelUserid(channel, 1, session, answer.check_word, &user_id))
      continue;
    seed.ipv6 = family != 0;
    seeds.push_back(seed);
  }
  return seeds;
}

int DownloadThread::SeedingPass() {
  KX_LockGuard guard(slot_.lock);
  const std::vector<AnsweredSeed> seeds = TakeAnsweredSeeds(state_.core.get(), slot_, ipv6_);
  if (!slot_.core) return 0;
  for (const AnsweredSeed& seed : seeds) AddCoreSeed(slot_.core.get(), seed.ipv6, seed.address.data(), seed.port);
  return static_cast<int>(seeds.size());
}

// A data or hash file that cannot be written will not be written on the
// next try either: the task ends with the fault as its result, and is tried
// again after the retry gap like any failed task.
bool DownloadThread::EndedByFileFault() {
  const std::string fault = FileFault();
  if (fault.empty()) return false;
  TZT2_TryStopCore(slot_.core.get());
  Fail(fault.c_str(), kTaskFailed);
  slot_.result = -1;
  slot_.stop = 1;
  return true;
}

// After the waiting time: success when every block is in, failure when no
// channel runs, no candidate is left and nothing was asked for two minutes.
// True when the loop ends.
bool DownloadThread::NoSourceCheck(int64_t now) {
  ZtCoreHandle* core = slot_.core.get();
  if (TZT2_IsTaskSuccFinishAndAutoRename(core)) {
    Succeed("Success: task success done");
    return true;
  }
  const int64_t total_wait = TotalWaitSeconds(state_.client_settings);
  if (ActiveChannels(core) != 0 || now - last_answer_ <= total_wait + kNoSourceExtraSeconds ||
      now - start_ref_ <= total_wait + kNoSourceStartExtraSeconds)
    return false;
  bool candidate_left = false;
  {
    KX_LockGuard guard(slot_.lock);
    for (size_t i = 0; i < slot_.QueueLimit(); ++i) {
      KX_SubMsgData& e = slot_.answers[i];
      if (e.used == 0) continue;
      if (e.status != kSubMsgStztSent) {
        candidate_left = true;
        break;
      }
      e = KX_SubMsgData{};
    }
  }
  if (TZT2_GetFinishedBlocks(core) >= TZT2_GetTotalBlocks(core)) {
    FinishTransfer();
    return true;
  }
  if (!candidate_left && now - last_request_ > kNoRequestSeconds) {
    TZT2_TryStopCore(core);
    if (TZT2_IsTaskSuccFinishAndAutoRename(core)) {
      Succeed("Success: task success done");
    } else {
      Fail("Error: no zt resrouce found , try it later", kTaskFailed);
      slot_.result = -1;
    }
    return true;
  }
  return false;
}

void DownloadThread::StztStep(int64_t now) {
  const int32_t active = ActiveChannels(slot_.core.get());
  const float percent = slot_.percent.load();
  const int64_t wait = WaitSeconds(state_.client_settings);
  if (!((active < kEnoughChannels && percent <= kNearlyDonePercent) || active < kFewChannels)) return;
  if (!(now - last_answer_ > wait || (stzt_sent_ < 2 && now - last_answer_ >= kSecondStztGap))) return;
  KX_LockGuard guard(slot_.lock);
  for (size_t i = 0; i < slot_.QueueLimit(); ++i) {
    KX_SubMsgData& e = slot_.answers[i];
    if (e.used == 0) continue;
    if (e.status == kSubMsgStztSent) {
      e = KX_SubMsgData{};
      continue;
    }
    if (e.status == kSubMsgAnswered) return;
    slot_.stage = kStageStztSent;
    last_request_ = now;
    slot_.pending.local_channel = e.local_channel;
    slot_.pending.session_id = e.session_id;
    slot_.pending.check_word = e.check_word;
    slot_.pending.status = kPendingStztOutstanding;
    slot_.pending.used = 0;
    SendOnEntry(e, ServeLine(kVerbStzt), true);
    last_answer_ = now;
    e.status = kSubMsgStztSent;
    ++stzt_sent_;
    return;
  }
}

void DownloadThread::PublishFigures() {
  ZtCoreHandle* core = slot_.core.get();
  slot_.percent = FinishedPercent(core);
  slot_.speed = static_cast<float>(TZT2_GetDownloadSpeed(core));
  slot_.seeds = TZT2_GetActiveSeedIpPeerNum(core);
  slot_.channels = ActiveChannels(core);
  const int64_t received = TZT2_GetDownloadBytes(core);
  const int64_t sent = TZT2_GetUploadBytes(core);
  slot_.downloaded = received;
  slot_.uploaded = sent;
  slot_.lost = TZT2_GetLostPacketNum(core);
  state_.downloaded_bytes += static_cast<uint64_t>(received - counted_received_);
  state_.uploaded_bytes += static_cast<uint64_t>(sent - counted_sent_);
  counted_received_ = received;
  counted_sent_ = sent;
  if (slot_.channels.load() > 0) slot_.stage = kStageTransferring;
}

void DownloadThread::FinishTransfer() {
  TZT2_TryStopCore(slot_.core.get());
  if (TZT2_IsTaskSuccFinishAndAutoRename(slot_.core.get())) {
    Succeed("Success: task success done");
  } else {
    Fail("Error: maybe rename failed", kTaskFailed);
    slot_.result = -1;
  }
  slot_.stop = 1;
}

void DownloadThread::ProgressPasses() {
  for (int pass = 0; pass < kProgressPasses && slot_.stop.load() == 0; ++pass) {
    {
      KX_LockGuard guard(slot_.lock);
      DrainExtraSeeds(slot_, kFirstSeedPort);
    }
    if (TZT2_GetFinishedBlocks(slot_.core.get()) < TZT2_GetTotalBlocks(slot_.core.get())) {
      SleepUnlessStopped(kProgressMs);
      PublishFigures();
    } else {
      PublishFigures();
      FinishTransfer();
    }
  }
}

void DownloadThread::MainLoop() {
  while (slot_.stop.load() == 0) {
    if (!TZT2_IsTaskThreadActive(slot_.core.get())) {
      slot_.stop = 1;
      break;
    }
    if (EndedByFileFault()) break;
    // A download started before its node logins, or whose seed logs in
    // later, asks each node that logged in since, until data flows.
    if (!had_data_) {
      had_data_ = ActiveChannels(slot_.core.get()) > 0;
      if (!had_data_) AskPortSessions(kMaxPacing);
    }
    int64_t now = Now();
    AsksPass(now);
    sched_yield();
    if (SeedingPass() > 0) {
      last_answer_ = now;
    } else {
      now = Now();
      start_ref_ = std::min(start_ref_, now);
      last_answer_ = std::min(last_answer_, now);
      if (stzt_sent_ == 0) last_answer_ -= kFirstStztShift;
      if (now - start_ref_ > TotalWaitSeconds(state_.client_settings)) {
        if (NoSourceCheck(now)) break;
        StztStep(now);
      }
    }
    ProgressPasses();
  }
}

void DownloadThread::End() {
  TZT2_TryStopCore(slot_.core.get());
  if (slot_.core) PublishFigures();
  KX_TorvaneUnionTaskClass result;
  {
    KX_LockGuard guard(slot_.lock);
    slot_.request_id = 0;
    result = slot_.task;
  }
  if (result.state == kTaskWorking) result.state = kTaskFailed;
  {
    KX_LockGuard guard(state_.tasks.lock);
    for (KX_TorvaneUnionTaskClass& t : state_.tasks.items) {
      if (t.slot != slot_.slot_number || t.serial != slot_.serial) continue;
      t.state = result.state;
      t.last_end_time = Now();
      t.slot = -1;
      t.last_error = result.last_error;
      t.last_cause = result.last_cause;
      if (t.type == kTaskTypeNimb && t.resolved_link.size() < 5) t.resolved_link = result.resolved_link;
      break;
    }
    // The task's end is on disk before anyone sees it (the lock is held):
    // a client killed after a download finished lists it finished at its
    // next start, not waiting to be fetched again.
    state_.SaveTaskListFromWorker();
  }
  if (!result.last_error.empty()) state_.QueueLogLine(result.last_error + " [" + result.name + "]");
  state_.Sink().PostWindowMessage(WM_SCHEDULE_TASKS, static_cast<WPARAM>(slot_.slot_number),
                                  static_cast<LPARAM>(slot_.slot_number));
  FreeSlotCore(slot_);
  if (result.state == kTaskDone && (result.type == kTaskTypeZt || result.type == kTaskTypeNimb))
    ShareFinishedFile(state_, result, result.type == kTaskTypeZt ? result.link : result.resolved_link);
  slot_.stage = kStageIdle;
  KX_LockGuard guard(slot_.lock);
  slot_.accepting = 0;
  slot_.running = 0;
  slot_.busy = 0;
}

void ShareFinishedFile(TorvaneClientState& state, const KX_TorvaneUnionTaskClass& task, const std::string& link) {
  if (link.empty()) return;
  KX_UResourceClass share;
  share.size = task.size;
  share.name = task.name;
  share.folder = task.folder;
  share.link = link;
  share.type = kShareTypeZt;
  {
    KX_LockGuard guard(state.shares.lock);
    state.shares.items.push_back(share);
  }
  const std::string hash_file = task.folder + task.name + ".zt";
  if (FileExistsUtf8(hash_file.c_str())) SetNormalAttributesUtf8(hash_file.c_str(), false, true);
  // On disk at once, as the task's end is: a client killed later still
  // serves the file after its next start.
  state.SaveShareListFromWorker();
}
