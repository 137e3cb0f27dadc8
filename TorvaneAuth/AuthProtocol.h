// The server side of the authentication protocol as the receive thread runs
// it: each received datagram (hello, request, acknowledgement, close), the
// scan that frees closed slots and queues their logout statements, and the
// scan that resends unacknowledged replies. It owns no thread and no socket:
// the receive thread feeds it datagrams and calls Poll; tests and the fuzz
// target feed it through their own AuthLink.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "TorvaneAuth/AuthContext.h"
#include "base/log_throttle.h"

class AuthProtocol {
 public:
  static constexpr uint32_t kClosingScanMs = 800;   // runs when more than 799 ms passed
  static constexpr uint32_t kResendScanMs = 300;
  static constexpr uint8_t kMaxSends = 12;
  static constexpr uint32_t kGiveUpMs = 2000;       // after the last of them
  static constexpr uint32_t kResendBaseMs = 800;
  static constexpr uint32_t kResendStepMs = 230;
  static constexpr size_t kAuthMinPayload = kAuthLoginTextOffset + 1;  // longer than 134 bytes
  static constexpr size_t kUpdtMinPayload = 10;                       // longer than 9 bytes
  // Upload speed warnings written per minute; the others are counted.
  static constexpr uint32_t kWarningsPerMinute = 20;
  // Statements waiting for the database beyond which new logins are
  // refused as "server full", and the number they must fall to before
  // logins are admitted again. Logouts and bookings are always queued; what
  // the refusals bound is how many more sessions can add theirs. A few
  // seconds of the database's writes at most (some tens of MB); a wide
  // band between the two keeps the workers in long transactions and the
  // refusals few, where a narrow one halved the logins a second.
  static constexpr size_t kBacklogRefuseAt = 65536;
  static constexpr size_t kBacklogAdmitAt = 32768;
  // Verdict text of a login refused for its failed logins.
  static constexpr uint8_t kRefusedForFailures = 120;

  AuthProtocol(AuthContext& context, AuthLink& link) : c_(context), link_(link) {}

  // Aio_CheckPacket and Aio_HandlePacket for one datagram from `from`.
  void HandleDatagram(const Endpoint& from, std::span<const uint8_t> datagram);
  // The closing and resend scans, each when its interval has passed.
  void Poll();
  void ClosingScan();
  void ResendScan();

  // Upload speed warnings held back by the log's limit so far.
  uint64_t HeldBackWarnings() const { return speed_warnings_.TotalHeldBack(); }
  // Sessions that never acknowledged a reply, closed to make room.
  uint64_t Evicted() const { return evicted_; }
  // Whether new logins are refused while the database catches up; a change
  // is written to the information log.
  bool DatabaseBehind();

  // Aio_IsSafeParameter: false when the text holds one of ?='\"*,;.!
  static bool Aio_IsSafeParameter(std::string_view text);

 private:
  void HandleHello(const Endpoint& from, const AuthPacket& packet);
  void HandleData(const Endpoint& from, const AuthPacket& packet);
  void HandleAck(const Endpoint& from, const AuthPacket& packet);
  void HandleClose(const Endpoint& from, const AuthPacket& packet);
  // The session that the datagram may address: the used slot with that
  // slot number, not closing, of the sender's address and port; its table
  // index in `index` when given.
  AuthUserSlot* SlotFrom(const Endpoint& from, uint32_t wire, int32_t* index);
  void SendRefusal(const Endpoint& to, uint8_t reason);
  // Whether a new session of `from` may have a slot: the database keeps up,
  // the address holds less than its share, and a slot is free or can be
  // made free.
  bool RoomFor(const Endpoint& from);
  // A free slot for a new session, made by closing the oldest that never
  // acknowledged a reply when none is free; -1 when there is none.
  int32_t TakeFreeSlot();
  // The slot is free again; a database user's logout is queued. The caller
  // holds its lock.
  void FreeSlot(AuthUserSlot& slot, int32_t index);
  // The login guard's and the slot shares' refusals of a login; true when
  // the login was refused and answered.
  bool RefusedLogin(AuthUserSlot& slot, int32_t index, const AuthLoginRequest& login);
  void LoginFailed(const AuthUserSlot& slot);
  // The slot taken for a proven first request, -1 when none is.
  int32_t FirstRequest(const Endpoint& from, const AuthPacket& packet);
  void OpenSession(int32_t index, const Endpoint& from, uint32_t wire, uint32_t session_key, uint32_t client_value,
                   uint32_t start);
  void SendAck(AuthUserSlot& slot, uint8_t payload_xor);
  void HandleRequest(AuthUserSlot& slot, int32_t index, std::string_view request);
  void HandleLogin(AuthUserSlot& slot, int32_t index, std::string_view request);
  void LoginAdministrator(AuthUserSlot& slot, const AuthLoginRequest& login);
  bool LoginGuest(AuthUserSlot& slot, const AuthLoginRequest& login);
  void LoginThroughDatabase(AuthUserSlot& slot, int32_t index);
  void HandleTrafficReport(AuthUserSlot& slot, int32_t index, std::string_view request);
  void WarnUploadSpeed(const AuthUserSlot& slot, int32_t index, int64_t upload, int64_t now);
  void QueueLogout(AuthUserSlot& slot, int32_t index);

  AuthContext& c_;
  AuthLink& link_;
  uint32_t last_closing_scan_ = 0;
  uint32_t last_resend_scan_ = 0;
  bool scans_started_ = false;
  LogThrottle speed_warnings_{kWarningsPerMinute, 60};
  uint64_t evicted_ = 0;
  LogThrottle eviction_log_{kWarningsPerMinute, 60};
  bool behind_ = false;
  uint64_t refused_while_behind_ = 0;
};
