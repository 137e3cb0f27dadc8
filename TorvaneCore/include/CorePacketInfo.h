// The 24-byte record handed to the host with every packet taken from the
// core's pool. Its bytes cross the library boundary unchanged, so the layout
// is fixed and checked here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "TorvaneCore/include/torvane_core.h"

static_assert(std::endian::native == std::endian::little,
              "CorePacketInfo is handed out as little-endian bytes");

// Values of CorePacketInfo::side.
inline constexpr uint8_t kCorePacketSidePort = 0;      // came on a session this core opened
inline constexpr uint8_t kCorePacketSidePasv = 1;      // came on a session another node opened
inline constexpr uint8_t kCorePacketSideGlobal = 100;  // global message, no session

// Values of CorePacketInfo::packet_type (the command codes of the packets).
inline constexpr uint8_t kCorePacketReliable = 16;
inline constexpr uint8_t kCorePacketData = 22;
inline constexpr uint8_t kCorePacketMessage = 23;
inline constexpr uint8_t kCorePacketGlobalMessage = 24;

// The record itself is defined by the public header: hosts and the core
// share the one definition.


inline constexpr size_t kCorePacketInfoSize = 24;

static_assert(sizeof(CorePacketInfo) == kCorePacketInfoSize);
static_assert(offsetof(CorePacketInfo, reserved0) == 0);
static_assert(offsetof(CorePacketInfo, ipv6) == 1);
static_assert(offsetof(CorePacketInfo, side) == 2);
static_assert(offsetof(CorePacketInfo, packet_type) == 3);
static_assert(offsetof(CorePacketInfo, detail) == 4);
static_assert(offsetof(CorePacketInfo, reserved5) == 5);
static_assert(offsetof(CorePacketInfo, payload_length) == 6);
static_assert(offsetof(CorePacketInfo, check_word) == 8);
static_assert(offsetof(CorePacketInfo, reserved10) == 10);
static_assert(offsetof(CorePacketInfo, local_index) == 12);
static_assert(offsetof(CorePacketInfo, remote_index) == 16);
static_assert(offsetof(CorePacketInfo, session_id) == 20);
