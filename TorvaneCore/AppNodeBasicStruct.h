// The host's per-session node data kept in every session slot. Its layout is
// the host's; the core reads and writes only the bytes named here.
#pragma once

#include <cstddef>
#include <cstdint>

struct AppNodeBasicStruct {
  uint8_t bytes[48];
};
static_assert(sizeof(AppNodeBasicStruct) == 48);

// Bytes of AppNodeBasicStruct that the core itself uses.
inline constexpr size_t kAppLoginOkByte = 0;     // host-level login complete
inline constexpr size_t kAppNodeTypeByte = 4;    // node type of the peer
inline constexpr size_t kAppLoginSentByte = 8;   // host's login message queued
inline constexpr size_t kAppPasvLoadOffset = 18;  // u16 load figure of a pasv session
