// The authentication server's status block: a 16 KB named shared-memory
// block that the server's service thread creates, refreshes and reads a
// command from, and that the administration tool opens to show the server's
// state and to leave a command in the control word. Every field is a signed
// 64-bit little-endian word at a fixed offset; words not named stay 0.
//
// Both sides access the words through AuthStatusLoad and AuthStatusStore
// (atomic, relaxed): the block is shared by two processes, so a plain access
// would be a data race. The server writes every word but the control word;
// the tool writes only the control word, and the server sets it back to 0
// after acting on it (within about a second).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr const char* kAuthStatusBlockName = "Global\\Torvane_Auth_Utf8_MapFile";
inline constexpr uint32_t kAuthStatusBlockBytes = 16384;
// The version word of a live block.
inline constexpr int64_t kAuthStatusVersion = 10100;

// Values of the control word; a positive value closes every session of that
// user id.
inline constexpr int64_t kAuthControlCloseAll = -1;
inline constexpr int64_t kAuthControlDumpSessions = -2;
inline constexpr int64_t kAuthControlRaiseLogBudget = -3;

struct AuthStatusBlock {
  int64_t running;              // 0: 1 while the service thread runs
  int64_t version;              // 8: kAuthStatusVersion
  int64_t start_time;           // 16: seconds since 1970
  int64_t max_users;            // 24: Auth_MaxOnlineUser
  int64_t port;                 // 32: Auth_ServicePort
  int64_t ip_version;           // 40: 6 or 4
  int64_t unused_48[15];        // 48..167
  int64_t online_users;         // 168: used slots, every 2 s
  int64_t min_share_size;       // 176: Auth_MinShareSize
  int64_t unused_184;           // 184
  int64_t guest_login;          // 192: Auth_AllowGuestLogin
  int64_t sql_workers;          // 200: Auth_SqlThreadNum
  int64_t unused_208;           // 208
  int64_t login_type;           // 216: Auth_SqlLoginType
  int64_t warning_speed;        // 224: Auth_WarningSpeed
  int64_t unused_232;           // 232
  int64_t receive_counter_240;  // 240: 0
  int64_t datagrams;            // 248: datagrams received, every 2 s
  int64_t receive_counter_256;  // 256: 0
  int64_t receive_counter_264;  // 264: 0
  int64_t service_counter_272;  // 272: 0
  int64_t service_counter_280;  // 280: 0
  int64_t service_counter_288;  // 288: 0
  int64_t unused_296[3];        // 296..319
  int64_t download_total;       // 320: bytes reported by all clients since start
  int64_t upload_total;         // 328
  int64_t unused_336[38];       // 336..639
  int64_t control;              // 640: the command word
  int64_t unused_648[1967];     // 648..16383
};

static_assert(std::endian::native == std::endian::little, "the block's words are little-endian");
static_assert(sizeof(AuthStatusBlock) == kAuthStatusBlockBytes);
static_assert(offsetof(AuthStatusBlock, running) == 0);
static_assert(offsetof(AuthStatusBlock, version) == 8);
static_assert(offsetof(AuthStatusBlock, start_time) == 16);
static_assert(offsetof(AuthStatusBlock, max_users) == 24);
static_assert(offsetof(AuthStatusBlock, port) == 32);
static_assert(offsetof(AuthStatusBlock, ip_version) == 40);
static_assert(offsetof(AuthStatusBlock, online_users) == 168);
static_assert(offsetof(AuthStatusBlock, min_share_size) == 176);
static_assert(offsetof(AuthStatusBlock, guest_login) == 192);
static_assert(offsetof(AuthStatusBlock, sql_workers) == 200);
static_assert(offsetof(AuthStatusBlock, login_type) == 216);
static_assert(offsetof(AuthStatusBlock, warning_speed) == 224);
static_assert(offsetof(AuthStatusBlock, receive_counter_240) == 240);
static_assert(offsetof(AuthStatusBlock, datagrams) == 248);
static_assert(offsetof(AuthStatusBlock, receive_counter_256) == 256);
static_assert(offsetof(AuthStatusBlock, receive_counter_264) == 264);
static_assert(offsetof(AuthStatusBlock, service_counter_272) == 272);
static_assert(offsetof(AuthStatusBlock, service_counter_280) == 280);
static_assert(offsetof(AuthStatusBlock, service_counter_288) == 288);
static_assert(offsetof(AuthStatusBlock, download_total) == 320);
static_assert(offsetof(AuthStatusBlock, upload_total) == 328);
static_assert(offsetof(AuthStatusBlock, control) == 640);

inline int64_t AuthStatusLoad(const int64_t& word) {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(word)).load(std::memory_order_relaxed);
}
inline void AuthStatusStore(int64_t& word, int64_t value) {
  std::atomic_ref<int64_t>(word).store(value, std::memory_order_relaxed);
}
// Reads the control word and sets it to 0 in one step, so that a command the
// tool writes at the same moment is never lost.
inline int64_t AuthStatusTakeControl(AuthStatusBlock& block) {
  return std::atomic_ref<int64_t>(block.control).exchange(0, std::memory_order_relaxed);
}
