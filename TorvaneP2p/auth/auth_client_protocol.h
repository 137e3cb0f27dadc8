// The client's side of the authentication protocol: one session with the
// authentication server (hello, login, keep-alive and traffic reports,
// resends and time-outs) as the login thread runs it, and the values the
// login hands the rest of the client (the network key, the session words,
// the two authorization records). It owns no socket and no clock: it is
// handed an environment, so tests drive it datagram by datagram on a clock
// of their own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/KX_Lock.h"

class AuthClientEnvironment {
 public:
  virtual ~AuthClientEnvironment() = default;
  // Seconds since 1970 and the 32-bit millisecond tick.
  virtual int64_t NowSeconds() = 0;
  virtual uint32_t Tick() = 0;
  // One datagram to the server.
  virtual void Send(std::span<const uint8_t> datagram) = 0;
  // Mixed into the hello's second client value.
  virtual uint32_t ThreadValue() = 0;
};

// What a login gives the client, derived from the reply's key words and
// identity text and copied from its numbers.
struct AuthLoginValues {
  uint64_t network_key = 0;
  std::array<uint64_t, 3> session_words{};
  std::array<uint64_t, 4> record_a{};  // also the 32-byte transfer key
  std::array<uint64_t, 4> record_b{};
  int64_t user_value = -1;
  int32_t returned_value = 0;
  std::array<int64_t, 2> limits{};  // numbers 5 and 6 times the count block
  int64_t attribute7 = 0;
  int64_t credit = 0;               // number 15
  int32_t count_block = 0;
  std::string identity;
};

class AuthClientProtocol {
 public:
  enum State : uint16_t { kIdle = 0, kHelloSent = 1, kLoginSent = 2, kCommandSent = 3, kLoggedIn = 10 };
  static constexpr uint16_t kClientVersion = 120;
  static constexpr int64_t kCommandTimeoutSeconds = 48;
  static constexpr int64_t kIdleEndSeconds = 43200;
  static constexpr int32_t kShortestInterval = 30;
  static constexpr int32_t kSmallestCountBlock = 1024;
  static constexpr size_t kMaxIdentity = 32;

  AuthClientProtocol(AuthClientEnvironment& environment, std::string user, std::string password);
  ~AuthClientProtocol();
  AuthClientProtocol(const AuthClientProtocol&) = delete;
  AuthClientProtocol& operator=(const AuthClientProtocol&) = delete;

  // ---- the login thread ----
  // One cycle without a session: starts one when the relogin gap has
  // passed (at once the first time). False when no session came for 12
  // hours: the thread should end.
  bool IdleStep();
  // One received datagram (any: those that do not fit are ignored).
  void OnDatagram(std::span<const uint8_t> datagram);
  // The resends, time-outs and the keep-alive of the state.
  void RunTimers();
  // At the thread's end: a close, when logged in, so the server frees the
  // slot.
  void CloseIfLoggedIn();
  // A refused login after three attempts: the thread should end.
  bool WantsEnd() const { return wants_end_; }
  // Tests and the test host: "UPDT" every `seconds` in place of the
  // server's interval (0: the server's, at least 30 seconds).
  void SetReportInterval(int32_t seconds) { report_interval_ = seconds > 0 ? seconds : 0; }

  // ---- any thread ----
  uint16_t State() const;
  bool Active() const;
  bool Logged() const;
  bool LoggedInOnce() const;
  int32_t Attempts() const;
  std::string LastError() const;
  AuthLoginValues Values() const;
  // Adds to the traffic not yet reported while logged in; the logged flag.
  bool AddTraffic(int64_t download, int64_t upload);

 private:
  void StartSession(int64_t now, uint32_t tick);
  void SendHello();
  void SendLogin();
  void SendRequest(std::string_view line);
  void SendSignal(uint8_t type, uint32_t sequence, uint8_t payload_xor);
  void Resend();
  void EndSession(bool send_close, std::string_view error);
  void OnHelloReply(std::span<const uint8_t> datagram);
  void OnReply(std::span<const uint8_t> datagram);
  void OnReplyText(std::string_view text);
  void OnLoginReply(uint32_t code, std::string_view text);
  void OnCommandReply(uint32_t code, std::string_view text);
  void SendKeepAlive(int64_t now);
  bool ResendDue(uint32_t tick) const;

  AuthClientEnvironment& env_;
  std::string user_;
  std::string password_;
  int32_t report_interval_ = 0;

  // Guards every field below that other threads read: state_, active_,
  // logged_, logged_once_, attempts_, last_error_, values_ and the
  // unreported counters. The login thread holds it through each call it
  // makes; the window thread takes it in the getters and AddTraffic.
  mutable KX_Lock lock_;
  uint16_t state_ = kIdle;
  bool active_ = false;
  bool logged_ = false;
  bool logged_once_ = false;
  int32_t attempts_ = 0;
  std::string last_error_;
  AuthLoginValues values_;
  int64_t unreported_download_ = 0;
  int64_t unreported_upload_ = 0;

  // The login thread's own.
  bool wants_end_ = false;
  uint32_t sequence_ = 0;
  uint32_t slot_ = 0;
  uint32_t nonce_ = 0;         // the first client value, echoed by the server
  uint32_t client_value_ = 0;  // the second, keys the server's replies
  uint32_t session_key_ = 0;   // keys the requests
  uint16_t user_tag_ = 0;
  uint8_t resend_count_ = 0;
  bool acknowledged_ = false;
  bool update_pending_ = false;
  uint8_t pending_xor_ = 0;
  std::string pending_;  // the datagram last sent, for resends
  uint32_t last_send_tick_ = 0;
  int64_t command_time_ = 0;
  int64_t last_try_ = 0;
  int64_t last_activity_ = 0;
  int64_t last_keep_alive_ = 0;  // the previous "NOOP" or "UPDT" (or the login)
  int64_t last_update_ = 0;      // the previous "UPDT" (or the login)
  int32_t noop_interval_ = kShortestInterval;
  int32_t update_interval_ = kShortestInterval;
};
