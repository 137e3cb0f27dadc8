#include "TorvaneAuth/AuthProtocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kVerbBytes = 4;
constexpr std::string_view kUnsafeCharacters = "?='\\\"*,;.!";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Signed distance from `earlier` to `later` on the wrapping tick.
int32_t TickSince(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

bool AddWithoutOverflow(int64_t& total, int64_t add) {
  if (add > std::numeric_limits<int64_t>::max() - total) return false;
  total += add;
  return true;
}

// A slot that may be closed for a new session: one whose login is not
// with a worker (the worker's verdict would find another session there).
bool MayEvict(const AuthUserSlot& slot) {
  return slot.used.load(std::memory_order_relaxed) != 0 &&
         slot.state.load(std::memory_order_relaxed) != kSlotLoginPending;
}

}  // namespace

bool AuthProtocol::Aio_IsSafeParameter(std::string_view text) {
  return text.find_first_of(kUnsafeCharacters) == std::string_view::npos;
}

void AuthProtocol::HandleDatagram(const Endpoint& from, std::span<const uint8_t> datagram) {
  AuthPacket packet;
  if (!CheckAuthPacket(datagram, &packet)) return;
  switch (packet.Type()) {
    case AuthPacketType::kHello: HandleHello(from, packet); break;
    case AuthPacketType::kData: HandleData(from, packet); break;
    case AuthPacketType::kAck: HandleAck(from, packet); break;
    case AuthPacketType::kClose: HandleClose(from, packet); break;
    default: break;
  }
}

AuthUserSlot* AuthProtocol::SlotFrom(const Endpoint& from, uint32_t wire, int32_t* index) {
  const int32_t found = c_.slots.FindWire(wire);
  if (found < 0) return nullptr;
  AuthUserSlot& slot = c_.slots[found];
  if (slot.closing.load(std::memory_order_relaxed) != 0 || !(slot.peer == from)) return nullptr;
  if (index != nullptr) *index = found;
  return &slot;
}

// ---- Hello ----------------------------------------------------------------------

// A hello takes nothing: its reply's session key and slot number come from
// the server's secret, the sender and the hello's start value, and the
// first request proves them (FirstRequest). A hello from the address and
// port of a live session gets its reply too and may start a new login
// there; the live session ends only when that login succeeds.
void AuthProtocol::HandleHello(const Endpoint& from, const AuthPacket& packet) {
  if (packet.payload.size() != kAuthHelloBytes) return;
  uint8_t plain[kAuthHelloBytes];
  AuthHello hello;
  if (!packet.OpenPayload(0, packet.header.sequence, plain) || !AuthHello::Decode(plain, &hello)) return;
  if (hello.version < kAuthProtocolVersion || !RoomFor(from)) {
    SendRefusal(from, hello.version < kAuthProtocolVersion ? kAuthRefuseClientTooOld : kAuthRefuseServerFull);
    return;
  }
  const HelloCookies::Values values = HelloCookies::Seal(
      c_.cookies.For(from, hello.start, HelloCookies::PeriodOf(link_.NowSeconds())), hello.client_value);
  AuthHelloReply reply;
  reply.server_value = static_cast<uint16_t>(values.session_key ^ (values.session_key >> 16));
  reply.nonce = hello.nonce;
  reply.session_key = values.session_key;
  uint8_t reply_plain[kAuthHelloBytes];
  reply.Encode(reply_plain, hello.client_value);
  uint8_t datagram[kAuthHeaderBytes + kAuthHelloBytes];
  const size_t size = BuildAuthPacket(datagram, AuthPacketType::kHelloReply, hello.start, values.slot, reply_plain,
                                      hello.client_value, hello.start);
  link_.SendDatagram(from, {datagram, size});
}

void AuthProtocol::SendRefusal(const Endpoint& to, uint8_t reason) {
  uint8_t refusal[kAuthHeaderBytes];
  link_.SendDatagram(to, {refusal, BuildAuthSignal(refusal, AuthPacketType::kClose, 0, 0, reason)});
}

// A request with a slot number that no session has: the first request of a
// session whose sender read a hello reply, or nothing. Only a login can be
// a session's first request; it must open with the session key of a reply
// of this period or the last, made for this sender and start value, that
// has not opened a session before.
int32_t AuthProtocol::FirstRequest(const Endpoint& from, const AuthPacket& packet) {
  if (packet.payload.size() < kAuthMinPayload || packet.header.slot > 0x7FFFFFFFu) return -1;
  const uint32_t start = packet.header.sequence - 1;
  if (start > 0xFFFF) return -1;
  const int64_t period = HelloCookies::PeriodOf(link_.NowSeconds());
  uint8_t plain[kAuthMaxPayload];
  for (int64_t p = period; p >= period - 1; --p) {
    const HelloCookies::Secrets secrets = c_.cookies.For(from, static_cast<uint16_t>(start), p);
    for (uint32_t top = 0; top < 2; ++top) {
      const uint32_t key = secrets.key_base | top;
      if (!packet.OpenPayload(key, packet.header.sequence, plain) ||
          AuthRequestVerb({reinterpret_cast<const char*>(plain), kVerbBytes}) != "AUTH") {
        continue;
      }
      if (!RoomFor(from)) {
        SendRefusal(from, kAuthRefuseServerFull);
        return -1;
      }
      // A login sent again closes no session to make room.
      if (!c_.cookies.Spend(secrets, p)) return -1;
      const int32_t index = TakeFreeSlot();
      if (index < 0) {
        SendRefusal(from, kAuthRefuseServerFull);
        return -1;
      }
      OpenSession(index, from, packet.header.slot, key, HelloCookies::Unseal(secrets, packet.header.slot, key), start);
      return index;
    }
  }
  return -1;
}

bool AuthProtocol::RoomFor(const Endpoint& from) {
  if (DatabaseBehind()) {
    ++refused_while_behind_;
    return false;
  }
  if (c_.slots.AddressCount(from) >= c_.config.AddressSlotLimit()) return false;
  if (c_.slots.Aio_FindFreeSlot() >= 0) return true;
  return c_.slots.OldestUnproven([&](int32_t i) { return MayEvict(c_.slots[i]); }) >= 0;
}

int32_t AuthProtocol::TakeFreeSlot() {
  const int32_t free = c_.slots.Aio_FindFreeSlot();
  if (free >= 0) return free;
  const int32_t victim = c_.slots.OldestUnproven([&](int32_t i) { return MayEvict(c_.slots[i]); });
  if (victim < 0) return -1;
  AuthUserSlot& slot = c_.slots[victim];
  KX_LockGuard hold(slot.lock);
  if (!MayEvict(slot)) return -1;
  FreeSlot(slot, victim);
  ++evicted_;
  uint64_t held_back = 0;
  if (eviction_log_.Admit(link_.NowSeconds(), &held_back)) {
    c_.InfoLog("Slot table full: closed a session from %s that never acknowledged a reply, for a new one (%" PRIu64
               " so far)\n",
               SlotAddressText(slot.peer).c_str(), evicted_);
  }
  return victim;
}

bool AuthProtocol::DatabaseBehind() {
  const size_t queued = c_.QueuedStatements();
  if (!behind_ && queued >= kBacklogRefuseAt) {
    behind_ = true;
    refused_while_behind_ = 0;
    c_.InfoLog("Database behind: %zu statements wait; new logins are refused (server full) until fewer than %zu "
               "wait\n",
               queued, kBacklogAdmitAt);
  } else if (behind_ && queued < kBacklogAdmitAt) {
    behind_ = false;
    c_.InfoLog("Database caught up: %zu statements wait; %" PRIu64 " hellos and logins were refused meanwhile\n",
               queued, refused_while_behind_);
  }
  return behind_;
}

void AuthProtocol::OpenSession(int32_t index, const Endpoint& from, uint32_t wire, uint32_t session_key,
                               uint32_t client_value, uint32_t start) {
  const int32_t live = c_.slots.Aio_FindSlot(from);
  AuthUserSlot& slot = c_.slots[index];
  KX_LockGuard hold(slot.lock);
  Aio_ResetSlot(slot);
  const int64_t now = link_.NowSeconds();
  slot.login_time = now;
  slot.last_activity_time = now;
  slot.last_update_time = now;
  slot.session_key = session_key;
  slot.client_value = client_value;
  slot.sequence = start;
  slot.user_name.clear();
  slot.password.clear();
  if (live >= 0) {
    slot.replaces = live;
    slot.replaces_wire = c_.slots[live].wire_slot.load(std::memory_order_relaxed);
  }
  slot.state.store(kSlotHello, std::memory_order_relaxed);
  c_.slots.Occupy(index, from, wire);
}

// ---- Requests, acknowledgements, closes ------------------------------------------------

void AuthProtocol::HandleData(const Endpoint& from, const AuthPacket& packet) {
  if (packet.payload.size() < kVerbBytes) return;
  int32_t index = -1;
  AuthUserSlot* found = SlotFrom(from, packet.header.slot, &index);
  if (found == nullptr) {
    // A slot number in use (from another address or port, or closing)
    // opens no session.
    if (c_.slots.FindWire(packet.header.slot) >= 0) return;
    index = FirstRequest(from, packet);
    if (index < 0) return;
    found = &c_.slots[index];
  }
  if (found->state.load(std::memory_order_relaxed) < kSlotHello) return;
  AuthUserSlot& slot = *found;
  KX_LockGuard hold(slot.lock);
  uint8_t plain[kAuthMaxPayload];
  if (!packet.OpenPayload(slot.session_key, packet.header.sequence, plain)) return;
  if (packet.header.sequence == slot.sequence) {
    SendAck(slot, packet.header.payload_xor);
    return;
  }
  if (packet.header.sequence != slot.sequence + 1) return;
  if (slot.state.load(std::memory_order_relaxed) == kSlotLoginPending) {
    slot.closing.store(1, std::memory_order_relaxed);
    return;
  }
  slot.pending = false;
  slot.sequence = packet.header.sequence;
  SendAck(slot, packet.header.payload_xor);
  HandleRequest(slot, index, {reinterpret_cast<const char*>(plain), packet.payload.size()});
}

void AuthProtocol::SendAck(AuthUserSlot& slot, uint8_t payload_xor) {
  uint8_t ack[kAuthHeaderBytes];
  link_.SendDatagram(slot.peer, {ack, BuildAuthSignal(ack, AuthPacketType::kAck, slot.sequence,
                                                      slot.wire_slot.load(std::memory_order_relaxed),
                                                      payload_xor)});
}

void AuthProtocol::HandleAck(const Endpoint& from, const AuthPacket& packet) {
  int32_t index = -1;
  AuthUserSlot* slot = SlotFrom(from, packet.header.slot, &index);
  if (slot == nullptr || slot->state.load(std::memory_order_relaxed) != kSlotLoggedIn) return;
  KX_LockGuard hold(slot->lock);
  if (slot->pending && packet.header.sequence == slot->sequence) {
    slot->acknowledged = true;
    slot->pending = false;
    c_.slots.Proven(index);
  }
}

// The slot number, which only the session's two ends know, stands for the
// session's key here: a close with the address, port and table position
// alone ends nothing.
void AuthProtocol::HandleClose(const Endpoint& from, const AuthPacket& packet) {
  if (AuthUserSlot* slot = SlotFrom(from, packet.header.slot, nullptr)) {
    slot->closing.store(1, std::memory_order_relaxed);
  }
}

void AuthProtocol::HandleRequest(AuthUserSlot& slot, int32_t index, std::string_view request) {
  const std::string verb = AuthRequestVerb(request);
  const uint8_t state = slot.state.load(std::memory_order_relaxed);
  if (verb == "AUTH") {
    if (state == kSlotHello && request.size() >= kAuthMinPayload) {
      HandleLogin(slot, index, request);
    } else {
      slot.closing.store(1, std::memory_order_relaxed);
    }
  } else if (verb == "NOOP") {
    if (state == kSlotLoggedIn) {
      slot.last_activity_time = link_.NowSeconds();
      c_.Reply(link_, slot, "200 OK");
    } else {
      c_.Reply(link_, slot, "500 Unknown");
    }
  } else if (verb == "UPDT") {
    if (state == kSlotLoggedIn && request.size() >= kUpdtMinPayload) {
      HandleTrafficReport(slot, index, request);
    } else {
      slot.closing.store(1, std::memory_order_relaxed);
    }
  } else if (verb == "EXIT") {
    slot.closing.store(1, std::memory_order_relaxed);
  } else {
    c_.Reply(link_, slot, "500 Unknown");
  }
}

// ---- Login ---------------------------------------------------------------------

void AuthProtocol::HandleLogin(AuthUserSlot& slot, int32_t index, std::string_view request) {
  slot.last_activity_time = link_.NowSeconds();
  AuthLoginRequest login;
  if (!AuthLoginRequest::Decode({reinterpret_cast<const uint8_t*>(request.data()), request.size()},
                                slot.client_value, &login)) {
    c_.Reply(link_, slot, "500 Unknown", true);
    return;
  }
  slot.group = login.group;
  slot.user_name = login.user;
  slot.password = login.password;
  if (!Aio_IsSafeParameter(login.user) || !Aio_IsSafeParameter(login.password)) {
    c_.Reply(link_, slot, "550 Unsafe parameters", true);
    return;
  }
  if (RefusedLogin(slot, index, login)) return;
  if (login.user.starts_with("$")) {
    LoginAdministrator(slot, login);
    return;
  }
  if (c_.config.min_share_size >= 1048576 && login.share < static_cast<uint64_t>(c_.config.min_share_size)) {
    c_.Reply(link_, slot, "552 Share resource size not accepted", true);
    return;
  }
  if (c_.config.allow_guest_login != 0 && EqualsNoCase(login.user, c_.config.guest_user)) {
    if (!LoginGuest(slot, login)) {
      LoginFailed(slot);
      c_.Reply(link_, slot, "502 Failed login", true);
    }
    return;
  }
  LoginThroughDatabase(slot, index);
}

// One account from one or many addresses holds no more than its share of
// the slots, whatever the database says; guessing is judged only while the
// account is within its failed logins from this address and, from an
// address that is not its own, within its hourly budget. The share goes
// first, so that a login refused for it spends none of the budget; a
// refused login's slot is free at once for the next.
bool AuthProtocol::RefusedLogin(AuthUserSlot& slot, int32_t index, const AuthLoginRequest& login) {
  // The guest account is everyone's: its sessions are bounded by address.
  const bool guest = c_.config.allow_guest_login != 0 && EqualsNoCase(login.user, c_.config.guest_user);
  if (!guest && c_.slots.AccountCount(login.user) >= c_.config.AccountSlotLimit()) {
    SendRefusal(slot.peer, kAuthRefuseServerFull);
    FreeSlot(slot, index);
    return true;
  }
  std::string line;
  if (c_.login_guard.Check(slot.peer, login.user, link_.NowSeconds(), &line) != LoginGuard::Decision::kJudge) {
    c_.GuardLog(line);
    char reply[kAuthMaxReplyLine + 1];
    std::snprintf(reply, sizeof reply, "550 Login failed [too many failed logins]:%u", kRefusedForFailures);
    c_.Reply(link_, slot, reply);
    FreeSlot(slot, index);
    return true;
  }
  if (!guest) c_.slots.CountAccount(index, login.user);
  return false;
}

void AuthProtocol::LoginFailed(const AuthUserSlot& slot) {
  std::string line;
  c_.login_guard.Failed(slot.peer, slot.user_name, link_.NowSeconds(), &line);
  c_.GuardLog(line);
}

void AuthProtocol::LoginAdministrator(AuthUserSlot& slot, const AuthLoginRequest& login) {
  // Without a configured password nobody is the administrator.
  if (!c_.config.AdminLoginEnabled() || !EqualsNoCase(login.user, c_.config.admin_user) ||
      !EqualsNoCase(login.password, c_.config.admin_pass)) {
    LoginFailed(slot);
    c_.Reply(link_, slot, "550 Failed login", true);
    return;
  }
  c_.login_guard.Succeeded(slot.peer, slot.user_name, link_.NowSeconds());
  AuthLoginReply reply = c_.LoginReplyBase(221, slot);
  c_.Reply(link_, slot, reply.Encode());
  slot.user_id = kUserIdAdmin;
  c_.EnterLoggedIn(slot);
}

bool AuthProtocol::LoginGuest(AuthUserSlot& slot, const AuthLoginRequest& login) {
  const bool open = c_.config.guest_pass.empty();
  if (!open && !EqualsNoCase(login.password, c_.config.guest_pass)) return false;
  c_.login_guard.Succeeded(slot.peer, slot.user_name, link_.NowSeconds());
  AuthLoginReply reply = c_.LoginReplyBase(222, slot);
  if (!open) reply.attribute = static_cast<uint64_t>(c_.config.guest_attribute);
  c_.Reply(link_, slot, reply.Encode());
  slot.user_id = kUserIdNone;
  c_.EnterLoggedIn(slot);
  return true;
}

void AuthProtocol::LoginThroughDatabase(AuthUserSlot& slot, int32_t index) {
  slot.verdict.store(0, std::memory_order_relaxed);
  slot.state.store(kSlotLoginPending, std::memory_order_relaxed);
  slot.login_token = static_cast<uint16_t>(link_.Tick());
  if (!link_.PostToWorker(c_.WorkerOf(index), kMsgCheckLogin, slot.login_token, index)) {
    slot.state.store(kSlotHello, std::memory_order_relaxed);
    c_.Reply(link_, slot, "502 Failed login", true);
  }
}

// ---- Traffic reports ---------------------------------------------------------------

void AuthProtocol::HandleTrafficReport(AuthUserSlot& slot, int32_t index, std::string_view request) {
  AuthTrafficReport report;
  const bool valid = AuthTrafficReport::Decode(request, &report) && report.reply_value == slot.updt_reply_value &&
                     report.check == report.ExpectedCheck() && static_cast<int64_t>(report.upload) >= 0 &&
                     static_cast<int64_t>(report.download) >= 0;
  const int64_t upload = static_cast<int64_t>(report.upload);
  const int64_t download = static_cast<int64_t>(report.download);
  int64_t unbooked_download = slot.unbooked_download;
  int64_t unbooked_upload = slot.unbooked_upload;
  if (!valid || !AddWithoutOverflow(unbooked_download, download) || !AddWithoutOverflow(unbooked_upload, upload)) {
    slot.closing.store(1, std::memory_order_relaxed);
    return;
  }
  const int64_t now = link_.NowSeconds();
  if (c_.config.warning_speed > 65536 && now >= slot.last_update_time) WarnUploadSpeed(slot, index, upload, now);
  slot.updt_reply_value = NonzeroRandom16(link_);
  slot.unbooked_download = unbooked_download;
  slot.unbooked_upload = unbooked_upload;
  c_.download_total.fetch_add(download, std::memory_order_relaxed);
  c_.upload_total.fetch_add(upload, std::memory_order_relaxed);
  slot.last_update_time = now;
  slot.last_activity_time = now;
  c_.Reply(link_, slot, EncodeTrafficReply(slot.updt_reply_value));
}

void AuthProtocol::WarnUploadSpeed(const AuthUserSlot& slot, int32_t index, int64_t upload, int64_t now) {
  const int64_t speed = upload / (now - slot.last_update_time + 1);
  if (speed <= c_.config.warning_speed) return;
  uint64_t held_back = 0;
  if (!speed_warnings_.Admit(now, &held_back)) return;
  if (held_back > 0) {
    c_.CreditLog("[Upload speed warning] %" PRIu64 " more warnings were not written (at most %u a minute)\n",
                 held_back, kWarningsPerMinute);
  }
  c_.CreditLog("[Upload speed warning] pos=%d userid=%" PRId64 " download=%" PRId64 " upload=%" PRId64
               " speed=%" PRId64 " time=%" PRId64 "\n",
               index, slot.user_id, slot.unbooked_download, slot.unbooked_upload, speed, now);
}

// ---- Scans ----------------------------------------------------------------------------

void AuthProtocol::Poll() {
  const uint32_t now = link_.Tick();
  if (!scans_started_) {
    scans_started_ = true;
    last_closing_scan_ = now;
    last_resend_scan_ = now;
  }
  if (TickSince(now, last_closing_scan_) >= static_cast<int32_t>(kClosingScanMs)) {
    last_closing_scan_ = now;
    ClosingScan();
    if (behind_) DatabaseBehind();  // tells when the database has caught up
  }
  const int32_t since_resend = TickSince(now, last_resend_scan_);
  if (since_resend < 0) {
    last_resend_scan_ = now;
  } else if (since_resend >= static_cast<int32_t>(kResendScanMs)) {
    last_resend_scan_ = now;
    ResendScan();
  }
}

void AuthProtocol::ClosingScan() {
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& slot = c_.slots[i];
    if (slot.used.load(std::memory_order_relaxed) == 0 || slot.closing.load(std::memory_order_relaxed) == 0) {
      continue;
    }
    KX_LockGuard hold(slot.lock);
    const uint8_t state = slot.state.load(std::memory_order_relaxed);
    // A login still being decided keeps its slot until the worker's verdict
    // is in; then it ends without reply and without logout.
    if (state == kSlotLoginPending && slot.verdict.load(std::memory_order_relaxed) == 0) continue;
    FreeSlot(slot, i);
  }
}

void AuthProtocol::FreeSlot(AuthUserSlot& slot, int32_t index) {
  if (slot.state.load(std::memory_order_relaxed) == kSlotLoggedIn && slot.user_id >= 0 && c_.config.exit.Usable()) {
    QueueLogout(slot, index);
  }
  c_.slots.Release(index);
  slot.state.store(kSlotNone, std::memory_order_relaxed);
}

void AuthProtocol::QueueLogout(AuthUserSlot& slot, int32_t index) {
  const int64_t block = c_.config.count_block_bytes;
  SqlCommand command = c_.CommandFor(index, c_.config.exit);
  for (size_t i = 0; i < command.parameters.size(); ++i) {
    SqlParameter& parameter = command.parameters[i];
    parameter.number = true;
    switch (c_.config.exit.parameters[i]) {
      case SqlValue::kUserName:
        parameter.number = false;
        parameter.text.assign(slot.user_name);
        break;
      case SqlValue::kIpAddr:
        parameter.number = false;
        SlotAddressText(slot.peer, &parameter.text);
        break;
      case SqlValue::kUserId: parameter.integer = slot.user_id; break;
      case SqlValue::kDownload: parameter.integer = slot.unbooked_download / block; break;
      case SqlValue::kUpload: parameter.integer = slot.unbooked_upload / block; break;
      case SqlValue::kOnlineTime: parameter.integer = link_.NowSeconds() - slot.login_time; break;
      default: parameter.integer = 0; break;
    }
  }
  c_.QueueStatement(link_, index, std::move(command));
}

void AuthProtocol::ResendScan() {
  const uint32_t now = link_.Tick();
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& slot = c_.slots[i];
    if (slot.used.load(std::memory_order_relaxed) == 0 || slot.closing.load(std::memory_order_relaxed) != 0) {
      continue;
    }
    KX_LockGuard hold(slot.lock);
    if (!slot.pending) continue;
    if (TickSince(slot.last_send_tick, now) > 0) slot.last_send_tick = now;
    const uint32_t since = static_cast<uint32_t>(TickSince(now, slot.last_send_tick));
    if (slot.send_count < kMaxSends || since <= kGiveUpMs) {
      if (since >= slot.send_count * kResendStepMs + kResendBaseMs) c_.SendReply(link_, slot);
    } else {
      slot.closing.store(1, std::memory_order_relaxed);
    }
  }
}
