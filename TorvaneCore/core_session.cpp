#include "TorvaneCore/core_session.h"

#include "base/byte_order.h"
#include "TorvaneCore/core_keys.h"
#include "base/wire_constants.h"

namespace {

constexpr uint32_t kResendFirstMs = 1100;
constexpr uint32_t kResendSecondMs = 2000;
constexpr uint32_t kResendThirdMs = 3200;
constexpr uint32_t kResendLaterMs = 4000;
constexpr int32_t kIndicesPerVersionStep = 30;
constexpr int32_t kVersionSteps = 10;
constexpr uint8_t kVersionModulus = 21;

// Marks a pasv slot taken for a new session; the caller holds its lock and
// has checked that it is free.
void TakePasvSlot(CorePasvChannel& slot, uint16_t port, bool ipv6, int64_t now) {
  slot.session_id.fetch_add(1);
  slot.remote_port.store(port, std::memory_order_relaxed);
  slot.ipv6.store(ipv6 ? 1 : 0, std::memory_order_relaxed);
  slot.reserved_taken = 0;
  slot.reliable_result = kResultWaiting;
  slot.abort.store(0, std::memory_order_relaxed);
  slot.state.store(kPasvAccepted, std::memory_order_relaxed);
  slot.reliable_state.store(kReliableIdle, std::memory_order_relaxed);
  // Until the connect handler fills the slot, its connect time-out counts
  // from now, not from the slot's last session.
  slot.accept_time.store(now, std::memory_order_relaxed);
  slot.last_activity = now;
  slot.used.store(1, std::memory_order_release);
}

template <typename StoreAddress>
int32_t AllocPasv(bool ipv6, uint16_t port, CorePasvChannel* pasv, int32_t count, int32_t* session_id, int64_t now,
                  StoreAddress store_address) {
  if (pasv == nullptr) return 0;
  for (int32_t i = 0; i < count; ++i) {
    CorePasvChannel& slot = pasv[i];
    if (slot.used.load(std::memory_order_acquire) != 0) continue;
    if (!slot.lock.TryLock()) continue;
    if (slot.used.load(std::memory_order_acquire) != 0) {
      slot.lock.Unlock();
      continue;
    }
    store_address(slot.address);
    TakePasvSlot(slot, port, ipv6, now);
    if (session_id) *session_id = slot.session_id.load();
    slot.lock.Unlock();
    return i + 1;
  }
  return 0;
}

template <typename SameAddress>
int32_t FindPasv(bool ipv6, uint16_t port, CorePasvChannel* pasv, int32_t count, int32_t* session_id,
                 SameAddress same_address) {
  if (pasv == nullptr) return 0;
  const uint8_t family = ipv6 ? 1 : 0;
  for (int32_t i = 0; i < count; ++i) {
    CorePasvChannel& slot = pasv[i];
    if (slot.used.load(std::memory_order_acquire) == 0 || slot.ipv6.load(std::memory_order_relaxed) != family)
      continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used.load(std::memory_order_relaxed) != 0 && slot.ipv6.load(std::memory_order_relaxed) == family &&
        slot.remote_port.load(std::memory_order_relaxed) == port && same_address(slot.address)) {
      if (session_id) *session_id = slot.session_id.load();
      return i + 1;
    }
  }
  return 0;
}

}  // namespace

uint16_t MakeLoginAnswer(uint16_t key, uint16_t other_word, uint16_t own_word) {
  uint8_t message[6];
  StoreLe16(message, key);
  StoreLe16(message + 2, other_word);
  StoreLe16(message + 4, own_word);
  return static_cast<uint16_t>(SipHash24(wire::kCoreLoginAnswerKey64, wire::kCoreLoginAnswerKey64b, message));
}

uint32_t CoreResendIntervalMs(uint32_t count) {
  if (count <= 1) return kResendFirstMs;
  if (count == 2) return kResendSecondMs;
  if (count == 3) return kResendThirdMs;
  return kResendLaterMs;
}

int64_t SecondsSince(int64_t& stored, int64_t now) {
  if (stored > now) stored = now;
  return now - stored;
}

int64_t SecondsSince(std::atomic<int64_t>& stored, int64_t now) {
  int64_t value = stored.load(std::memory_order_relaxed);
  if (value > now) {
    stored.store(now, std::memory_order_relaxed);
    value = now;
  }
  return now - value;
}

uint8_t CoreHeaderVersionForIndex(int32_t own_index) {
  const uint32_t step = (static_cast<uint32_t>(own_index) / kIndicesPerVersionStep) % kVersionSteps;
  return static_cast<uint8_t>(kVersionModulus * step + 1);
}

int32_t ClampPeerNoopTimeout(uint16_t word) {
  return word < kPeerNoopMin || word > kPeerNoopMax ? kPeerNoopDefault : word;
}

int32_t AllocPasvChannelIpv4(uint32_t address, uint16_t port, CorePasvChannel* pasv, int32_t count,
                             int32_t* session_id, int64_t now) {
  return AllocPasv(false, port, pasv, count, session_id, now,
                   [address](CoreSlotAddress& slot) { slot.StoreIpv4(address); });
}

int32_t AllocPasvChannelIpv6(const uint8_t* address16, uint16_t port, CorePasvChannel* pasv, int32_t count,
                             int32_t* session_id, int64_t now) {
  return AllocPasv(true, port, pasv, count, session_id, now,
                   [address16](CoreSlotAddress& slot) { slot.Store(address16); });
}

int32_t FindPasvChannelIpv4(uint32_t address, uint16_t port, CorePasvChannel* pasv, int32_t count,
                            int32_t* session_id) {
  return FindPasv(false, port, pasv, count, session_id,
                  [address](const CoreSlotAddress& slot) { return slot.EqualsIpv4(address); });
}

int32_t FindPasvChannelIpv6(const uint8_t* address16, uint16_t port, CorePasvChannel* pasv, int32_t count,
                            int32_t* session_id) {
  return FindPasv(true, port, pasv, count, session_id,
                  [address16](const CoreSlotAddress& slot) { return slot.EqualsIpv6(address16); });
}

CoreHeader MakeSessionHeader(uint8_t direction, uint8_t version, uint8_t command, uint16_t check_word,
                             int32_t sender_index, int32_t receiver_index, uint16_t word_a, uint16_t word_b,
                             uint16_t word_c) {
  CoreHeader h;
  h.direction = direction;
  h.version = version;
  h.command = command;
  h.check_word = check_word;
  h.sender_index = sender_index;
  h.receiver_index = receiver_index;
  h.word_a = word_a;
  h.word_b = word_b;
  h.word_c = word_c;
  return h;
}

bool BuildSlotDatagram(CoreOutgoing& out, const CoreHeader& header, std::span<const uint8_t> payload, bool checked,
                       uint16_t receiver_key, bool ipv6, const CoreSlotAddress& address, uint16_t port,
                       uint32_t tick) {
  const int length = BuildSessionDatagramWithTick(header, payload, checked, receiver_key, out.bytes, tick);
  out.length = length > 0 ? length : 0;
  if (out.length == 0) return false;
  uint8_t address16[16];
  address.Load(address16);
  out.to = Endpoint::Of(ipv6, address16, port);
  return true;
}

bool FillPortChannel(CorePortChannel& slot, int32_t peer_index, bool ipv6, const uint8_t* address16, uint16_t port,
                     uint8_t retention, int64_t now) {
  if (slot.used.load(std::memory_order_acquire) != 0) return false;
  if (!slot.lock.TryLock()) return false;
  if (slot.used.load(std::memory_order_acquire) != 0) {
    slot.lock.Unlock();
    return false;
  }
  slot.peer_index.store(peer_index, std::memory_order_relaxed);
  slot.abort.store(0, std::memory_order_relaxed);
  SetAppLoginOk(slot.app_basic, false);
  SetAppLoginSent(slot.app_basic, false);
  slot.session_id.fetch_add(1);
  slot.remote_port.store(port, std::memory_order_relaxed);
  slot.address.Store(address16);
  slot.ipv6.store(ipv6 ? 1 : 0, std::memory_order_relaxed);
  slot.retention_copy = retention;
  slot.state.store(kPortConnecting, std::memory_order_relaxed);
  slot.reliable_state.store(kReliableIdle, std::memory_order_relaxed);
  slot.fill_time.store(now, std::memory_order_relaxed);
  slot.step_time = now;
  slot.last_keep_alive_answer = now;
  slot.send_count = 0;
  slot.used.store(1, std::memory_order_release);
  slot.lock.Unlock();
  return true;
}
