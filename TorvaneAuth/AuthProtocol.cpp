#include "TorvaneAuth/AuthProtocol.h"

#include <cinttypes>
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

AuthUserSlot* AuthProtocol::SlotFrom(const Endpoint& from, uint32_t index) {
  if (!c_.slots.Contains(index)) return nullptr;
  AuthUserSlot& slot = c_.slots[static_cast<int32_t>(index)];
  if (slot.used.load(std::memory_order_relaxed) == 0 || slot.closing.load(std::memory_order_relaxed) != 0) {
    return nullptr;
  }
  return slot.peer == from ? &slot : nullptr;
}

// ---- Hello ----------------------------------------------------------------------

void AuthProtocol::HandleHello(const Endpoint& from, const AuthPacket& packet) {
  if (packet.payload.size() != kAuthHelloBytes) return;
  uint8_t plain[kAuthHelloBytes];
  AuthHello hello;
  if (!packet.OpenPayload(0, packet.header.sequence, plain) || !AuthHello::Decode(plain, &hello)) return;
  const int32_t known = c_.slots.Aio_FindSlot(from);
  if (known >= 0) {
    AuthUserSlot& slot = c_.slots[known];
    KX_LockGuard hold(slot.lock);
    const uint8_t state = slot.state.load(std::memory_order_relaxed);
    if (state == kSlotLoginPending || state == kSlotLoggedIn) {
      if (link_.NowSeconds() - slot.login_time > kRehelloSeconds) slot.closing.store(1, std::memory_order_relaxed);
    } else if (state == kSlotHello && hello.client_value == slot.client_value && hello.start == slot.sequence &&
               slot.closing.load(std::memory_order_relaxed) == 0) {
      SendHelloReply(slot, known, hello.nonce);
    }
    return;
  }
  const int32_t index = SlotForHello();
  uint8_t refusal[kAuthHeaderBytes];
  if (index < 0 || hello.version < kAuthProtocolVersion) {
    const uint8_t reason = index < 0 ? kAuthRefuseServerFull : kAuthRefuseClientTooOld;
    link_.SendDatagram(from, {refusal, BuildAuthSignal(refusal, AuthPacketType::kClose, 0, 0, reason)});
    return;
  }
  OpenSession(index, from, hello);
}

// The first unused slot; with none, a slot still in the hello stage whose
// login time-out has run out (or that is already closing), the oldest first,
// so that a flood of hellos never keeps new users out for longer than the
// time-out and never takes the slot of a user who is logged in.
int32_t AuthProtocol::SlotForHello() {
  const int32_t free = c_.slots.Aio_FindFreeSlot();
  if (free >= 0) return free;
  const int64_t now = link_.NowSeconds();
  int32_t oldest = -1;
  int64_t oldest_time = std::numeric_limits<int64_t>::max();
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& slot = c_.slots[i];
    if (slot.state.load(std::memory_order_relaxed) != kSlotHello) continue;
    KX_LockGuard hold(slot.lock);
    const bool expired = now - slot.login_time > c_.config.login_timeout;
    if ((expired || slot.closing.load(std::memory_order_relaxed) != 0) && slot.login_time < oldest_time) {
      oldest = i;
      oldest_time = slot.login_time;
    }
  }
  return oldest;
}

void AuthProtocol::OpenSession(int32_t index, const Endpoint& from, const AuthHello& hello) {
  AuthUserSlot& slot = c_.slots[index];
  KX_LockGuard hold(slot.lock);
  // A slot taken over from an expired hello leaves its old address first.
  if (slot.used.load(std::memory_order_relaxed) != 0) c_.slots.Release(index);
  Aio_ResetSlot(slot);
  const int64_t now = link_.NowSeconds();
  slot.login_time = now;
  slot.last_activity_time = now;
  slot.last_update_time = now;
  do {
    slot.session_key = link_.Random32();
  } while (slot.session_key == 0);
  slot.client_value = hello.client_value;
  slot.sequence = hello.start;
  slot.user_name.clear();
  slot.password.clear();
  slot.state.store(kSlotHello, std::memory_order_relaxed);
  c_.slots.Occupy(index, from);
  SendHelloReply(slot, index, hello.nonce);
}

void AuthProtocol::SendHelloReply(AuthUserSlot& slot, int32_t index, uint32_t nonce) {
  AuthHelloReply reply;
  reply.server_value = static_cast<uint16_t>(slot.session_key ^ (slot.session_key >> 16));
  reply.nonce = nonce;
  reply.session_key = slot.session_key;
  uint8_t plain[kAuthHelloBytes];
  reply.Encode(plain, slot.client_value);
  uint8_t datagram[kAuthHeaderBytes + kAuthHelloBytes];
  const size_t size = BuildAuthPacket(datagram, AuthPacketType::kHelloReply, slot.sequence,
                                      static_cast<uint32_t>(index), plain, slot.client_value, slot.sequence);
  link_.SendDatagram(slot.peer, {datagram, size});
}

// ---- Requests, acknowledgements, closes ------------------------------------------------

void AuthProtocol::HandleData(const Endpoint& from, const AuthPacket& packet) {
  if (packet.payload.size() < kVerbBytes) return;
  AuthUserSlot* found = SlotFrom(from, packet.header.slot);
  if (found == nullptr || found->state.load(std::memory_order_relaxed) < kSlotHello) return;
  AuthUserSlot& slot = *found;
  const int32_t index = static_cast<int32_t>(packet.header.slot);
  KX_LockGuard hold(slot.lock);
  uint8_t plain[kAuthMaxPayload];
  if (!packet.OpenPayload(slot.session_key, packet.header.sequence, plain)) return;
  if (packet.header.sequence == slot.sequence) {
    SendAck(slot, index, packet.header.payload_xor);
    return;
  }
  if (packet.header.sequence != slot.sequence + 1) return;
  if (slot.state.load(std::memory_order_relaxed) == kSlotLoginPending) {
    slot.closing.store(1, std::memory_order_relaxed);
    return;
  }
  slot.pending = false;
  slot.sequence = packet.header.sequence;
  SendAck(slot, index, packet.header.payload_xor);
  HandleRequest(slot, index, {reinterpret_cast<const char*>(plain), packet.payload.size()});
}

void AuthProtocol::SendAck(AuthUserSlot& slot, int32_t index, uint8_t payload_xor) {
  uint8_t ack[kAuthHeaderBytes];
  link_.SendDatagram(slot.peer, {ack, BuildAuthSignal(ack, AuthPacketType::kAck, slot.sequence,
                                                      static_cast<uint32_t>(index), payload_xor)});
}

void AuthProtocol::HandleAck(const Endpoint& from, const AuthPacket& packet) {
  AuthUserSlot* slot = SlotFrom(from, packet.header.slot);
  if (slot == nullptr || slot->state.load(std::memory_order_relaxed) != kSlotLoggedIn) return;
  KX_LockGuard hold(slot->lock);
  if (slot->pending && packet.header.sequence == slot->sequence) {
    slot->acknowledged = true;
    slot->pending = false;
  }
}

void AuthProtocol::HandleClose(const Endpoint& from, const AuthPacket& packet) {
  if (AuthUserSlot* slot = SlotFrom(from, packet.header.slot)) slot->closing.store(1, std::memory_order_relaxed);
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
      c_.Reply(link_, slot, index, "200 OK");
    } else {
      c_.Reply(link_, slot, index, "500 Unknown");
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
    c_.Reply(link_, slot, index, "500 Unknown");
  }
}

// ---- Login ---------------------------------------------------------------------

void AuthProtocol::HandleLogin(AuthUserSlot& slot, int32_t index, std::string_view request) {
  slot.last_activity_time = link_.NowSeconds();
  AuthLoginRequest login;
  if (!AuthLoginRequest::Decode({reinterpret_cast<const uint8_t*>(request.data()), request.size()},
                                slot.client_value, &login)) {
    c_.Reply(link_, slot, index, "500 Unknown", true);
    return;
  }
  slot.group = login.group;
  slot.user_name = login.user;
  slot.password = login.password;
  if (!Aio_IsSafeParameter(login.user) || !Aio_IsSafeParameter(login.password)) {
    c_.Reply(link_, slot, index, "550 Unsafe parameters", true);
    return;
  }
  if (login.user.starts_with("$")) {
    LoginAdministrator(slot, index, login);
    return;
  }
  if (c_.config.min_share_size >= 1048576 && login.share < static_cast<uint64_t>(c_.config.min_share_size)) {
    c_.Reply(link_, slot, index, "552 Share resource size not accepted", true);
    return;
  }
  if (c_.config.allow_guest_login != 0 && EqualsNoCase(login.user, c_.config.guest_user)) {
    if (!LoginGuest(slot, index, login)) c_.Reply(link_, slot, index, "502 Failed login", true);
    return;
  }
  LoginThroughDatabase(slot, index);
}

void AuthProtocol::LoginAdministrator(AuthUserSlot& slot, int32_t index, const AuthLoginRequest& login) {
  // Without a configured password nobody is the administrator.
  if (!c_.config.AdminLoginEnabled() || !EqualsNoCase(login.user, c_.config.admin_user) ||
      !EqualsNoCase(login.password, c_.config.admin_pass)) {
    c_.Reply(link_, slot, index, "550 Failed login", true);
    return;
  }
  slot.updt_reply_value = AuthFirstReplyValue(static_cast<uint32_t>(index));
  AuthLoginReply reply = c_.LoginReplyBase(221, index);
  reply.group = slot.group;
  c_.Reply(link_, slot, index, reply.Encode());
  slot.user_id = kUserIdAdmin;
  slot.state.store(kSlotLoggedIn, std::memory_order_relaxed);
}

bool AuthProtocol::LoginGuest(AuthUserSlot& slot, int32_t index, const AuthLoginRequest& login) {
  const bool open = c_.config.guest_pass.empty();
  if (!open && !EqualsNoCase(login.password, c_.config.guest_pass)) return false;
  slot.updt_reply_value = AuthFirstReplyValue(static_cast<uint32_t>(index));
  AuthLoginReply reply = c_.LoginReplyBase(222, index);
  reply.group = slot.group;
  if (!open) reply.attribute = static_cast<uint64_t>(c_.config.guest_attribute);
  c_.Reply(link_, slot, index, reply.Encode());
  slot.user_id = kUserIdNone;
  slot.state.store(kSlotLoggedIn, std::memory_order_relaxed);
  return true;
}

void AuthProtocol::LoginThroughDatabase(AuthUserSlot& slot, int32_t index) {
  slot.verdict.store(0, std::memory_order_relaxed);
  slot.state.store(kSlotLoginPending, std::memory_order_relaxed);
  slot.login_token = static_cast<uint16_t>(link_.Tick());
  if (!link_.PostToWorker(c_.WorkerOf(index), kMsgCheckLogin, slot.login_token, index)) {
    slot.state.store(kSlotHello, std::memory_order_relaxed);
    c_.Reply(link_, slot, index, "502 Failed login", true);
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
  c_.Reply(link_, slot, index, EncodeTrafficReply(slot.updt_reply_value));
}

void AuthProtocol::WarnUploadSpeed(const AuthUserSlot& slot, int32_t index, int64_t upload, int64_t now) {
  const int64_t speed = upload / (now - slot.last_update_time + 1);
  if (speed <= c_.config.warning_speed) return;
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
    if (state == kSlotLoggedIn && slot.user_id >= 0 && c_.config.exit.Usable()) QueueLogout(slot, i);
    c_.slots.Release(i);
    slot.state.store(kSlotNone, std::memory_order_relaxed);
  }
}

void AuthProtocol::QueueLogout(AuthUserSlot& slot, int32_t index) {
  const int64_t block = c_.config.count_block_bytes;
  SqlCommand command{&c_.config.exit, {}};
  for (const SqlValue value : c_.config.exit.parameters) {
    switch (value) {
      case SqlValue::kUserName: command.parameters.push_back(SqlParameter::Text(slot.user_name)); break;
      case SqlValue::kIpAddr: command.parameters.push_back(SqlParameter::Text(SlotAddressText(slot.peer))); break;
      case SqlValue::kUserId: command.parameters.push_back(SqlParameter::Number(slot.user_id)); break;
      case SqlValue::kDownload:
        command.parameters.push_back(SqlParameter::Number(slot.unbooked_download / block));
        break;
      case SqlValue::kUpload: command.parameters.push_back(SqlParameter::Number(slot.unbooked_upload / block)); break;
      case SqlValue::kOnlineTime:
        command.parameters.push_back(SqlParameter::Number(link_.NowSeconds() - slot.login_time));
        break;
      default: command.parameters.push_back(SqlParameter::Number(0)); break;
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
