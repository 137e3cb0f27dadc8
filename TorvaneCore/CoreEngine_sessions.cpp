// What the host does with the core's sessions: name and lock them, read
// their addresses and ids, reach its own per-session blocks, queue the one
// reliable packet, abort them, and send data and message packets on them.
//
// Reads that need no lock use the slots' atomic fields, with the session id
// as the guard; everything that changes a slot or needs its plain fields
// takes the slot's lock, and nothing is sent while it is held.
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"

namespace {

constexpr uint16_t kMaxDataLength = 1399;
constexpr uint16_t kMaxMessageLength = static_cast<uint16_t>(kCoreMaxMessageBody);  // 1392
constexpr int32_t kBroadcastWaitMs = 2;
constexpr int32_t kNotFound = -1;

template <typename Slot>
bool InUse(const Slot& slot) {
  return slot.used.load(std::memory_order_acquire) != 0;
}

template <typename Slot>
bool IdsMatch(const Slot& slot, int32_t session_id, uint16_t check_word) {
  return slot.session_id.load() == session_id && slot.check_word.load(std::memory_order_relaxed) == check_word;
}

template <typename Slot>
bool LoggedIn(const Slot& slot) {
  return InUse(slot) && slot.state.load(std::memory_order_relaxed) == kSlotLoggedIn;
}

// Session id 0 with check word 0 names whatever session the slot holds.
bool AnySession(int32_t session_id, uint16_t check_word) { return session_id == 0 && check_word == 0; }

template <typename T>
void Put(T* out, T value) {
  if (out) *out = value;
}

}  // namespace

template <typename Result, typename Fn>
Result CoreEngine::OnSlot(int32_t index, uint8_t is_port, Result missing, Fn fn) {
  if (!IsRunning() || !pasv_ || !port_) return missing;
  if (is_port != 0) {
    if (index < 0 || index >= config_.MaxPortChannel) return missing;
    return fn(port_[index]);
  }
  if (index < 0 || index >= config_.PasvSlotCount()) return missing;
  return fn(pasv_[index]);
}

bool CoreEngine::TryLockChannelData(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) {
  return OnSlot(index, is_port, false, [&](auto& slot) {
    if (!InUse(slot)) return false;
    slot.lock.Lock();
    if (InUse(slot) && IdsMatch(slot, session_id, check_word)) return true;
    slot.lock.Unlock();
    return false;
  });
}

void CoreEngine::TryUnlockChannelData(int32_t index, uint8_t is_port) {
  OnSlot(index, is_port, 0, [](auto& slot) {
    slot.lock.Unlock();
    return 0;
  });
}

bool CoreEngine::IsSessionStillActive(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) {
  return OnSlot(index, is_port, false, [&](auto& slot) {
    return IdsMatch(slot, session_id, check_word) && LoggedIn(slot) && AppLoginOk(slot.app_basic);
  });
}

bool CoreEngine::TryGetChannelPara(int32_t index, uint8_t is_port, int32_t* remote_index, int32_t* session_id,
                                    uint16_t* check_word, uint8_t* in_use) {
  return OnSlot(index, is_port, false, [&](auto& slot) {
    if (!InUse(slot)) {
      Put<uint8_t>(in_use, 0);
      return true;
    }
    Put<uint8_t>(in_use, 1);
    Put(remote_index, slot.remote_index.load(std::memory_order_relaxed));
    Put(session_id, slot.session_id.load());
    Put(check_word, slot.check_word.load(std::memory_order_relaxed));
    return true;
  });
}

bool CoreEngine::TryGetChannelIpPort(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                      uint8_t* address16, uint16_t* port, uint8_t* ipv6) {
  return OnSlot(index, is_port, false, [&](auto& slot) {
    slot.address.Load(address16);
    *port = slot.remote_port.load(std::memory_order_relaxed);
    *ipv6 = slot.ipv6.load(std::memory_order_relaxed);
    return InUse(slot) && IdsMatch(slot, session_id, check_word) && AppLoginOk(slot.app_basic);
  });
}

bool CoreEngine::TryGetChannelUserid(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                      uint64_t* user_id) {
  if (is_port == 0) return false;
  return OnSlot(index, is_port, false, [&](auto& slot) {
    if constexpr (std::is_same_v<std::decay_t<decltype(slot)>, CorePortChannel>) {
      *user_id = AppUserId(slot.app_advance);
      return InUse(slot) && IdsMatch(slot, session_id, check_word) && AppLoginOk(slot.app_basic);
    }
    return false;
  });
}

bool CoreEngine::TryGetChannelStartLoginTime(int32_t index, uint8_t is_port, int32_t session_id,
                                              uint16_t check_word, int64_t* time) {
  return OnSlot(index, is_port, false, [&](auto& slot) {
    if (!AnySession(session_id, check_word) && !(InUse(slot) && IdsMatch(slot, session_id, check_word)))
      return false;
    Put(time, LoginStartTime(slot).load(std::memory_order_relaxed));
    return true;
  });
}

AppNodeBasicStruct* CoreEngine::TryGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) {
  return OnSlot(index, is_port, static_cast<AppNodeBasicStruct*>(nullptr), [&](auto& slot) -> AppNodeBasicStruct* {
    Put(session_id, slot.session_id.load());
    return LoggedIn(slot) && AppLoginOk(slot.app_basic) ? &slot.app_basic : nullptr;
  });
}

AppNodeBasicStruct* CoreEngine::TryDirectGetAppNodeBasicStruct(int32_t index, uint8_t is_port,
                                                                int32_t* session_id) {
  return OnSlot(index, is_port, static_cast<AppNodeBasicStruct*>(nullptr), [&](auto& slot) -> AppNodeBasicStruct* {
    Put(session_id, slot.session_id.load());
    return LoggedIn(slot) ? &slot.app_basic : nullptr;
  });
}

AppNodeAdvanceStruct* CoreEngine::TryGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                              uint16_t* check_word) {
  return OnSlot(port_index, 1, static_cast<AppNodeAdvanceStruct*>(nullptr), [&](auto& slot) -> AppNodeAdvanceStruct* {
    if constexpr (std::is_same_v<std::decay_t<decltype(slot)>, CorePortChannel>) {
      Put(session_id, slot.session_id.load());
      Put(check_word, slot.check_word.load(std::memory_order_relaxed));
      return LoggedIn(slot) && AppLoginOk(slot.app_basic) ? &slot.app_advance : nullptr;
    }
    return nullptr;
  });
}

AppNodeAdvanceStruct* CoreEngine::TryDirectGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                                    uint16_t* check_word) {
  return OnSlot(port_index, 1, static_cast<AppNodeAdvanceStruct*>(nullptr), [&](auto& slot) -> AppNodeAdvanceStruct* {
    if constexpr (std::is_same_v<std::decay_t<decltype(slot)>, CorePortChannel>) {
      Put(session_id, slot.session_id.load());
      Put(check_word, slot.check_word.load(std::memory_order_relaxed));
      return LoggedIn(slot) ? &slot.app_advance : nullptr;
    }
    return nullptr;
  });
}

int32_t CoreEngine::TryGetPortChannelLoginState(int32_t port_index, int32_t* session_id, uint16_t* check_word) {
  return OnSlot(port_index, 1, kNotFound, [&](auto& slot) -> int32_t {
    KX_LockGuard guard(slot.lock);
    if (!LoggedIn(slot) || slot.abort.load(std::memory_order_relaxed) != 0) return kNotFound;
    if (AppLoginOk(slot.app_basic) || AppLoginSent(slot.app_basic)) return 1;
    Put(session_id, slot.session_id.load());
    Put(check_word, slot.check_word.load(std::memory_order_relaxed));
    return 0;
  });
}

bool CoreEngine::TrySetChannelLoginStatusOK(int32_t index, uint8_t is_port, int32_t session_id,
                                             uint16_t check_word) {
  return OnSlot(index, is_port, false, [&](auto& slot) {
    if (!InUse(slot)) return false;
    KX_LockGuard guard(slot.lock);
    if (slot.abort.load(std::memory_order_relaxed) != 0 || !InUse(slot) || !IdsMatch(slot, session_id, check_word) ||
        AppLoginOk(slot.app_basic) || !AppLoginSent(slot.app_basic))
      return false;
    SetAppLoginOk(slot.app_basic, true);
    return true;
  });
}

bool CoreEngine::QueueReliable(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                const uint8_t* data, int32_t length, bool login_message) {
  const uint16_t size = static_cast<uint16_t>(length);
  if (size == 0 || size > kMaxReliableLength || data == nullptr) return false;
  return OnSlot(index, is_port, false, [&](auto& slot) {
    if (!InUse(slot)) return false;
    KX_LockGuard guard(slot.lock);
    if (!InUse(slot) || slot.abort.load(std::memory_order_relaxed) != 0 || !IdsMatch(slot, session_id, check_word) ||
        slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn ||
        slot.reliable_state.load(std::memory_order_relaxed) != kReliableIdle)
      return false;
    const bool login_ok = AppLoginOk(slot.app_basic);
    if (login_message ? (login_ok || AppLoginSent(slot.app_basic)) : !login_ok) return false;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
    if (!copy) return false;
    std::memcpy(copy.get(), data, size);
    slot.reliable_copy = std::move(copy);
    slot.reliable_length = size;
    slot.copy_owned = 1;
    slot.packet_queued = 1;
    ReliableResult(slot) = kResultWaiting;
    ReliableSendCount(slot) = 0;
    SendTimeoutBase(slot) = env_.Seconds();
    if (login_message) SetAppLoginSent(slot.app_basic, true);
    slot.reliable_state.store(kReliableQueued, std::memory_order_relaxed);
    return true;
  });
}

bool CoreEngine::TrySendDataWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                     const uint8_t* data, int32_t length) {
  return QueueReliable(index, is_port, session_id, check_word, data, length, false);
}

bool CoreEngine::TrySendLoginMsgWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                         const uint8_t* data, int32_t length) {
  return QueueReliable(index, is_port, session_id, check_word, data, length, true);
}

bool CoreEngine::TryAbortSession(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) {
  return OnSlot(index, is_port, false, [&](auto& slot) {
    {
      KX_LockGuard guard(slot.lock);
      if (InUse(slot) && (AnySession(session_id, check_word) || IdsMatch(slot, session_id, check_word)))
        slot.abort.store(1, std::memory_order_relaxed);
    }
    env_.Post(CoreThreadRole::kCommand, CoreSingleMsg, is_port != 0 ? 1 : 0, index);
    return true;
  });
}

int32_t CoreEngine::GetActiveNodeNum() {
  if (!IsRunning() || !port_) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i)
    if (LoggedIn(port_[i]) && AppLoginOk(port_[i].app_basic)) ++count;
  return count;
}

int32_t CoreEngine::GetTotalActivePasvSession() {
  if (!IsRunning() || !pasv_) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < config_.PasvSlotCount(); ++i)
    if (LoggedIn(pasv_[i])) ++count;
  return count;
}

int32_t CoreEngine::GetTotalActiveProtSession() {
  if (!IsRunning() || !port_) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i)
    if (LoggedIn(port_[i])) ++count;
  return count;
}

// ---- data and message packets ----

bool CoreEngine::SendSessionPacket(uint8_t command, const uint8_t* data, uint16_t length, uint8_t is_port,
                                    int32_t index, const int32_t* remote_index, uint16_t check_word,
                                    int32_t session_id, int32_t wait_ms) {
  const uint16_t limit = command == kCoreCmdMessage ? kMaxMessageLength : kMaxDataLength;
  if (length == 0 || length > limit || data == nullptr) return false;
  return OnSlot(index, is_port, false, [&](auto& slot) {
    if (!LoggedIn(slot)) return false;
    CoreOutgoing out;
    {
      KX_LockGuard guard(slot.lock);
      const int32_t remote = slot.remote_index.load(std::memory_order_relaxed);
      if (!LoggedIn(slot) || !AppLoginOk(slot.app_basic) || !IdsMatch(slot, session_id, check_word) ||
          (remote_index != nullptr && *remote_index != remote))
        return false;
      const CoreHeader header = MakeSessionHeader(SendDirection(slot), CoreHeaderVersionForIndex(index), command,
                                                  check_word, index, remote, 0, 0, 0);
      std::span<const uint8_t> payload(data, length);
      uint8_t framed[kCoreMaxSessionPayload];
      if (command == kCoreCmdMessage) {
        // Check bytes keyed with the receiver's key, body scrambled with ours.
        const int framed_length = BuildMessagePayload(payload, 0, OtherKey(slot), OwnKey(slot),
                                                      static_cast<uint16_t>(env_.Tick()), framed);
        if (framed_length <= 0) return false;
        payload = std::span<const uint8_t>(framed, static_cast<size_t>(framed_length));
      }
      if (!BuildSlotDatagram(out, header, payload, true, OtherKey(slot),
                             slot.ipv6.load(std::memory_order_relaxed) != 0, slot.address,
                             slot.remote_port.load(std::memory_order_relaxed), env_.Tick()))
        return false;
    }
    const uint32_t wait = wait_ms > 0 ? static_cast<uint32_t>(wait_ms) : 0;
    return env_.SendTo(out.to, out.Bytes(), wait) == out.length;
  });
}

bool CoreEngine::SendDataByDetail2(const uint8_t* data, uint16_t length, uint8_t is_port, int32_t index,
                                    uint16_t check_word, int32_t session_id, int32_t wait_ms) {
  return SendSessionPacket(kCoreCmdData, data, length, is_port, index, nullptr, check_word, session_id, wait_ms);
}

bool CoreEngine::SendDataByDetail(const uint8_t* data, uint16_t length, uint8_t is_port, int32_t index,
                                   int32_t remote_index, uint16_t check_word, int32_t session_id, int32_t wait_ms) {
  return SendSessionPacket(kCoreCmdData, data, length, is_port, index, &remote_index, check_word, session_id,
                           wait_ms);
}

bool CoreEngine::SendMsgByDetail(const uint8_t* data, uint16_t length, uint8_t is_port, int32_t index,
                                  int32_t remote_index, uint16_t check_word, int32_t session_id, int32_t wait_ms) {
  return SendSessionPacket(kCoreCmdMessage, data, length, is_port, index, &remote_index, check_word, session_id,
                           wait_ms);
}

bool CoreEngine::SendDataBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                                       int32_t wait_ms) {
  int32_t remote_index = 0, session_id = 0;
  uint16_t check_word = 0;
  uint8_t in_use = 0;
  if (!TryGetChannelPara(index, is_port, &remote_index, &session_id, &check_word, &in_use)) return false;
  return SendDataByDetail(data, length, is_port, index, remote_index, check_word, session_id, wait_ms);
}

bool CoreEngine::SendMsgBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                                      int32_t wait_ms) {
  int32_t remote_index = 0, session_id = 0;
  uint16_t check_word = 0;
  uint8_t in_use = 0;
  if (!TryGetChannelPara(index, is_port, &remote_index, &session_id, &check_word, &in_use)) return false;
  return SendMsgByDetail(data, length, is_port, index, remote_index, check_word, session_id, wait_ms);
}

int32_t CoreEngine::BroadCastMessages(const char* text, uint8_t is_port) {
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  if (length == 0 || length > kMaxReliableLength) return 0;
  if (!IsRunning() || !pasv_ || !port_) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  // The extra pasv slots are left out.
  const int32_t slots = is_port != 0 ? config_.MaxPortChannel : config_.MaxPasvChannel;
  int32_t sent = 0;
  for (int32_t i = 0; i < slots; ++i) {
    const bool ready = is_port != 0 ? InUse(port_[i]) && AppLoginOk(port_[i].app_basic)
                                    : InUse(pasv_[i]) && AppLoginOk(pasv_[i].app_basic);
    if (ready && SendMsgBySessionNum(bytes, static_cast<uint16_t>(length), i, is_port, kBroadcastWaitMs)) ++sent;
  }
  return sent;
}
