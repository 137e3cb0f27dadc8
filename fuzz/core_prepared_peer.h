// What the overlay core's handler targets prepare before every input: a
// small engine on the quiet environment and sessions with one sender.
#pragma once

#include <cstdint>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/KX_StrStack.h"
#include "TorvaneCore/core_session.h"
#include "base/endpoint.h"
#include "fuzz/quiet_core_env.h"

namespace fuzz_core {

inline constexpr uint32_t kSenderIpv4 = 0x0A000001;  // 10.0.0.1
inline constexpr uint8_t kSenderIpv6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr uint16_t kSenderPort = 5000;
inline constexpr uint16_t kStrangerPort = 5001;
inline constexpr uint16_t kPasvCheckWord = 0x1111;
inline constexpr uint16_t kPortCheckWord = 0x2222;
inline constexpr uint16_t kInitiatorKey = 0x3131;
inline constexpr uint16_t kAcceptorKey = 0x4242;

// The table sizes and switches both targets share; each sets its own
// channel counts before allocating.
inline void ConfigureSmallCore(CoreConfig& config) {
  config.MaxExtPasvChannel = 1;
  config.MaxPeerNum = 16;
  config.DirectBroadCastNum = 4;
  config.MaxMsgPacketNum = 8;
  config.AcceptPeerType = 1;
}

inline Endpoint FromSender(bool ipv6, uint16_t port) {
  return ipv6 ? Endpoint::V6(kSenderIpv6, port) : Endpoint::V4(kSenderIpv4, port);
}

// A session slot of the sender in `state`, its application login done when
// it is logged in.
template <typename Slot>
void SetSenderPeer(Slot& slot, bool ipv6, uint16_t check_word, int32_t remote_index, int32_t state) {
  if (ipv6)
    slot.address.Store(kSenderIpv6);
  else
    slot.address.StoreIpv4(kSenderIpv4);
  slot.ipv6 = ipv6 ? 1 : 0;
  slot.remote_port = kSenderPort;
  slot.used = 1;
  slot.abort = 0;
  slot.check_word = check_word;
  slot.remote_index = remote_index;
  slot.state = state;
  SetAppLoginOk(slot.app_basic, state == kSlotLoggedIn);
}

// Takes every packet the handlers left in the pool.
inline void DrainPool(KX_StrStack& pool) {
  uint8_t buffer[1400];
  uint8_t side[24];
  for (;;) {
    uint16_t length = sizeof buffer;
    if (!pool.GetPacket(buffer, &length, side)) return;
  }
}

}  // namespace fuzz_core
