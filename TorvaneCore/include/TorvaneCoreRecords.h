// Records that cross the core's library boundary with the session exports:
// the quadruple that names a session and the two per-session blocks that the
// host fills with its own node data. The host reads and writes the blocks
// through pointers the core hands out, so their layouts are fixed here.
//
// The blocks belong to the host, which writes them under the slot's lock
// (KXNcNetCore::TryLockChannelData). A few of their fields are also read by
// the core without that lock, and a few written by it; those fields are
// accessed through the functions at the end of this header by every thread,
// so that the unlocked reads never race with a write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TorvaneCore/include/CorePacketInfo.h"

static_assert(std::atomic_ref<uint8_t>::is_always_lock_free && std::atomic_ref<uint16_t>::is_always_lock_free &&
                  std::atomic_ref<uint32_t>::is_always_lock_free && std::atomic_ref<uint64_t>::is_always_lock_free,
              "the shared block fields are read and written as plain memory by the host");

// A session: the slot's index in the pasv or the port array, the array, the
// slot's generation number and the session's check word. A quadruple kept
// after its session ended no longer matches the slot.
struct ChannelPara {
  int32_t index;
  uint8_t is_port;  // nonzero: the port array (sessions this core opened)
  uint8_t reserved5[3];
  int32_t session_id;
  uint16_t check_word;
  uint16_t reserved14;
};
static_assert(sizeof(ChannelPara) == 16);
static_assert(offsetof(ChannelPara, index) == 0);
static_assert(offsetof(ChannelPara, is_port) == 4);
static_assert(offsetof(ChannelPara, session_id) == 8);
static_assert(offsetof(ChannelPara, check_word) == 12);

// The host's node data in every pasv and port slot (48 bytes). The core uses
// bytes 0 (application login complete), 4 (node type), 8 (login message sent)
// and 18-19 (load figure of a pasv session); the rest is the host's.
// AppNodeBasicStruct is defined by the public header; its layout is checked here.

static_assert(sizeof(AppNodeBasicStruct) == 48);
static_assert(offsetof(AppNodeBasicStruct, app_login_ok) == 0);
static_assert(offsetof(AppNodeBasicStruct, attribute) + 3 == 4, "attribute 4 is byte 4, the node type");
static_assert(offsetof(AppNodeBasicStruct, login_sent) == 8);
static_assert(offsetof(AppNodeBasicStruct, attribute9) == 9);
static_assert(offsetof(AppNodeBasicStruct, attribute10) == 10);
static_assert(offsetof(AppNodeBasicStruct, protocol_version) == 16);
static_assert(offsetof(AppNodeBasicStruct, load) == 18);
static_assert(offsetof(AppNodeBasicStruct, private_login32) == 20);
static_assert(offsetof(AppNodeBasicStruct, private_login64) == 24);

inline constexpr size_t kAppNodeTypeByte = 4;

// The host's further node data in every port slot (112 bytes). The core
// reads the load figure at byte 80 and the user id at byte 96.
// AppNodeAdvanceStruct is defined by the public header; its layout is checked here.

static_assert(sizeof(AppNodeAdvanceStruct) == 112);
static_assert(offsetof(AppNodeAdvanceStruct, country) == 33);
static_assert(offsetof(AppNodeAdvanceStruct, host_value46) == 46);
static_assert(offsetof(AppNodeAdvanceStruct, language) == 49);
static_assert(offsetof(AppNodeAdvanceStruct, product_tag) == 52);
static_assert(offsetof(AppNodeAdvanceStruct, zero_value) == 72);
static_assert(offsetof(AppNodeAdvanceStruct, zt_share_count) == 76);
static_assert(offsetof(AppNodeAdvanceStruct, load) == 80);
static_assert(offsetof(AppNodeAdvanceStruct, port_channel_count) == 84);
static_assert(offsetof(AppNodeAdvanceStruct, share_size) == 88);
static_assert(offsetof(AppNodeAdvanceStruct, user_id) == 96);

// ---- fields the core reads without the slot's lock ----

template <typename T>
T LoadSharedField(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
void StoreSharedField(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

inline bool AppLoginOk(const AppNodeBasicStruct& block) { return LoadSharedField(block.app_login_ok) != 0; }
inline bool AppLoginSent(const AppNodeBasicStruct& block) { return LoadSharedField(block.login_sent) != 0; }
inline void SetAppLoginOk(AppNodeBasicStruct& block, bool on) {
  StoreSharedField<uint8_t>(block.app_login_ok, on ? 1 : 0);
}
inline void SetAppLoginSent(AppNodeBasicStruct& block, bool on) {
  StoreSharedField<uint8_t>(block.login_sent, on ? 1 : 0);
}
inline uint8_t AppNodeType(const AppNodeBasicStruct& block) { return LoadSharedField(block.attribute[3]); }
inline uint16_t AppPasvLoad(const AppNodeBasicStruct& block) { return LoadSharedField(block.load); }
inline uint32_t AppPortLoad(const AppNodeAdvanceStruct& block) { return LoadSharedField(block.load); }
inline uint64_t AppUserId(const AppNodeAdvanceStruct& block) { return LoadSharedField(block.user_id); }
