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

class AuthProtocol {
 public:
  // A hello from a slot's own address this long after its login marks it
  // closing.
  static constexpr int64_t kRehelloSeconds = 19;
  static constexpr uint32_t kClosingScanMs = 800;   // runs when more than 799 ms passed
  static constexpr uint32_t kResendScanMs = 300;
  static constexpr uint8_t kMaxSends = 12;
  static constexpr uint32_t kGiveUpMs = 2000;       // after the last of them
  static constexpr uint32_t kResendBaseMs = 800;
  static constexpr uint32_t kResendStepMs = 230;
  static constexpr size_t kAuthMinPayload = kAuthLoginTextOffset + 1;  // longer than 134 bytes
  static constexpr size_t kUpdtMinPayload = 10;                       // longer than 9 bytes

  AuthProtocol(AuthContext& context, AuthLink& link) : c_(context), link_(link) {}

  // Aio_CheckPacket and Aio_HandlePacket for one datagram from `from`.
  void HandleDatagram(const Endpoint& from, std::span<const uint8_t> datagram);
  // The closing and resend scans, each when its interval has passed.
  void Poll();
  void ClosingScan();
  void ResendScan();

  // Aio_IsSafeParameter: false when the text holds one of ?='\"*,;.!
  static bool Aio_IsSafeParameter(std::string_view text);

 private:
  void HandleHello(const Endpoint& from, const AuthPacket& packet);
  void HandleData(const Endpoint& from, const AuthPacket& packet);
  void HandleAck(const Endpoint& from, const AuthPacket& packet);
  void HandleClose(const Endpoint& from, const AuthPacket& packet);
  // A slot that the datagram may address: inside the table, used, not
  // closing, from the slot's own address and port.
  AuthUserSlot* SlotFrom(const Endpoint& from, uint32_t index);
  int32_t SlotForHello();
  void OpenSession(int32_t index, const Endpoint& from, const AuthHello& hello);
  void SendHelloReply(AuthUserSlot& slot, int32_t index, uint32_t nonce);
  void SendAck(AuthUserSlot& slot, int32_t index, uint8_t payload_xor);
  void HandleRequest(AuthUserSlot& slot, int32_t index, std::string_view request);
  void HandleLogin(AuthUserSlot& slot, int32_t index, std::string_view request);
  void LoginAdministrator(AuthUserSlot& slot, int32_t index, const AuthLoginRequest& login);
  bool LoginGuest(AuthUserSlot& slot, int32_t index, const AuthLoginRequest& login);
  void LoginThroughDatabase(AuthUserSlot& slot, int32_t index);
  void HandleTrafficReport(AuthUserSlot& slot, int32_t index, std::string_view request);
  void WarnUploadSpeed(const AuthUserSlot& slot, int32_t index, int64_t upload, int64_t now);
  void QueueLogout(AuthUserSlot& slot, int32_t index);

  AuthContext& c_;
  AuthLink& link_;
  uint32_t last_closing_scan_ = 0;
  uint32_t last_resend_scan_ = 0;
  bool scans_started_ = false;
};
