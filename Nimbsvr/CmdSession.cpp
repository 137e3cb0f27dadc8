#include "Nimbsvr/CmdSession.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sys/socket.h>

#include "base/address_helpers.h"
#include "base/byte_order.h"

void InitSessionSlot(CmdSession& slot, int32_t index) {
  slot.in_use.store(0, std::memory_order_release);
  slot.flags = 0;
  slot.slot_index = static_cast<int16_t>(index);
  slot.line_length = 0;
  slot.state = 0;
  slot.user_class = kUserGuest;
  slot.share_value = slot.upload_value = slot.credit_value = 0;
  slot.work_slot = -1;
  slot.file_task = -1;
  slot.reserved_zero = 0;
  slot.reserved_minus_one = -1;
  slot.task_token = 0;
  slot.connect_time = slot.latest_line_time = 0;
  slot.serial_number = 0;
  slot.peer = Endpoint{};
  slot.local = Endpoint{};
  slot.received_in_pass = false;
  std::memset(slot.user_name, 0, sizeof slot.user_name);
  std::memset(slot.password, 0, sizeof slot.password);
}

bool CmdSessionTable::Allocate(int32_t count) {
  Free();
  if (count <= 0) return false;
  slots_.reset(new (std::nothrow) CmdSession[count]);
  // Plain new leaves the bytes alone, so the pages of idle sessions' line
  // buffers are never made resident.
  lines_.reset(new (std::nothrow) char[static_cast<size_t>(count) * kSessionLineBytes]);
  if (!slots_ || !lines_) {
    slots_.reset();
    lines_.reset();
    return false;
  }
  size_ = count;
  for (int32_t i = 0; i < count; ++i) {
    InitSessionSlot(slots_[i], i);
    slots_[i].line = lines_.get() + static_cast<size_t>(i) * kSessionLineBytes;
  }
  current_sessions = 0;
  return true;
}

void CmdSessionTable::Free() {
  for (int32_t i = 0; i < size_; ++i) {
    CmdSession& slot = slots_[i];
    if (slot.socket.valid()) ::shutdown(slot.socket.get(), SHUT_RDWR);
    slot.socket.Reset();
  }
  slots_.reset();
  lines_.reset();
  size_ = 0;
}

bool CmdSession::FromAddress(const Endpoint& other) const {
  if (IsIpv6() != other.IsV6()) return false;
  return IsIpv6() ? std::memcmp(peer.address, other.address, 16) == 0 : peer.Ipv4() == other.Ipv4();
}

std::string CmdSession::PeerLogText() const {
  // The IPv4 field has no room for an IPv6 address: its bytes printed there
  // would make up an IPv4 address that no peer has.
  const uint32_t v4 = IsIpv6() ? 0 : peer.Ipv4();
  char text[96];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u [%llX:%llX]", v4 >> 24, (v4 >> 16) & 0xFF, (v4 >> 8) & 0xFF, v4 & 0xFF,
                static_cast<unsigned long long>(LoadLe64(peer.address)),
                static_cast<unsigned long long>(LoadLe64(peer.address + 8)));
  return IsIpv6() ? std::string(text) + " " + FormatIpv6(peer.address) : std::string(text);
}

int32_t CmdSessionTable::ChooseSlotFor(const Endpoint& peer, const Endpoint& local, bool* evict) const {
  *evict = false;
  const bool own_machine = std::memcmp(peer.address, local.address, sizeof peer.address) == 0;
  int32_t free_slot = -1;
  int32_t oldest = -1;
  int32_t pending_from_peer = 0;
  for (int32_t i = 0; i < size_; ++i) {
    const CmdSession& slot = slots_[i];
    if (slot.in_use.load(std::memory_order_acquire) == 0) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (slot.LoggedIn()) continue;
    if (slot.FromAddress(peer)) ++pending_from_peer;
    if (oldest < 0 || slot.serial_number < slots_[oldest].serial_number) oldest = i;
  }
  if (!own_machine && pending_from_peer >= kMaxLoginPendingPerAddress) return -1;
  if (free_slot >= 0) return free_slot;
  *evict = oldest >= 0;
  return oldest;
}

int32_t CmdSessionTable::CountSessionsFromIpv4(uint32_t address) const {
  int32_t count = 0;
  for (int32_t i = 0; i < size_; ++i) {
    const CmdSession& slot = slots_[i];
    if (slot.in_use.load(std::memory_order_acquire) != 0 && !slot.IsIpv6() && slot.peer.Ipv4() == address) ++count;
  }
  return count;
}

int32_t CmdSessionTable::CountSessionsFromIpv6(const uint8_t* address16) const {
  int32_t count = 0;
  for (int32_t i = 0; i < size_; ++i) {
    const CmdSession& slot = slots_[i];
    if (slot.in_use.load(std::memory_order_acquire) != 0 && slot.IsIpv6() &&
        std::memcmp(slot.peer.address, address16, 16) == 0)
      ++count;
  }
  return count;
}

void CmdSessionTable::FillSlot(int32_t index, OwnedSocket socket, const Endpoint& peer, const Endpoint& local,
                               int64_t now) {
  CmdSession& slot = slots_[index];
  InitSessionSlot(slot, index);
  slot.socket = std::move(socket);
  slot.state = kSessionNew;
  slot.connect_time = now;
  slot.peer = peer;
  slot.local = local;
  if (peer.IsV6()) slot.flags |= kSessionIpv6;
  slot.serial_number = NextSerialNumber();
  slot.in_use.store(1, std::memory_order_release);
}

void CmdSessionTable::CloseSession(int32_t index) {
  CmdSession& slot = slots_[index];
  if (slot.socket.valid()) ::shutdown(slot.socket.get(), SHUT_RDWR);
  slot.socket.Reset();
  slot.state = kSessionClosing;
  slot.work_slot = -1;
  slot.serial_number = 0;
  slot.line_length = 0;
  slot.in_use.store(0, std::memory_order_release);
  current_sessions.fetch_sub(1, std::memory_order_acq_rel);
}

uint64_t CmdSessionTable::NextSerialNumber() {
  KX_LockGuard hold(serial_lock_);
  if (++serial_ == UINT64_MAX) serial_ = 1;
  return serial_;
}

void CmdSessionTable::ResetSerialNumbers() {
  KX_LockGuard hold(serial_lock_);
  serial_ = 0;
}
