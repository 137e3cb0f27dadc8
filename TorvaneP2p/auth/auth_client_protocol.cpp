#include "TorvaneP2p/auth/auth_client_protocol.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/auth_packet.h"
#include "base/private_network_keys.h"
#include "base/text_numbers.h"

namespace {

constexpr uint32_t kHelloSequenceSpan = 32500;
constexpr int64_t kRetryGapBase = 300;
constexpr int64_t kRetryGapStep = 100;
constexpr int32_t kRetryGapCycle = 10;
constexpr uint32_t kResendBaseMs = 1000;
constexpr uint32_t kResendStepMs = 200;
constexpr uint8_t kMostHelloSends = 10;  // above this the hello has failed
constexpr uint8_t kMostResends = 11;
constexpr int32_t kEndAfterAttempts = 3;
constexpr uint32_t kRefusalCode = 500;
constexpr int64_t kNoopLead = 40;  // a "NOOP" goes out this long before the server's time-out
constexpr uint16_t kUserTagSpan = 60000;
constexpr uint32_t kThreadValueMultiplier = 0x9E3779B1u;

constexpr char kAckTimeout[] = "Failed to connect to remote server [ack time out]";
constexpr char kLoginTimeout[] = "Failed to connect to remote server [wait ack timeout]";
constexpr char kCommandTimeout[] = "Failed to wait ack from server [command time out]";
constexpr char kParametersError[] = "Bad response from server, parameters error";
constexpr char kKeyError1[] = "Bad response from server, key error 1";
constexpr char kKeyError2[] = "Bad response from server, key error 2";

// A traffic amount the server gives in count blocks (a signed 64-bit number
// sent as its 64 bits), in bytes. A product beyond the signed 64-bit range is
// the end of the range on its side, never a wrapped limit.
int64_t BlocksInBytes(uint64_t blocks, int32_t block_bytes) {
  const auto amount = static_cast<int64_t>(blocks);
  int64_t bytes = 0;
  if (__builtin_mul_overflow(amount, static_cast<int64_t>(block_bytes), &bytes))
    return amount < 0 ? INT64_MIN : INT64_MAX;
  return bytes;
}

// Signed distance from `earlier` to `later` on the wrapping tick.
int32_t TickSince(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

AuthClientProtocol::AuthClientProtocol(AuthClientEnvironment& environment, std::string user, std::string password)
    : env_(environment), user_(std::move(user)), password_(std::move(password)) {
  const int64_t now = env_.NowSeconds();
  last_try_ = now;
  last_activity_ = now;
}

AuthClientProtocol::~AuthClientProtocol() {
  // The password leaves no copy behind in freed memory.
  std::fill(password_.begin(), password_.end(), '\0');
  std::fill(pending_.begin(), pending_.end(), '\0');
}

// ---- getters -------------------------------------------------------------------------

uint16_t AuthClientProtocol::State() const {
  KX_LockGuard hold(lock_);
  return state_;
}

bool AuthClientProtocol::Active() const {
  KX_LockGuard hold(lock_);
  return active_;
}

bool AuthClientProtocol::Logged() const {
  KX_LockGuard hold(lock_);
  return logged_;
}

bool AuthClientProtocol::LoggedInOnce() const {
  KX_LockGuard hold(lock_);
  return logged_once_;
}

int32_t AuthClientProtocol::Attempts() const {
  KX_LockGuard hold(lock_);
  return attempts_;
}

std::string AuthClientProtocol::LastError() const {
  KX_LockGuard hold(lock_);
  return last_error_;
}

AuthLoginValues AuthClientProtocol::Values() const {
  KX_LockGuard hold(lock_);
  return values_;
}

bool AuthClientProtocol::AddTraffic(int64_t download, int64_t upload) {
  KX_LockGuard hold(lock_);
  if (!active_ || !logged_) return false;
  unreported_download_ += download;
  unreported_upload_ += upload;
  return true;
}

// ---- sending ------------------------------------------------------------------------

void AuthClientProtocol::SendHello() {
  AuthHello hello;
  hello.version = kClientVersion;
  hello.start = static_cast<uint16_t>(sequence_);
  hello.nonce = nonce_;
  hello.client_value = client_value_;
  uint8_t plain[kAuthHelloBytes];
  hello.Encode(plain);
  pending_.assign(kAuthHeaderBytes + kAuthHelloBytes, '\0');
  BuildAuthPacket(reinterpret_cast<uint8_t*>(pending_.data()), AuthPacketType::kHello, sequence_, 0, plain, 0,
                  sequence_);
  env_.Send({reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()});
}

void AuthClientProtocol::SendRequest(std::string_view line) {
  pending_.assign(kAuthHeaderBytes + line.size(), '\0');
  const size_t size =
      BuildAuthPacket(reinterpret_cast<uint8_t*>(pending_.data()), AuthPacketType::kData, sequence_, slot_,
                      {reinterpret_cast<const uint8_t*>(line.data()), line.size()}, session_key_, sequence_);
  pending_.resize(size);
  pending_xor_ = AuthPayloadXor({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  if (size != 0) env_.Send({reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()});
}

void AuthClientProtocol::SendLogin() {
  AuthLoginRequest login;
  login.user = user_;
  login.password = password_;
  login.credential_value = nonce_;
  login.group = values_.returned_value;
  login.number = kClientVersion;
  std::string payload = login.Encode(client_value_);
  SendRequest(payload);
  std::fill(payload.begin(), payload.end(), '\0');
}

void AuthClientProtocol::SendSignal(uint8_t type, uint32_t sequence, uint8_t payload_xor) {
  uint8_t signal[kAuthHeaderBytes];
  BuildAuthSignal(signal, static_cast<AuthPacketType>(type), sequence, slot_, payload_xor);
  env_.Send(signal);
}

void AuthClientProtocol::Resend() {
  // Only a datagram of 1 to 1499 bytes goes out again.
  if (pending_.empty() || pending_.size() >= kAuthMaxDatagram) return;
  env_.Send({reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()});
}

// ---- the session ----------------------------------------------------------------------

bool AuthClientProtocol::IdleStep() {
  const int64_t now = env_.NowSeconds();
  last_try_ = std::min(last_try_, now);
  last_activity_ = std::min(last_activity_, now);
  if (now - last_activity_ >= kIdleEndSeconds) return false;
  KX_LockGuard hold(lock_);
  unreported_download_ = 0;
  unreported_upload_ = 0;
  const int64_t gap = kRetryGapBase + kRetryGapStep * (attempts_ % kRetryGapCycle);
  if (attempts_ == 0 || now - last_try_ >= gap) StartSession(now, env_.Tick());
  return true;
}

void AuthClientProtocol::StartSession(int64_t now, uint32_t tick) {
  last_try_ = last_activity_ = command_time_ = now;
  active_ = true;
  state_ = kHelloSent;
  acknowledged_ = false;
  sequence_ = tick % kHelloSequenceSpan + 1;
  nonce_ = tick ^ 0x6A09E667u;
  client_value_ = (env_.ThreadValue() * kThreadValueMultiplier) ^ (tick << 7) ^ (tick >> 11);
  if (client_value_ == 0) client_value_ = 1;
  attempts_ += 1;
  last_send_tick_ = tick;
  SendHello();
  resend_count_ = 1;
}

void AuthClientProtocol::EndSession(bool send_close, std::string_view error) {
  if (send_close) SendSignal(static_cast<uint8_t>(AuthPacketType::kClose), sequence_, 0);
  active_ = false;
  logged_ = false;
  state_ = kIdle;
  resend_count_ = 0;
  acknowledged_ = false;
  if (!error.empty()) last_error_ = std::string(error);
}

void AuthClientProtocol::CloseIfLoggedIn() {
  KX_LockGuard hold(lock_);
  if (active_ && logged_) EndSession(true, "");
}

void AuthClientProtocol::OnDatagram(std::span<const uint8_t> datagram) {
  AuthPacket packet;
  if (!CheckAuthPacket(datagram, &packet)) return;
  KX_LockGuard hold(lock_);
  if (!active_) return;
  switch (packet.Type()) {
    case AuthPacketType::kHelloReply:
      if (packet.header.sequence == sequence_ && packet.payload.size() == kAuthHelloBytes && state_ == kHelloSent)
        OnHelloReply(datagram);
      break;
    case AuthPacketType::kAck:
      if (packet.header.sequence == sequence_ && packet.payload.empty() && packet.header.payload_xor == pending_xor_ &&
          state_ == kCommandSent && !acknowledged_)
        acknowledged_ = true;
      break;
    case AuthPacketType::kData:
      if (state_ > kHelloSent && packet.header.slot == slot_) OnReply(datagram);
      break;
    case AuthPacketType::kClose:
      EndSession(false, "");
      sequence_ = 0;
      break;
    default: break;
  }
}

void AuthClientProtocol::OnHelloReply(std::span<const uint8_t> datagram) {
  AuthPacket packet;
  CheckAuthPacket(datagram, &packet);
  uint8_t plain[kAuthHelloBytes];
  AuthHelloReply reply;
  if (!packet.OpenPayload(client_value_, packet.header.sequence, plain) ||
      !AuthHelloReply::Decode(plain, client_value_, &reply) || reply.nonce != nonce_)
    return;
  slot_ = packet.header.slot;
  session_key_ = reply.session_key;
  state_ = kLoginSent;
  last_send_tick_ = env_.Tick();
  command_time_ = env_.NowSeconds();
  resend_count_ = 0;
  sequence_ += 1;
  SendLogin();
}

void AuthClientProtocol::OnReply(std::span<const uint8_t> datagram) {
  AuthPacket packet;
  CheckAuthPacket(datagram, &packet);
  if (packet.header.sequence + 1 == sequence_) {
    // The server did not see our acknowledgement: once more, nothing else.
    SendSignal(static_cast<uint8_t>(AuthPacketType::kAck), packet.header.sequence, packet.header.payload_xor);
    return;
  }
  if (packet.header.sequence != sequence_) return;
  std::vector<uint8_t> plain(packet.payload.size());
  if (!packet.OpenPayload(client_value_, packet.header.sequence, plain.data())) return;
  SendSignal(static_cast<uint8_t>(AuthPacketType::kAck), sequence_, packet.header.payload_xor);
  std::string text = Text(plain);
  OnReplyText(text);
  std::fill(text.begin(), text.end(), '\0');  // a login reply holds the key words
}

void AuthClientProtocol::OnReplyText(std::string_view text) {
  if (text.size() < 4 || text[3] != ' ' || text.size() == 4) return;
  uint64_t code = 0;
  TakeDigits(text, 10, 3, &code);
  if (state_ == kLoginSent) {
    OnLoginReply(static_cast<uint32_t>(code), text);
  } else if (state_ == kCommandSent) {
    OnCommandReply(static_cast<uint32_t>(code), text);
  }
}

void AuthClientProtocol::OnLoginReply(uint32_t code, std::string_view text) {
  if (code < 200 || code > 299) {
    EndSession(true, std::to_string(code) + std::string(text.substr(4)));
    if (code >= kRefusalCode && attempts_ >= kEndAfterAttempts) wants_end_ = true;
    return;
  }
  AuthLoginReply reply;
  switch (AuthLoginReply::Decode(text, &reply)) {
    case AuthLoginReply::DecodeResult::kOk: break;
    case AuthLoginReply::DecodeResult::kNoIdentityMark: return EndSession(true, kKeyError1);
    case AuthLoginReply::DecodeResult::kEmptyIdentity: return EndSession(true, kKeyError2);
    default: return EndSession(true, kParametersError);
  }
  if (reply.slot < 0 || static_cast<uint32_t>(reply.slot) != slot_) return EndSession(true, kKeyError2);

  AuthLoginValues v;
  v.identity = reply.identity.substr(0, kMaxIdentity);
  v.network_key = DeriveSessionValue64(reply.login_key, reply.transfer_key, v.identity);
  DeriveLoginKey(reply.login_key, v.identity, v.session_words.data());
  DeriveTransferKey(reply.transfer_key, v.identity, v.record_a.data());
  DeriveSessionKey(reply.login_key, reply.transfer_key, v.identity, v.record_b.data());
  v.count_block = std::max(reply.block_bytes, kSmallestCountBlock);
  v.returned_value = reply.group;
  v.user_value = reply.user_id;
  v.limits = {BlocksInBytes(reply.download, v.count_block), BlocksInBytes(reply.upload, v.count_block)};
  v.attribute7 = static_cast<int64_t>(reply.attribute);
  v.credit = static_cast<int64_t>(reply.credit);
  values_ = std::move(v);
  std::fill(reply.identity.begin(), reply.identity.end(), '\0');

  logged_ = true;
  active_ = true;
  noop_interval_ = std::max(reply.noop_seconds, kShortestInterval);
  update_interval_ = report_interval_ > 0 ? report_interval_ : std::max(reply.update_seconds, kShortestInterval);
  unreported_download_ = 0;
  unreported_upload_ = 0;
  user_tag_ = static_cast<uint16_t>(slot_ % kUserTagSpan + 1);
  logged_once_ = true;
  last_error_.clear();
  const int64_t now = env_.NowSeconds();
  last_keep_alive_ = now;
  last_update_ = now;
  sequence_ += 1;
  state_ = kLoggedIn;
  attempts_ = 1;
}

void AuthClientProtocol::OnCommandReply(uint32_t code, std::string_view text) {
  if (code < 100 || code > 599) return EndSession(true, std::to_string(code) + std::string(text.substr(4)));
  if (update_pending_) {
    uint32_t tag = 0;
    if (!DecodeTrafficReply(text, &tag)) return EndSession(true, text);
    user_tag_ = static_cast<uint16_t>(tag);
  }
  sequence_ += 1;
  state_ = kLoggedIn;
}

// ---- timers ---------------------------------------------------------------------------

bool AuthClientProtocol::ResendDue(uint32_t tick) const {
  return TickSince(tick, last_send_tick_) > static_cast<int32_t>(kResendBaseMs + kResendStepMs * resend_count_);
}

void AuthClientProtocol::RunTimers() {
  KX_LockGuard hold(lock_);
  if (!active_) return;
  const uint32_t tick = env_.Tick();
  const int64_t now = env_.NowSeconds();
  switch (state_) {
    case kHelloSent:
      if (resend_count_ > kMostHelloSends) return EndSession(false, kAckTimeout);
      if (ResendDue(tick)) {
        last_send_tick_ = tick;
        Resend();
        ++resend_count_;
      }
      return;
    case kLoginSent:
    case kCommandSent:
      if (state_ == kLoginSent || !acknowledged_) {
        if (resend_count_ >= kMostResends) return EndSession(false, state_ == kLoginSent ? kLoginTimeout : kCommandTimeout);
        if (ResendDue(tick)) {
          last_send_tick_ = tick;
          Resend();
          ++resend_count_;
        }
      }
      if (now - command_time_ > kCommandTimeoutSeconds) {
        // Ends without a word: the server has gone quiet.
        EndSession(false, "");
        sequence_ = 0;
      }
      return;
    case kLoggedIn:
      last_activity_ = now;
      SendKeepAlive(now);
      return;
    default: return;
  }
}

void AuthClientProtocol::SendKeepAlive(int64_t now) {
  if (now - last_update_ >= update_interval_) {
    AuthTrafficReport report;
    report.reply_value = user_tag_;
    report.upload = static_cast<uint64_t>(unreported_upload_);
    report.download = static_cast<uint64_t>(unreported_download_);
    report.time = static_cast<uint64_t>(last_keep_alive_);
    report.check = report.ExpectedCheck();
    unreported_download_ = 0;
    unreported_upload_ = 0;
    update_pending_ = true;
    last_update_ = now;
    SendRequest(report.Encode());
  } else if (now - last_keep_alive_ >= noop_interval_ - kNoopLead) {
    update_pending_ = false;
    SendRequest("NOOP 0");
  } else {
    return;
  }
  last_keep_alive_ = now;
  command_time_ = now;
  last_send_tick_ = env_.Tick();
  acknowledged_ = false;
  resend_count_ = 1;
  state_ = kCommandSent;
}
