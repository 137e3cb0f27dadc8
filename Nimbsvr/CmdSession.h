// One slot of the command port's session table, and the table. The command
// thread alone fills, serves and closes slots; other threads (the status
// texts, the node's figures) only read them, and the in-use word publishes
// a slot (release on set, acquire on read).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/KX_Lock.h"
#include "base/OwnedSocket.h"
#include "base/endpoint.h"

// Session flags.
inline constexpr uint8_t kSessionLoggedIn = 1;
inline constexpr uint8_t kSessionIpv6 = 4;
inline constexpr uint8_t kSessionPasswordGiven = 8;
inline constexpr uint8_t kSessionAdvertSent = 16;
inline constexpr uint8_t kSessionStreamSent = 32;
inline constexpr uint8_t kSessionFilePortSent = 64;
inline constexpr uint8_t kSessionLoginKeyOk = 128;

// Session states.
inline constexpr int32_t kSessionNew = 1;        // greeting not sent yet
inline constexpr int32_t kSessionWaitWork = 4;   // waiting for its work thread
inline constexpr int32_t kSessionReading = 7;    // reading command lines
inline constexpr int32_t kSessionClosing = 8;

// User classes.
inline constexpr int64_t kUserGuest = -1;
inline constexpr int64_t kUserAdministrator = -2;

inline constexpr size_t kSessionLineBytes = 3600;
// Sessions that have not logged in one address may hold, whatever the
// settings.
inline constexpr int32_t kMaxLoginPendingPerAddress = 8;
inline constexpr size_t kSessionTextBytes = 33;

struct CmdSession {
  std::atomic<uint32_t> in_use{0};
  uint8_t flags = 0;
  int16_t slot_index = 0;
  int16_t line_length = 0;
  int32_t state = 0;
  int64_t user_class = kUserGuest;
  int64_t share_value = 0;
  int64_t upload_value = 0;
  int64_t credit_value = 0;
  int32_t work_slot = -1;
  int32_t file_task = -1;
  int32_t reserved_zero = 0;
  int32_t reserved_minus_one = -1;
  int32_t task_token = 0;
  int64_t connect_time = 0;  // also the session token of the greeting
  int64_t latest_line_time = 0;
  uint64_t serial_number = 0;
  Endpoint peer;  // the IPv4 form keeps the host-order address in its first four bytes
  Endpoint local;  // the connection's own end, to know a client on the node's machine
  char user_name[kSessionTextBytes] = {};
  char password[kSessionTextBytes] = {};
  char* line = nullptr;  // kSessionLineBytes, in the table's line store
  OwnedSocket socket;
  bool received_in_pass = false;  // bytes arrived in the command thread's current pass

  bool IsIpv6() const { return (flags & kSessionIpv6) != 0; }
  // A login verb accepted the session, or it is the administrator's.
  bool LoggedIn() const { return (flags & kSessionLoggedIn) != 0 || user_class == kUserAdministrator; }
  // The peer's address equals the endpoint's (the port aside).
  bool FromAddress(const Endpoint& other) const;
  // The peer as the node's log lines give it: "a.b.c.d [HIGH:LOW]" (the
  // IPv4 address, 0.0.0.0 for an IPv6 peer, and the two 64-bit halves of the
  // address bytes), followed for an IPv6 peer by its readable form.
  std::string PeerLogText() const;
};

// Clears a slot for reuse: every field to its free value; the line store
// and the socket stay as they are.
void InitSessionSlot(CmdSession& slot, int32_t index);

class CmdSessionTable {
 public:
  CmdSessionTable() = default;
  CmdSessionTable(const CmdSessionTable&) = delete;
  CmdSessionTable& operator=(const CmdSessionTable&) = delete;
  ~CmdSessionTable() { Free(); }

  // Makes `count` free slots. False when memory ran out (the table is then
  // empty).
  bool Allocate(int32_t count);
  // Shuts down and closes every socket still in the table, and frees it.
  void Free();
  int32_t Size() const { return size_; }
  bool Allocated() const { return slots_ != nullptr; }
  CmdSession& Slot(int32_t index) { return slots_[index]; }
  const CmdSession& Slot(int32_t index) const { return slots_[index]; }

  // Slots in use of the family whose address equals the given one.
  int32_t CountSessionsFromIpv4(uint32_t address) const;
  int32_t CountSessionsFromIpv6(const uint8_t* address16) const;

  // The slot a new connection from `peer` gets (command thread): a free
  // one; else, when the table is full, the oldest session that has not
  // logged in, which the caller closes first (*evict set). -1 when the
  // address already holds kMaxLoginPendingPerAddress sessions that have not
  // logged in (a client on the node's own machine, whose address equals
  // the connection's `local` one, is held to no such share, as the IP guard
  // never blocks it), or every session has logged in.
  int32_t ChooseSlotFor(const Endpoint& peer, const Endpoint& local, bool* evict) const;

  // Fills free slot `index` for an accepted connection (state new, connect
  // time `now`, the next serial number) and sets in use last.
  void FillSlot(int32_t index, OwnedSocket socket, const Endpoint& peer, const Endpoint& local, int64_t now);
  // Closes a session: both directions shut down, the socket closed, the slot
  // freed (in use cleared last) and the session count lowered. Command thread.
  void CloseSession(int32_t index);

  // The next connection serial number (never 0 or all ones).
  uint64_t NextSerialNumber();
  void ResetSerialNumbers();

  // Slots in use: raised by the listen thread, lowered by the command thread.
  std::atomic<int32_t> current_sessions{0};

 private:
  std::unique_ptr<CmdSession[]> slots_;
  std::unique_ptr<char[]> lines_;  // left untouched until a session receives
  int32_t size_ = 0;
  KX_Lock serial_lock_;  // guards serial_; taken by the listen and command threads
  uint64_t serial_ = 0;
};
