#include "Nimbsvr/NimbCmdProtocol.h"

#include <cstring>

#include "Nimbsvr/CmdSession.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/nimb_accounts.h"
#include "Nimbsvr/nimb_lines.h"
#include "Nimbsvr/nimb_log.h"
#include "Nimbsvr/nimb_verbs.h"
#include "transfer_formats/nimb_command_lines.h"

namespace {

constexpr int32_t kAdminLogLevel = 2;

}  // namespace

NimbCmdProtocol::NimbCmdProtocol(const NimbConfig& config, CmdSessionTable& sessions, NimbFileTable& files,
                                 ZtWorkSlot* slots, int32_t slot_count, NimbCmdEnvironment environment)
    : config_(config),
      sessions_(sessions),
      files_(files),
      slots_(slots),
      slot_count_(slot_count),
      env_(std::move(environment)) {}

void NimbCmdProtocol::RefreshFiles() { files_.Refresh(view_); }

void NimbCmdProtocol::Greet(CmdSession& s) {
  ztp2p::NimbGreeting greeting;
  greeting.session_token = s.connect_time;
  greeting.min_client_version = static_cast<uint32_t>(config_.server.Zt_MinClientVersion);
  greeting.key_flag = config_.server.Nimb_antileechkey.empty() ? 0 : 1;
  if (!env_.send(s, greeting.Encode())) {
    Close(s);
    return;
  }
  s.state = kSessionReading;
  s.latest_line_time = env_.now();
  if (config_.server.Nimb_antileechkey.empty()) s.flags |= kSessionLoginKeyOk;
}

void NimbCmdProtocol::TakeLines(CmdSession& s) {
  if (!view_) RefreshFiles();
  while (s.state == kSessionReading) {
    const size_t held = static_cast<size_t>(s.line_length);
    const char* end = static_cast<const char*>(std::memchr(s.line, '\n', held));
    if (end == nullptr) break;
    const size_t length = static_cast<size_t>(end - s.line) + 1;
    HandleLine(s, std::string_view(s.line, length));
    std::memmove(s.line, s.line + length, held - length);
    s.line_length = static_cast<int16_t>(held - length);
  }
  if (s.state == kSessionReading && static_cast<size_t>(s.line_length) >= kSessionLineBytes - 1) Close(s);
}

void NimbCmdProtocol::HandleLine(CmdSession& s, std::string_view line) {
  s.latest_line_time = env_.now();
  NimbCommandLine command;
  if (line.size() < kVerbChars || !command.Decode(line)) {
    Close(s);
    return;
  }
  if (env_.step) env_.step(line.substr(0, kVerbChars));
  commands_.fetch_add(1, std::memory_order_relaxed);
  Dispatch(s, command);
}

void NimbCmdProtocol::Dispatch(CmdSession& s, const NimbCommandLine& c) {
  if (GateOfVerb(c.code) == NimbVerbGate::kAdministrator && !IsAdministratorSession(s)) {
    Close(s);
    return;
  }
  switch (c.code) {
    case kVerbUser: return OnUser(s, c);
    case kVerbPass: return OnPass(s, c);
    case kVerbAlog: return OnAlog(s, c);
    case kVerbUlog: return OnUlog(s, c);
    case kVerbPlog: return OnPlog(s, c);
    case kVerbLkey: return OnLkey(s, c);
    case kVerbQuit: return Close(s);
    case kVerbNoop: return OnNoop(s);
    case kVerbAliv: return Reply(s, nimb_reply::kAliveUnknown);
    case kVerbSvod: return OnFileRequest(s, c, false);
    case kVerbSpod: return OnFileRequest(s, c, true);
    case kVerbDstr: return OnDstr(s, c);
    case kVerbLvod: return OnLvod(s, c);
    case kVerbAget: return OnAget(s, c);
    case kVerbAvod: return OnAvod(s, c);
    case kVerbFnum: return OnFnum(s, c);
    case kVerbSnum: return OnSnum(s, c);
    case kVerbDnum: return OnDnum(s, c);
    case kVerbQfnd: return OnQfnd(s, c);
    case kVerbChkf: return OnChkf(s, c);
    case kVerbPvod: return ReplyAndClose(s, nimb_reply::kNotSupported);
    case kVerbLssd: return OnLssd(s);
    case kVerbNone: return Reply(s, nimb_reply::kUnknownVerb);
    default:
      if (HandleAdminVerb(s, c)) return;
      return Reply(s, nimb_reply::kUnknownCommandCode);
  }
}

void NimbCmdProtocol::Reply(CmdSession& s, std::string_view text) {
  if (!env_.send(s, text)) Close(s);
}

void NimbCmdProtocol::ReplyAndClose(CmdSession& s, std::string_view text) {
  env_.send(s, text);
  Close(s);
}

void NimbCmdProtocol::Close(CmdSession& s) { s.state = kSessionClosing; }

bool NimbCmdProtocol::IsAdministratorSession(const CmdSession& s) const {
  return s.user_class == kUserAdministrator && (s.flags & kSessionLoggedIn) != 0;
}

bool NimbCmdProtocol::AdministratorAllowed(const CmdSession& s) const {
  return config_.server.RemoteAdministrator ||
         std::memcmp(s.peer.address, s.local.address, sizeof s.peer.address) == 0;
}

void NimbCmdProtocol::ApplyAddressLimit(CmdSession& s) {
  const int32_t limit = config_.server.Zt_MaxConnectPerIP;
  if (limit < 2 || s.state == kSessionClosing) return;
  const int32_t open = s.IsIpv6() ? sessions_.CountSessionsFromIpv6(s.peer.Ipv6())
                                  : sessions_.CountSessionsFromIpv4(s.peer.Ipv4());
  if (open > limit) Close(s);
}

int32_t NimbCmdProtocol::JudgeLogin(const CmdSession& s, std::string_view user, std::string_view password) {
  const int64_t now = env_.now();
  const bool needs_password = LoginNeedsPassword(config_.accounts, user);
  const bool refused = (IsAdministratorName(user) && !AdministratorAllowed(s)) ||
                       (needs_password && login_guard_.Refuses(s.peer, now));
  const int32_t account = refused ? kAccountWrongPassword : CheckLoginAccount(config_.accounts, user, password);
  if (account == kAccountWrongPassword)
    login_guard_.Failed(s.peer, now);
  else if (needs_password)
    login_guard_.Succeeded(s.peer, now);
  return account;
}

void NimbCmdProtocol::LoginFailed(CmdSession& s, std::string_view reply) {
  login_guard_.Failed(s.peer, env_.now());
  if (reply.empty()) return Close(s);
  ReplyAndClose(s, reply);
}

void NimbCmdProtocol::LogAdministrator(const CmdSession& s, const char* how) const {
  NimbLog(kAdminLogLevel, "Admin: Administrator logged in with session %d by %s, %s\n", s.slot_index, how,
          s.PeerLogText().c_str());
}

void NimbCmdProtocol::CheckTimeouts(CmdSession& s, bool bytes_arrived) {
  if (s.state != kSessionReading) return;
  const int64_t now = env_.now();
  const int64_t since_line = now - s.latest_line_time;
  const bool over_online_time =
      s.user_class != kUserAdministrator && now - s.connect_time > config_.server.Zt_CmdMaxOnlineTime;
  const bool half_line = s.line_length > 0;
  bool timed_out = over_online_time;
  if (bytes_arrived)
    timed_out = timed_out || (half_line && since_line > kIdleSeconds);
  else
    timed_out = timed_out || since_line > (half_line ? kHalfLineSeconds : kIdleSeconds);
  if (timed_out) Close(s);
}

void NimbCmdProtocol::CheckWaiting(CmdSession& s) {
  if (s.state != kSessionWaitWork) return;
  const int32_t file_task = s.file_task;
  const bool own_slot = s.work_slot >= 0 && s.work_slot < slot_count_;
  if (!InTable(file_task) || !own_slot || files_.Entry(file_task).work_slot.load() < 0 ||
      slots_[s.work_slot].task_token.load() != s.task_token) {
    SendFileReply(s, ztp2p::kNimbFileReplyAfterWait, file_task, 0);
    return;
  }
  ZtWorkSlot& slot = slots_[s.work_slot];
  const bool busy_with_file = slot.alive.load() != 0 && slot.busy.load() != 0 && slot.file_task.load() == file_task;
  const bool core_runs = slot.announced_port.load() != 0 && slot.progress.load() == kTaskServing;
  if (busy_with_file && !core_runs) {
    if (env_.now() - s.latest_line_time >= kWaitForCoreSeconds)
      SendFileReply(s, ztp2p::kNimbFileReplyAfterWait, file_task, 0);
    return;
  }
  if (busy_with_file) {
    if (!slot.lock.TryLock()) return;  // looked at again on the next pass
    uint16_t port = 0;
    if (SlotServesFile(slot, file_task)) {
      port = SlotPortFor(slot, s.IsIpv6(), config_.server.Cmd_ip_protocol == 6);
      slot.last_request_time = env_.now();
    }
    slot.lock.Unlock();
    SendFileReply(s, ztp2p::kNimbFileReplyAfterWait, file_task, port);
    return;
  }
  SendFileReply(s, ztp2p::kNimbFileReplyAfterWait, file_task, 0);
}

void NimbCmdProtocol::SendFileReply(CmdSession& s, int32_t code, int32_t file_task, uint16_t port) {
  ztp2p::NimbFileReply reply;
  reply.code = code;
  reply.command_port = config_.server.Zt_CmdServicePort;
  reply.task_index = file_task;
  reply.transfer_port = port;
  // The port is that of the core serving the session's own family.
  reply.ip_version = s.IsIpv6() ? 6 : 4;
  if (!env_.send(s, reply.Encode())) {
    Close(s);
    return;
  }
  s.flags |= kSessionFilePortSent;
  s.state = kSessionReading;
}

int32_t NimbCmdProtocol::ServingSlot(int32_t file_task) const {
  if (!InTable(file_task)) return -1;
  const int32_t w = files_.Entry(file_task).work_slot.load();
  if (w < 0 || w >= slot_count_) return -1;
  const ZtWorkSlot& slot = slots_[w];
  const bool serves = slot.alive.load() != 0 && slot.busy.load() != 0 && slot.file_task.load() == file_task;
  return serves ? w : -1;
}
