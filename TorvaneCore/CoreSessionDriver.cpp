#include "TorvaneCore/CoreSessionDriver.h"

#include <span>
#include <type_traits>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"

namespace {

constexpr uint32_t kScanGapMs = 800;
constexpr int64_t kTimeScanGapSeconds = 5;
// From this many seconds before the peer's keep-alive period ends, every
// time scan sends a keep-alive.
constexpr int32_t kKeepAliveLeadSeconds = 37;
// Packets of the command thread carry header version byte 1.
constexpr uint8_t kCommandVersion = 1;
constexpr uint16_t kKeepAliveWordSpan = 5632;
constexpr uint32_t kFirstSequenceSpan = 35000;
constexpr uint32_t kCheckWordFallbackSpan = 65500;

}  // namespace

// What one handling of a slot leaves to do once its lock is left.
struct SlotActions {
  CoreOutgoing packets[3];
  int packet_count = 0;
  bool post_self = false;
  bool tell_host = false;  // an outgoing session finished its core login
  // Private mode: the peer-table entry whose node answered and then kept
  // this connect out, or let it in.
  int32_t refused_peer = -1;
  int32_t joined_peer = -1;

  CoreOutgoing& NextPacket() { return packets[packet_count++]; }
};

namespace {
uint32_t NonzeroTick(uint32_t tick) { return tick != 0 ? tick : 1; }
}  // namespace

CoreSessionDriver::CoreSessionDriver(CoreEngine& engine) : engine_(engine), config_(engine.Config()) {}

void CoreSessionDriver::Take(uint32_t message, WPARAM wparam, LPARAM lparam, uint32_t loop_word) {
  CoreEnv& env = engine_.Env();
  now_ = env.Seconds();
  tick_ = env.Tick();
  loop_word_ = loop_word;
  if (message == CoreSingleMsg) {
    const int64_t index = lparam;
    if (wparam == 1 && index >= 0 && index < config_.MaxPortChannel)
      HandlePort(static_cast<int32_t>(index), false);
    else if (wparam == 0 && index >= 0 && index < config_.PasvSlotCount())
      HandlePasv(static_cast<int32_t>(index), false);
  } else if (message == CoreAllChangeMsg) {
    if (!Scan()) StepProbes();
  }
}

// Between scans, the slots whose probe runs: their keep-alives keep their
// spacing at the clock's ticks.
void CoreSessionDriver::StepProbes() {
  if (engine_.RunState().probes_running.load(std::memory_order_relaxed) <= 0) return;
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i)
    if (engine_.PortChannels()[i].probe.Running()) HandlePort(i, false);
  for (int32_t i = 0; i < config_.PasvSlotCount(); ++i)
    if (engine_.PasvChannels()[i].probe.Running()) HandlePasv(i, false);
}

bool CoreSessionDriver::Scan() {
  // A tick that went backwards counts as time passed.
  if (scanned_ && tick_ >= last_scan_tick_ && tick_ - last_scan_tick_ < kScanGapMs) return false;
  scanned_ = true;
  last_scan_tick_ = tick_;
  bool time_scan = false;
  if (now_ < last_time_scan_) {
    last_time_scan_ = now_;
  } else if (now_ - last_time_scan_ >= kTimeScanGapSeconds) {
    time_scan = true;
    last_time_scan_ = now_;
  }
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i) HandlePort(i, time_scan);
  for (int32_t i = 0; i < config_.PasvSlotCount(); ++i) HandlePasv(i, time_scan);
  return true;
}

// ---- port slots ----

void CoreSessionDriver::HandlePort(int32_t index, bool time_scan) {
  CorePortChannel& slot = engine_.PortChannels()[index];
  if (slot.used.load(std::memory_order_acquire) == 0) return;
  SlotActions actions;
  {
    KX_LockGuard guard(slot.lock);
    if (slot.used.load(std::memory_order_relaxed) == 0) return;
    StepPort(slot, index, time_scan, actions);
  }
  Carry(actions, true, index);
}

void CoreSessionDriver::StepPort(CorePortChannel& slot, int32_t index, bool time_scan, SlotActions& actions) {
  if (slot.abort.load(std::memory_order_relaxed) != 0) return ReleasePort(slot, index, actions);
  switch (slot.state.load(std::memory_order_relaxed)) {
    case kSlotLoggedIn:
      return LoggedInPort(slot, index, time_scan, actions);
    case kPortLoggingIn:
      return LoggingIn(slot, index, actions);
    case kPortConnecting:
      return Connecting(slot, index, actions);
    default:
      slot.abort.store(1, std::memory_order_relaxed);
  }
}

void CoreSessionDriver::LoggedInPort(CorePortChannel& slot, int32_t index, bool time_scan, SlotActions& actions) {
  if (!AppLoginOk(slot.app_basic) && SecondsSince(slot.fill_time, now_) > config_.LoginTimeout) {
    slot.abort.store(1, std::memory_order_relaxed);
    return;
  }
  RunProbe(slot, index, actions);
  if (slot.abort.load(std::memory_order_relaxed) != 0) return;
  if (slot.reliable_state.load(std::memory_order_relaxed) == kReliableQueued) RunReliable(slot, index, actions);
  if (!time_scan) return;
  const int64_t quiet = SecondsSince(slot.last_keep_alive_answer, now_);
  if (quiet > config_.NoopTimeOut) {
    slot.abort.store(1, std::memory_order_relaxed);
    actions.post_self = true;
  } else if (quiet >= slot.peer_noop_timeout - kKeepAliveLeadSeconds) {
    const uint16_t word = static_cast<uint16_t>(MakeRandomWord2(0) % kKeepAliveWordSpan + 1);
    AddCommand(actions, slot, index, kCoreCmdKeepAlive, 0, 0, word);
  }
}

void CoreSessionDriver::LoggingIn(CorePortChannel& slot, int32_t index, SlotActions& actions) {
  if (slot.send_count == 0) {
    slot.step_time = now_;
    slot.step_result = kResultWaiting;
    return SendStep(slot, index, actions, &CoreSessionDriver::AddLogin);
  }
  if (slot.step_result < 0) {
    slot.abort.store(1, std::memory_order_relaxed);
    slot.remote_port.store(0, std::memory_order_relaxed);
    actions.post_self = true;
  } else if (slot.step_result > 0) {
    slot.reliable_state.store(kReliableIdle, std::memory_order_relaxed);
    slot.send_count = 0;
    slot.state.store(kSlotLoggedIn, std::memory_order_relaxed);
    slot.step_result = kResultWaiting;
    actions.tell_host = true;
    actions.joined_peer = slot.peer_index.load(std::memory_order_relaxed);
  } else if (!StepTimedOut(slot, actions)) {
    ResendStep(slot, index, actions, &CoreSessionDriver::AddLogin);
  }
}

void CoreSessionDriver::Connecting(CorePortChannel& slot, int32_t index, SlotActions& actions) {
  if (slot.send_count == 0) {
    PrepareConnect(slot, index);
    return SendStep(slot, index, actions, &CoreSessionDriver::AddConnect);
  }
  if (slot.step_result < 0) {
    slot.abort.store(1, std::memory_order_relaxed);
    actions.post_self = true;
  } else if (slot.step_result > 0) {
    slot.send_count = 0;
    slot.step_time = now_;
    slot.send_tick = tick_;
    slot.state.store(kPortLoggingIn, std::memory_order_relaxed);
    actions.post_self = true;  // the login goes out at once
  } else if (!StepTimedOut(slot, actions)) {
    ResendStep(slot, index, actions, &CoreSessionDriver::AddConnect);
  }
}

void CoreSessionDriver::PrepareConnect(CorePortChannel& slot, int32_t index) {
  const uint16_t loop_word = static_cast<uint16_t>(loop_word_);
  slot.step_time = now_;
  uint16_t check_word = static_cast<uint16_t>(MakeRandomWord(loop_word) ^ (5 * index + 3));
  if (check_word == 0) check_word = static_cast<uint16_t>((static_cast<uint32_t>(index) + tick_) % kCheckWordFallbackSpan);
  if (check_word == 0) check_word = 1;  // a session's check word is never 0
  slot.check_word.store(check_word, std::memory_order_relaxed);
  slot.return_words_taken = 0;
  slot.own_sequence = static_cast<uint16_t>(tick_ % kFirstSequenceSpan + 1);
  slot.initiator_key = static_cast<uint16_t>(MakeRandomWord2(static_cast<uint16_t>(index)) ^ loop_word);
  if (slot.initiator_key == 0) slot.initiator_key = 1;
  slot.step_result = kResultWaiting;
}

// SendTimeout of a connect or login: the step fails and the slot goes.
bool CoreSessionDriver::StepTimedOut(CorePortChannel& slot, SlotActions& actions) {
  if (SecondsSince(slot.step_time, now_) <= config_.SendTimeout) return false;
  slot.step_result = kResultFailed;
  slot.abort.store(1, std::memory_order_relaxed);
  actions.post_self = true;
  return true;
}


void CoreSessionDriver::SendStep(CorePortChannel& slot, int32_t index, SlotActions& actions, AddStepPacket add) {
  (this->*add)(actions, slot, index);
  slot.send_tick = NonzeroTick(tick_);
  ++slot.send_count;
}

void CoreSessionDriver::ResendStep(CorePortChannel& slot, int32_t index, SlotActions& actions, AddStepPacket add) {
  if (ResendDue(slot.send_tick, slot.send_count)) SendStep(slot, index, actions, add);
}

// Whether the resend interval for `count` has passed since `send_tick`; a
// tick below it (wrapped) moves it to now instead.
bool CoreSessionDriver::ResendDue(uint32_t& send_tick, uint32_t count) {
  if (tick_ < send_tick) {
    send_tick = tick_;
    return false;
  }
  return tick_ - send_tick >= CoreResendIntervalMs(count);
}

void CoreSessionDriver::AddConnect(SlotActions& actions, CorePortChannel& slot, int32_t index) {
  // In private mode the connect proves the network key with a word bound
  // to this connect's own fresh values and the acceptor's endpoint, and
  // its session key travels masked; in public mode the word is 0.
  PrivateStepWords words{slot.initiator_key, 0};
  if (engine_.PrivateMode())
    words = PrivateStep(engine_.NetworkKey(), CoreHandshakeStep::kConnect, FactsOf(slot, index), slot.initiator_key);
  CoreHeader header = MakeSessionHeader(kCoreDirectionToPasv, kCommandVersion, kCoreCmdConnect,
                                        slot.check_word.load(std::memory_order_relaxed), index, 0, words.key_word,
                                        words.network_word, slot.own_sequence);
  AddPacket(actions, slot, header);
}

void CoreSessionDriver::AddLogin(SlotActions& actions, CorePortChannel& slot, int32_t index) {
  PrivateStepWords words{slot.initiator_key,
                         MakeLoginAnswer(slot.initiator_key, slot.expected_sequence, slot.own_sequence),
                         slot.own_sequence};
  if (engine_.PrivateMode())
    words = PrivateStep(engine_.NetworkKey(), CoreHandshakeStep::kLogin, FactsOf(slot, index), slot.initiator_key);
  AddCommand(actions, slot, index, kCoreCmdLogin, words.key_word, words.network_word, words.second_word);
}

void CoreSessionDriver::ReleasePort(CorePortChannel& slot, int32_t index, SlotActions& actions) {
  if (slot.return_words_taken > 0 && slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn)
    actions.refused_peer = slot.peer_index.load(std::memory_order_relaxed);
  slot.step_result = kResultWaiting;
  slot.last_answer_code = 0;
  Release(slot, index, actions);
}

// ---- pasv slots ----

void CoreSessionDriver::HandlePasv(int32_t index, bool time_scan) {
  CorePasvChannel& slot = engine_.PasvChannels()[index];
  if (slot.used.load(std::memory_order_acquire) == 0) return;
  SlotActions actions;
  {
    KX_LockGuard guard(slot.lock);
    if (slot.used.load(std::memory_order_relaxed) == 0) return;
    StepPasv(slot, index, time_scan, actions);
  }
  Carry(actions, false, index);
}

void CoreSessionDriver::StepPasv(CorePasvChannel& slot, int32_t index, bool time_scan, SlotActions& actions) {
  if (slot.abort.load(std::memory_order_relaxed) != 0) return ReleasePasv(slot, index, actions);
  switch (slot.state.load(std::memory_order_relaxed)) {
    case kSlotLoggedIn:
      RunProbe(slot, index, actions);
      if (slot.abort.load(std::memory_order_relaxed) != 0) return;
      if (!AppLoginOk(slot.app_basic) && SecondsSince(slot.accept_time, now_) > config_.LoginTimeout) {
        slot.abort.store(1, std::memory_order_relaxed);
      } else if (slot.reliable_state.load(std::memory_order_relaxed) == kReliableQueued) {
        RunReliable(slot, index, actions);
      } else if (time_scan && SecondsSince(slot.last_activity, now_) > config_.NoopTimeOut) {
        slot.abort.store(1, std::memory_order_relaxed);
        actions.post_self = true;
      }
      return;
    case kPasvAccepted:
      // The initiator never logged in.
      if (SecondsSince(slot.accept_time, now_) >= config_.ConnectTimeout) {
        slot.remote_port.store(0, std::memory_order_relaxed);
        slot.abort.store(1, std::memory_order_relaxed);
        actions.post_self = true;
      }
      return;
    default:
      slot.abort.store(1, std::memory_order_relaxed);
  }
}

void CoreSessionDriver::ReleasePasv(CorePasvChannel& slot, int32_t index, SlotActions& actions) {
  slot.reliable_result = kResultWaiting;
  slot.reserved_released = 0;
  Release(slot, index, actions);
}

// A running probe of a logged-in session: a keep-alive to the peer every
// resend interval; past the answer time without an answer, the session ends
// at once.
template <typename Slot>
void CoreSessionDriver::RunProbe(Slot& slot, int32_t index, SlotActions& actions) {
  CoreSessionProbe& probe = slot.probe;
  if (!probe.Running()) return;
  // A probe started after this handling took its tick counts as just begun.
  const int32_t since = static_cast<int32_t>(tick_ - probe.started_tick);
  const uint32_t elapsed = since > 0 ? static_cast<uint32_t>(since) : 0;
  if (elapsed >= CoreSessionProbe::kAnswerMs) {
    if (probe.Stop()) engine_.RunState().probes_running.fetch_sub(1, std::memory_order_relaxed);
    slot.abort.store(1, std::memory_order_relaxed);
    actions.post_self = true;
    engine_.RunState().probes_unanswered.fetch_add(1);
    return;
  }
  if (probe.sent >= CoreSessionProbe::kKeepAlives || elapsed < probe.sent * CoreSessionProbe::kResendMs) return;
  AddCommand(actions, slot, index, kCoreCmdKeepAlive, 0, 0, probe.fresh);
  ++probe.sent;
}

// What releasing does to either kind of slot: the peer is told when the
// session was logged in, and the slot is free for a new session id.
template <typename Slot>
void CoreSessionDriver::Release(Slot& slot, int32_t index, SlotActions& actions) {
  SetAppLoginOk(slot.app_basic, false);
  SetAppLoginSent(slot.app_basic, false);
  if (slot.probe.Reset()) engine_.RunState().probes_running.fetch_sub(1, std::memory_order_relaxed);
  if (slot.state.load(std::memory_order_relaxed) == kSlotLoggedIn) AddCommand(actions, slot, index, kCoreCmdClose, 0, 0, 0);
  slot.session_id.fetch_add(1);
  slot.check_word.store(0, std::memory_order_relaxed);
  slot.abort.store(0, std::memory_order_relaxed);
  slot.ipv6.store(0, std::memory_order_relaxed);
  slot.state.store(kSlotReleased, std::memory_order_relaxed);
  slot.reliable_state.store(kReliableIdle, std::memory_order_relaxed);
  slot.remote_port.store(0, std::memory_order_relaxed);
  DropReliableCopy(slot);
  slot.resend_count = 0;
  slot.forged.Reset();
  slot.used.store(0, std::memory_order_release);
}

// ---- the reliable packet, both kinds of slot ----

template <typename Slot>
void CoreSessionDriver::RunReliable(Slot& slot, int32_t index, SlotActions& actions) {
  uint16_t& send_count = ReliableSendCount(slot);
  int32_t& result = ReliableResult(slot);
  if (send_count == 0) return FirstReliableSend(slot, index, actions);
  if (result == kResultWaiting) {
    if (SecondsSince(SendTimeoutBase(slot), now_) > config_.SendTimeout) {
      result = kResultFailed;
      slot.abort.store(1, std::memory_order_relaxed);
      actions.post_self = true;
    } else if (ResendDue(ReliableSendTick(slot), slot.resend_count) &&
               slot.abort.load(std::memory_order_relaxed) == 0) {
      AddReliable(actions, slot, index);
      ReliableSendTick(slot) = NonzeroTick(tick_);
      ++send_count;
      ++slot.resend_count;
    }
  } else if (result == kResultFailed) {
    slot.abort.store(1, std::memory_order_relaxed);
    actions.post_self = true;
  } else {
    // Acknowledged: the host may queue the next one.
    DropReliableCopy(slot);
    slot.resend_count = 0;
    ++slot.own_sequence;
    slot.reliable_state.store(kReliableIdle, std::memory_order_relaxed);
    send_count = 0;
    result = kResultWaiting;
    if constexpr (std::is_same_v<Slot, CorePasvChannel>) slot.last_activity = now_;
  }
}

template <typename Slot>
void CoreSessionDriver::FirstReliableSend(Slot& slot, int32_t index, SlotActions& actions) {
  if (slot.reliable_length == 0 || slot.reliable_length > kMaxReliableLength || !slot.reliable_copy) {
    slot.abort.store(1, std::memory_order_relaxed);
    actions.post_self = true;
    return;
  }
  AddReliable(actions, slot, index);
  ReliableSendTick(slot) = NonzeroTick(tick_);
  ++ReliableSendCount(slot);
  if constexpr (std::is_same_v<Slot, CorePortChannel>) slot.step_time = now_;
}

template <typename Slot>
void CoreSessionDriver::AddReliable(SlotActions& actions, Slot& slot, int32_t index) {
  CoreHeader header = MakeSessionHeader(SendDirection(slot), kCommandVersion, kCoreCmdReliableData,
                                        slot.check_word.load(std::memory_order_relaxed), index,
                                        slot.remote_index.load(std::memory_order_relaxed), 0, 0,
                                        slot.own_sequence);
  AddPacket(actions, slot, header, std::span<const uint8_t>(slot.reliable_copy.get(), slot.reliable_length));
}

// ---- building and carrying out ----

template <typename Slot>
void CoreSessionDriver::AddCommand(SlotActions& actions, Slot& slot, int32_t index, uint8_t command, uint16_t a, uint16_t b,
                uint16_t c) {
  CoreHeader header = MakeSessionHeader(SendDirection(slot), kCommandVersion, command,
                                        slot.check_word.load(std::memory_order_relaxed), index,
                                        slot.remote_index.load(std::memory_order_relaxed), a, b, c);
  AddPacket(actions, slot, header);
}

template <typename Slot>
void CoreSessionDriver::AddPacket(SlotActions& actions, Slot& slot, const CoreHeader& header,
                                  std::span<const uint8_t> payload) {
  CoreOutgoing& out = actions.NextPacket();
  if (!BuildSlotDatagram(out, header, payload, !payload.empty(), OtherKey(slot),
                         slot.ipv6.load(std::memory_order_relaxed) != 0, slot.address,
                         slot.remote_port.load(std::memory_order_relaxed), tick_))
    --actions.packet_count;
}

void CoreSessionDriver::Send(const CoreOutgoing& out) {
  // A packet the socket refuses counts as sent: resends and time-outs
  // cover it.
  engine_.Env().SendWithRetry(out.to, out.Bytes());
}

void CoreSessionDriver::Carry(const SlotActions& actions, bool port, int32_t index) {
  for (int i = 0; i < actions.packet_count; ++i) Send(actions.packets[i]);
  CoreEnv& env = engine_.Env();
  if (actions.post_self) env.Post(CoreThreadRole::kCommand, CoreSingleMsg, port ? 1 : 0, index);
  if (actions.refused_peer >= 0) MarkPeerRefused(actions.refused_peer, true);
  if (actions.joined_peer >= 0) MarkPeerJoined(actions.joined_peer);
  if (actions.tell_host) {
    // Counted before the host hears of it, so that a host reading the
    // count on the message sees this session in it.
    engine_.RunState().port_connections.fetch_add(1);
    env.Post(CoreThreadRole::kHost, CoreSingleMsg, 1, index);
  }
}

// Under the peer lock, taken after the slot's lock was left.
void CoreSessionDriver::MarkPeerRefused(int32_t peer, bool refused) {
  KX_LockGuard guard(engine_.RunState().peer_lock);
  if (peer >= config_.MaxPeerNum || !engine_.Peers()[peer].used) return;
  engine_.Peers()[peer].refused = refused ? 1 : 0;
}

// A node that let us in counts as new again: once the session ends, for
// whatever reason (a probe that went unanswered through loss, the peer's
// restart), the entry is tried again, at the earliest a first try's pause
// after this login, as a node that connects in is.
void CoreSessionDriver::MarkPeerJoined(int32_t peer) {
  KX_LockGuard guard(engine_.RunState().peer_lock);
  if (peer >= config_.MaxPeerNum || !engine_.Peers()[peer].used) return;
  CorePeerEntry& entry = engine_.Peers()[peer];
  entry.refused = 0;
  entry.tries = 0;
  entry.last_try_time = now_;
}

// At the end every logged-in session is told, once, without an answer.
void CoreSessionDriver::CloseLoggedInSessions() {
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i) CloseIfLoggedIn(engine_.PortChannels()[i], i);
  for (int32_t i = 0; i < config_.PasvSlotCount(); ++i) CloseIfLoggedIn(engine_.PasvChannels()[i], i);
}

template <typename Slot>
void CoreSessionDriver::CloseIfLoggedIn(Slot& slot, int32_t index) {
  if (slot.used.load(std::memory_order_acquire) == 0) return;
  SlotActions actions;
  {
    KX_LockGuard guard(slot.lock);
    if (slot.used.load(std::memory_order_relaxed) == 0 ||
        slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn)
      return;
    AddCommand(actions, slot, index, kCoreCmdClose, 0, 0, 0);
    // Closed: the receive threads, still running for a moment, no longer
    // answer for the session (a probe of it must go unanswered).
    slot.abort.store(1, std::memory_order_relaxed);
  }
  for (int i = 0; i < actions.packet_count; ++i) Send(actions.packets[i]);
}
