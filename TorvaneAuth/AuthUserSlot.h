// One client session of the authentication server, and the table of them.
// A session is found by the slot number that its datagrams carry (made at
// the hello, see hello_cookie.h), not by its index in the table.
//
// Threads: the receive thread fills a slot at the hello, handles its
// requests, resends its reply and frees it; an SQL worker writes the verdict
// and the user's values of a database login; the service thread turns the
// verdict into the reply, closes timed-out sessions and books traffic.
// - used, closing, verdict and state are atomics, set without the lock and
//   read by any thread to decide whether to look further;
// - everything else is guarded by `lock`: the receive thread and the workers
//   take it blocking, the service thread only by TryLock, so that it never
//   waits for a slot. The receive thread also reads the address and port
//   without it, being their only writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TorvaneAuth/client_keys.h"
#include "base/KX_Lock.h"
#include "base/auth_packet.h"
#include "base/endpoint.h"

// States of a slot.
inline constexpr uint8_t kSlotNone = 0;
inline constexpr uint8_t kSlotHello = 1;
inline constexpr uint8_t kSlotLoginPending = 2;
inline constexpr uint8_t kSlotLoggedIn = 3;

// User ids of the built-in accounts.
inline constexpr int64_t kUserIdNone = -1;  // also the guest
inline constexpr int64_t kUserIdAdmin = -2;

// Verdicts of a database login (0: none yet).
inline constexpr uint8_t kVerdictAccepted = 1;
inline constexpr uint8_t kVerdictNoConnection = 100;
inline constexpr uint8_t kVerdictBadLoginType = 101;
inline constexpr uint8_t kVerdictBadLoginStatement = 103;
inline constexpr uint8_t kVerdictTokenChanged = 106;
inline constexpr uint8_t kVerdictStatementFailed = 110;
inline constexpr uint8_t kVerdictBadSaltStatement = 111;
inline constexpr uint8_t kVerdictNoSalt = 113;
inline constexpr uint8_t kVerdictNoRow = 155;
inline constexpr uint8_t kVerdictSlotClosing = 200;
inline constexpr uint8_t kVerdictWrongToken = 201;
// Verdicts from this value on refuse the login.
inline constexpr uint8_t kVerdictFirstRefusal = 100;

inline constexpr size_t kSlotTextBytes = 64;

struct AuthUserSlot {
  std::atomic<uint8_t> used{0};
  std::atomic<uint8_t> closing{0};
  std::atomic<uint8_t> verdict{0};
  std::atomic<uint8_t> state{kSlotNone};
  // The slot number of the session's datagrams; written by the receive
  // thread when it fills the slot, read by any.
  std::atomic<uint32_t> wire_slot{0};

  // Guarded by `lock`.
  uint16_t login_token = 0;
  uint16_t updt_reply_value = 0;
  int32_t group = 0;
  uint32_t sequence = 0;
  uint32_t client_value = 0;
  uint32_t session_key = 0;
  Endpoint peer;  // address and port of the client (family 4 or 6)
  bool pending = false;
  bool acknowledged = false;
  uint8_t send_count = 0;
  uint8_t pending_packet[kAuthMaxReplyDatagram] = {};
  uint16_t pending_length = 0;
  uint32_t last_send_tick = 0;
  uint64_t attribute = 0;
  int64_t login_time = 0;
  int64_t last_activity_time = 0;
  int64_t last_update_time = 0;
  int64_t credit = 0;
  int64_t user_id = kUserIdNone;
  int64_t download_amount = 0;
  int64_t upload_amount = 0;
  int64_t unbooked_download = 0;
  int64_t unbooked_upload = 0;
  int64_t file_value = 0;
  int64_t share = 0;
  std::string user_name;
  std::string password;
  // A live session of the same address and port that this one replaces
  // once it logs in (-1 none), and that session's slot number.
  int32_t replaces = -1;
  uint32_t replaces_wire = 0;

  // Guards the fields above.
  KX_Lock lock;
};

// Every flag, code, counter, time and value to 0, the user id to -1. The
// caller holds the slot's lock (or no other thread can see the slot yet).
void Aio_ResetSlot(AuthUserSlot& slot);

// "?_ipaddr?" of a client: IPv4 "a.b.c.d"; IPv6 the eight groups as
// "%02x" joined by ":".
std::string SlotAddressText(const Endpoint& peer);
// The same into `out`, whose buffer is reused.
void SlotAddressText(const Endpoint& peer, std::string* out);

// The receive thread is the only one that makes a slot used or unused; it
// does so through Occupy and Release, which keep two lookups beside the
// table so that a hello finds its slot without scanning every slot (with
// 100,000 slots the scans would be the server's bottleneck).
class AuthSlotTable {
 public:
  // Allocates `count` reset slots. False when the memory cannot be had.
  bool Allocate(int32_t count);
  void Free();

  int32_t Count() const { return count_; }
  bool Contains(uint32_t index) const { return index < static_cast<uint32_t>(count_); }
  AuthUserSlot& operator[](int32_t index) { return slots_[index]; }
  const AuthUserSlot& operator[](int32_t index) const { return slots_[index]; }

  // A used slot of that address and port that is not closing, -1 when
  // none. Receive thread only.
  int32_t Aio_FindSlot(const Endpoint& peer);
  // The used slot whose datagrams carry slot number `wire`, -1 when none.
  // Receive thread only.
  int32_t FindWire(uint32_t wire);
  // The same by a scan, for other threads.
  int32_t ScanForWire(uint32_t wire) const;
  // The first unused slot, -1 when none. Receive thread only.
  int32_t Aio_FindFreeSlot();
  int32_t UsedCount() const;

  // Slot `index` becomes the used slot of `peer` with slot number `wire`;
  // the caller holds the slot's lock. Receive thread only.
  void Occupy(int32_t index, const Endpoint& peer, uint32_t wire);
  // Slot `index` becomes unused; the caller holds the slot's lock.
  // Receive thread only.
  void Release(int32_t index);
  // Rebuilds both lookups from the slots' used flags and peers, for slots
  // set up by other means than Occupy (tests, fuzz targets); every used slot
  // counts as unproven and under no account.
  void Reindex();

  // What one holder has (receive thread only): the used slots of an
  // address (see AddressKeyOf), and of an account once CountAccount named
  // it.
  int32_t AddressCount(const Endpoint& peer) const;
  int32_t AccountCount(std::string_view account) const;
  // Slot `index` (used) is held by `account` from now on.
  void CountAccount(int32_t index, std::string_view account);
  // The sender of slot `index` acknowledged a reply: it reads what the
  // server sends, and its slot is no longer among the first to go.
  void Proven(int32_t index);
  // The used slot taken longest ago whose sender never acknowledged a
  // reply and that `may_go` admits, -1 when none is among the oldest
  // kMostLooks. Receive thread only.
  static constexpr int kMostLooks = 64;
  template <typename Admit>
  int32_t OldestUnproven(Admit may_go) const {
    int looked = 0;
    for (const auto& [order, index] : unproven_) {
      if (may_go(index)) return index;
      if (++looked >= kMostLooks) break;
    }
    return -1;
  }

 private:
  // Family, port and address as one lookup key, without a heap text.
  struct PeerKey {
    uint8_t bytes[19] = {};
    bool operator==(const PeerKey& other) const = default;
  };
  static PeerKey KeyOf(const Endpoint& peer);
  // Takes slot `index` out of both lookups.
  void Forget(int32_t index);

  std::unique_ptr<AuthUserSlot[]> slots_;
  int32_t count_ = 0;
  // Receive thread only: the used slots of each address and port (a new
  // login may run beside a live session), of each slot number, and the
  // unused slots, lowest first. Their entries come from one pool, so that
  // taking and freeing slots reuses memory instead of allocating.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::unordered_multimap<PeerKey, int32_t, KeyBytesHash> by_peer_{&pool_};
  std::pmr::unordered_map<uint32_t, int32_t> by_wire_{&pool_};
  std::pmr::set<int32_t> unused_{&pool_};
  // Receive thread only: used slots of each address key and account key;
  // each slot's account key ("" none) and place among the unproven (0:
  // not among them); the unproven by when they were taken.
  std::pmr::unordered_map<AddressKey, int32_t, KeyBytesHash> per_address_{&pool_};
  std::unordered_map<std::string, int32_t> per_account_;
  std::vector<std::string> account_of_;
  std::vector<uint64_t> unproven_at_;
  std::pmr::set<std::pair<uint64_t, int32_t>> unproven_{&pool_};
  uint64_t next_order_ = 1;
};
