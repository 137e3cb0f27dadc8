// The receive side of the session handshake and its upkeep: connect and
// login on the accepting side, their answers on the opening side,
// keep-alives and close. Each handler checks a packet against the slot
// under the slot's lock and sends its answer after leaving it.
#include <cstdint>
#include <optional>
#include <type_traits>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_receive_slots.h"
#include "TorvaneCore/core_session.h"
#include "base/wire_constants.h"

namespace {

constexpr uint32_t kAnswerWaitMs = 100;
constexpr uint32_t kNewSessionAnswerWaitMs = 2;
constexpr uint16_t kKeepAliveAnswerWordSpan = 54322;
// Slots that have not logged in one address may hold in private mode.
constexpr int kPendingPerAddress = 4;
constexpr uint32_t kFallbackKeySpan = 3320;
constexpr uint32_t kSequenceMixSpan = 50000;
constexpr uint32_t kSequenceTickSpan = 500;
constexpr uint32_t kSequenceMixAddend = 11;
constexpr uint32_t kSequenceWordSpan = 35000;
constexpr uint32_t kAcceptorSequenceSpan = 3500;
// Check words an initiator takes from its acceptor for one connect.
constexpr uint8_t kReturnWordsPerConnect = 3;

uint16_t ConnectProof(int32_t acceptor_index, uint16_t word_c) {
  return static_cast<uint16_t>(static_cast<uint32_t>(acceptor_index) ^ wire::kCoreConnectProofWord16 ^ word_c);
}

bool NoSubChannel(const CoreHeader& h) { return h.sender_sub_channel == 0 && h.receiver_sub_channel == 0; }

// The proof word of an answer to a keep-alive of the slot's session with
// word C `fresh` (the caller holds its lock).
template <typename Slot>
uint16_t SessionKeepAliveProof(CoreEngine& engine, const Slot& slot, uint16_t fresh) {
  return KeepAliveProof(engine.NetworkKey(), slot.check_word.load(std::memory_order_relaxed), slot.initiator_key,
                        slot.acceptor_key, fresh);
}

// A keep-alive answer to the slot's session: it ends a running probe when,
// in private mode, its proof fits the probe's fresh word. In public mode the
// session keys travelled readably and word B is 0: any answer of the session
// does (the caller holds its lock).
template <typename Slot>
void ProbeAnswered(CoreEngine& engine, Slot& slot, const CoreHeader& answer) {
  if (!slot.probe.Running()) return;
  if (engine.PrivateMode() && answer.word_b != SessionKeepAliveProof(engine, slot, slot.probe.fresh)) return;
  if (slot.probe.Stop()) engine.RunState().probes_running.fetch_sub(1, std::memory_order_relaxed);
  engine.RunState().probes_answered.fetch_add(1);
}

// Starts a probe of the slot's session with a fresh word (the caller holds
// its lock); the caller then has the command thread handle the slot.
template <typename Slot>
void StartProbe(CoreEngine& engine, Slot& slot) {
  if (slot.probe.Start(engine.Env().Tick(), MakeRandomWord(0)))
    engine.RunState().probes_running.fetch_add(1, std::memory_order_relaxed);
}

// A connect from the peer's endpoint asks the session whether it lives, at
// most once every CoreSessionProbe::kConnectGapSeconds (the caller holds its
// lock). True when a probe runs now.
template <typename Slot>
bool StartConnectProbe(CoreEngine& engine, Slot& slot, int64_t now) {
  if (slot.probe.Running()) return true;
  if (!slot.probe.ConnectMayStart(now)) return false;
  slot.probe.connect_started_at = now;
  StartProbe(engine, slot);
  return true;
}


// ---- accepting side ----

// The facts of a handshake as the connect gives them (public mode: its
// key travels as it is).
CoreHandshakeFacts ConnectFacts(const CoreHeader& connect) {
  CoreHandshakeFacts f;
  f.check_word = connect.check_word;
  f.initiator_key = connect.word_a;
  f.initiator_sequence = connect.word_c;
  f.initiator_index = connect.sender_index;
  return f;
}

// Private mode: the facts of a connect whose word proves the network key for
// the endpoint it was sent to, its session key unmasked; nothing when it
// does not. A connect passed on by a third host was sent to that host's
// endpoint, not to one of ours. The endpoints tried are the datagram's own
// destination and the one a router forwards to us (a sender behind it
// names the router's), so a made-up word fits 1 time in 65,536 (2 with a
// forwarded port) however many addresses the machine has, and no address
// list is read per connect; only a datagram whose destination the socket
// did not tell is tried at each of the machine's endpoints.
std::optional<CoreHandshakeFacts> MemberConnectFacts(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const uint64_t network_key = engine.NetworkKey();
  const auto fits = [&](const Endpoint& own) -> std::optional<CoreHandshakeFacts> {
    CoreHandshakeFacts f = ConnectFacts(d.header);
    f.acceptor_at = own;
    f.initiator_key =
        static_cast<uint16_t>(d.header.word_a ^ PrivateKeyMask(network_key, CoreHandshakeStep::kConnect, f));
    if (f.initiator_key != 0 && PrivateHandshakeWord(network_key, CoreHandshakeStep::kConnect, f) == d.header.word_b)
      return f;
    return std::nullopt;
  };
  if (!d.to) {
    for (const Endpoint& own : engine.Env().OwnEndpoints(d.Ipv6()))
      if (std::optional<CoreHandshakeFacts> f = fits(own)) return f;
    return std::nullopt;
  }
  if (std::optional<CoreHandshakeFacts> f = fits(*d.to)) return f;
  const std::optional<Endpoint> forwarded = engine.Env().ForwardedEndpoint(d.Ipv6());
  if (forwarded && !(*forwarded == *d.to)) return fits(*forwarded);
  return std::nullopt;
}

// The proof of a connect-accepted answer. In private mode it is keyed and
// bound to the handshake, so that the initiator knows a member answered.
uint16_t AcceptProof(CoreEngine& engine, int32_t index, const CoreHandshakeFacts& connect, uint16_t own_sequence) {
  if (!engine.PrivateMode()) return ConnectProof(index, own_sequence);
  CoreHandshakeFacts f = connect;
  f.acceptor_sequence = own_sequence;
  f.acceptor_index = index;
  return PrivateHandshakeWord(engine.NetworkKey(), CoreHandshakeStep::kAcceptProof, f);
}

CoreHeader ConnectAccepted(CoreEngine& engine, int32_t index, const CoreHeader& connect,
                           const CoreHandshakeFacts& facts, uint16_t own_sequence) {
  const uint16_t proof = AcceptProof(engine, index, facts, own_sequence);
  return MakeSessionHeader(kCoreDirectionToPort, CoreHeaderVersionForIndex(index), kCoreCmdConnectAccepted,
                           connect.check_word, index, connect.sender_index,
                           static_cast<uint16_t>(proof % wire::kCoreConnectProofModulus16), proof, own_sequence);
}


// A connect from the endpoint of a peer that this node holds an outgoing
// session with: the peer may have started afresh on the same endpoint, which
// its session here would not notice before its keep-alive time-out (and
// while it lasts, the hosts above take the peer for one they already hold).
// The session is asked whether it lives; a live peer answers within the
// probe's time, in public mode with any keep-alive answer that fits.
void ProbeSessionsTo(CoreEngine& engine, const Endpoint& peer) {
  CorePortChannel* channels = engine.PortChannels();
  const int64_t now = engine.Env().Seconds();
  for (int32_t i = 0; i < engine.Config().MaxPortChannel; ++i) {
    CorePortChannel& slot = channels[i];
    if (!SlotLive(slot)) continue;
    {
      KX_LockGuard guard(slot.lock);
      if (!SlotLive(slot) || slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn ||
          !FromSlotPeer(slot, peer) || !StartConnectProbe(engine, slot, now))
        continue;
    }
    PostToCommandThread(engine, true, i);
  }
}

// A connect from the address and port of a session this node already holds.
void RepeatedConnect(CoreEngine& engine, const CoreReceivedDatagram& d, const CoreHandshakeFacts& facts,
                     int32_t index, int32_t session_id) {
  CorePasvChannel& slot = engine.PasvChannels()[index];
  const CoreHeader& h = d.header;
  const int64_t now = engine.Env().Seconds();
  CoreOutgoing answer;
  bool probe = false;
  {
    KX_LockGuard guard(slot.lock);
    if (!SlotLive(slot) || slot.session_id.load() != session_id) return;
    const int32_t state = slot.state.load(std::memory_order_relaxed);
    if (state == kPasvAccepted && slot.expected_sequence == h.word_c &&
        slot.check_word.load(std::memory_order_relaxed) == h.check_word && slot.initiator_key == facts.initiator_key) {
      // Our connect accepted was lost: the same answer again.
      slot.last_activity = now;
      if (!BuildAnswer(engine, answer, ConnectAccepted(engine, index, h, FactsOf(slot, index), slot.own_sequence)))
        return;
    } else if (state == kSlotLoggedIn) {
      // The initiator may have started afresh (however young the session),
      // or a forger sends from its endpoint: the session is kept only if its
      // peer answers a probe. Once it is found dead the slot goes, and the
      // initiator's next connect, a resend of this one, gets a new session.
      // Within the probe gap the connect is dropped: its resend asks again.
      if (!StartConnectProbe(engine, slot, now)) return;
      probe = true;
    } else if (state == kPasvAccepted && engine.PrivateMode()) {
      // Another member's connect from this endpoint, its key and address
      // proven: the initiator started afresh, or a sender that walked the
      // words took the slot first. The slot goes; the resend takes a new one.
      slot.abort.store(1, std::memory_order_relaxed);
      probe = true;
    } else {
      return;
    }
  }
  if (!probe) {
    AnswerSender(engine, d, answer, kAnswerWaitMs);
    return;
  }
  PostToCommandThread(engine, false, index);
  ProbeSessionsTo(engine, d.from);
}

void AnswerNoFreeSlot(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  CoreOutgoing answer;
  if (!BuildAnswer(engine, answer, MakeSessionHeader(kCoreDirectionToPort, CoreHeaderVersionForIndex(h.receiver_index),
                                              kCoreCmdNoFreeSlot, h.check_word, h.receiver_index, h.sender_index, 0,
                                              0, h.word_c)))
    return;
  AnswerSender(engine, d, answer, kAnswerWaitMs);
}

// Private mode: the answer to a connect that proves the key but whose check
// word is not the one this node gives its sender's endpoint. It costs no
// state here.
void AnswerReturnWord(CoreEngine& engine, const CoreReceivedDatagram& d, uint16_t word) {
  const CoreHeader& h = d.header;
  CoreOutgoing answer;
  if (!BuildAnswer(engine, answer, MakeSessionHeader(kCoreDirectionToPort, CoreHeaderVersionForIndex(h.receiver_index),
                                              kCoreCmdConnectRefused, h.check_word, h.receiver_index, h.sender_index,
                                              word, wire::kCoreReturnWordMark16, h.word_c)))
    return;
  AnswerSender(engine, d, answer, kAnswerWaitMs);
}

uint16_t NewAcceptorKey(uint32_t loop_counter, uint32_t tick) {
  uint16_t key = static_cast<uint16_t>(MakeSessionKey16() ^ static_cast<uint16_t>(loop_counter));
  if (key == 0) key = static_cast<uint16_t>(static_cast<uint16_t>(tick) % kFallbackKeySpan + 1);
  return key;
}

uint16_t NewAcceptorSequence(uint32_t loop_counter, uint32_t tick) {
  const uint16_t low = static_cast<uint16_t>(loop_counter);
  const uint16_t high = static_cast<uint16_t>(loop_counter >> 16);
  const uint32_t seed = ((low ^ high) % kSequenceMixSpan + tick % kSequenceTickSpan + kSequenceMixAddend) %
                        kSequenceWordSpan;
  return static_cast<uint16_t>((MakeRandomWord2(static_cast<uint16_t>(seed)) ^ low) % kAcceptorSequenceSpan);
}

// Ends the stalest slot that has not logged in: among those of the sender's
// address once it holds kPendingPerAddress of them, or among all of them
// when `table_full`. The connect then goes unanswered; its resend finds the
// slot released. True when a slot was ended.
bool MakeRoomForConnect(CoreEngine& engine, const Endpoint& sender, bool table_full) {
  CorePasvChannel* channels = engine.PasvChannels();
  const int32_t count = engine.Config().PasvSlotCount();
  int32_t stalest = -1;
  int pending_of_sender = 0;
  for (int32_t i = 0; i < count; ++i) {
    CorePasvChannel& slot = channels[i];
    if (!SlotLive(slot) || slot.state.load(std::memory_order_relaxed) != kPasvAccepted) continue;
    const bool of_sender = FromSlotAddress(slot, sender);
    if (!table_full && !of_sender) continue;
    pending_of_sender += of_sender ? 1 : 0;
    if (stalest < 0 || slot.accept_time.load(std::memory_order_relaxed) <
                           channels[stalest].accept_time.load(std::memory_order_relaxed))
      stalest = i;
  }
  if (stalest < 0 || (!table_full && pending_of_sender < kPendingPerAddress)) return false;
  CorePasvChannel& slot = channels[stalest];
  {
    KX_LockGuard guard(slot.lock);
    if (!SlotLive(slot) || slot.state.load(std::memory_order_relaxed) != kPasvAccepted) return false;
    slot.abort.store(1, std::memory_order_relaxed);
  }
  PostToCommandThread(engine, false, stalest);
  return true;
}

void OnConnect(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreConfig& config = engine.Config();
  const CoreHeader& h = d.header;
  const Endpoint& sender = d.from;
  if (!SenderAccepted(config, sender)) return;
  if (h.direction != kCoreDirectionToPasv || !NoSubChannel(h) || h.payload_length != 0) return;
  CoreHandshakeFacts facts = ConnectFacts(h);
  if (engine.PrivateMode()) {
    // A member proves the key with a word bound to this connect's own fresh
    // values and to our endpoint; a wrong one gets no answer. Then the
    // sender shows that it receives at its address. Only a failure from a
    // sender that did is logged: the address of any other may be forged.
    const int64_t now = engine.Env().Seconds();
    CoreAdmissionGuard& guard = engine.Admission();
    const bool proven = guard.ReturnProven(sender, now, h.check_word, h.word_c, h.sender_index);
    const std::optional<CoreHandshakeFacts> member = MemberConnectFacts(engine, d);
    if (!member) {
      if (proven) guard.CountFailure(sender, now, CoreAdmissionGuard::Failed::kConnect);
      return;
    }
    if (!proven) return AnswerReturnWord(engine, d, guard.ReturnWord(sender, now, h.word_c, h.sender_index));
    facts = *member;
  } else if (h.word_b != 0) {
    return;
  }

  const int32_t count = config.PasvSlotCount();
  int32_t session_id = 0;
  const int32_t found = sender.IsV6() ? FindPasvChannelIpv6(sender.address, sender.port, engine.PasvChannels(), count, &session_id)
                                    : FindPasvChannelIpv4(sender.Ipv4(), sender.port, engine.PasvChannels(), count, &session_id);
  if (found > 0) return RepeatedConnect(engine, d, facts, found - 1, session_id);
  ProbeSessionsTo(engine, sender);

  const int64_t now = engine.Env().Seconds();
  // Private mode: a connect that took a slot gives no second one, so that
  // each guess at the login costs a guess at the connect's word.
  const CoreAdmissionGuard::ConnectValues values{h.check_word, h.word_a, h.word_c, h.sender_index};
  if (engine.PrivateMode() && engine.Admission().Spent(sender, values, now)) return;
  // Private mode: slots that never logged in must not keep a member out.
  if (engine.PrivateMode() && MakeRoomForConnect(engine, sender, false)) return;
  const int32_t taken = sender.IsV6() ? AllocPasvChannelIpv6(sender.address, sender.port, engine.PasvChannels(), count, nullptr, now)
                                    : AllocPasvChannelIpv4(sender.Ipv4(), sender.port, engine.PasvChannels(), count, nullptr, now);
  if (taken == 0) {
    if (engine.PrivateMode() && MakeRoomForConnect(engine, sender, true)) return;
    return AnswerNoFreeSlot(engine, d);
  }

  const int32_t index = taken - 1;
  if (engine.PrivateMode()) engine.Admission().Spend(sender, values, now);
  CorePasvChannel& slot = engine.PasvChannels()[index];
  const int32_t new_session = slot.session_id.fetch_add(1) + 1;
  const uint32_t loop_counter = d.LoopWord();
  const uint16_t own_sequence = NewAcceptorSequence(loop_counter, engine.Env().Tick());
  CoreOutgoing answer;
  {
    KX_LockGuard guard(slot.lock);
    if (slot.session_id.load() != new_session || slot.used.load(std::memory_order_relaxed) == 0) return;
    slot.acceptor_key = NewAcceptorKey(loop_counter, engine.Env().Tick());
    slot.noop_timeout_copy = config.NoopTimeOut;
    slot.reliable_send_count = 0;
    slot.expected_sequence = h.word_c;
    slot.own_sequence = own_sequence;
    slot.initiator_key = facts.initiator_key;  // the login must come with the same key
    slot.local_at = facts.acceptor_at;
    slot.check_word.store(h.check_word, std::memory_order_relaxed);
    slot.remote_index.store(h.sender_index, std::memory_order_relaxed);
    SetAppLoginOk(slot.app_basic, false);
    SetAppLoginSent(slot.app_basic, false);
    slot.last_activity = now;
    slot.reliable_result = kResultWaiting;
    slot.state.store(kPasvAccepted, std::memory_order_relaxed);
    slot.reliable_state.store(kReliableIdle, std::memory_order_relaxed);
    slot.accept_time.store(now, std::memory_order_relaxed);
    slot.reliable_queue_time = now;
    if (!BuildAnswer(engine, answer, ConnectAccepted(engine, index, h, facts, own_sequence))) return;
  }
  if (slot.session_id.load() == new_session) AnswerSender(engine, d, answer, kNewSessionAnswerWaitMs);
}

enum class LoginVerdict { kDrop, kNotMember, kEarlierBuild, kTake };

// Whether a login fits the accepted slot (the caller holds its lock): its
// check word, index, peer and shape, then its answer word. In private mode a
// wrong word is a failed admission; in public mode it is only dropped.
// Judged at every login: no address is ever refused.
LoginVerdict JudgeLogin(CoreEngine& engine, CorePasvChannel& slot, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (!SlotLive(slot) || slot.reliable_result != kResultWaiting) return LoginVerdict::kDrop;
  if (slot.check_word.load(std::memory_order_relaxed) != h.check_word ||
      slot.remote_index.load(std::memory_order_relaxed) != h.sender_index || !FromSlotPeer(slot, d.from) ||
      h.payload_length != 0 || !NoSubChannel(h))
    return LoginVerdict::kDrop;
  if (!engine.PrivateMode())
    return h.word_b == MakeLoginAnswer(h.word_a, slot.own_sequence, slot.expected_sequence) ? LoginVerdict::kTake
                                                                                             : LoginVerdict::kDrop;
  const PrivateStepWords right =
      PrivateStep(engine.NetworkKey(), CoreHandshakeStep::kLogin, FactsOf(slot, h.receiver_index), slot.initiator_key);
  if (h.word_a != right.key_word || h.word_b != right.network_word) return LoginVerdict::kNotMember;
  if (h.word_c == right.second_word) return LoginVerdict::kTake;
  // The key and the network word fit, and word C holds the first sequence,
  // as before the login carried its second word: a member that was not
  // upgraded with the others. Refused all the same, and told apart.
  return h.word_c == slot.expected_sequence ? LoginVerdict::kEarlierBuild : LoginVerdict::kNotMember;
}

void OnLogin(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  CorePasvChannel& slot = engine.PasvChannels()[h.receiver_index];
  if (!SlotLive(slot)) return;
  const int64_t now = engine.Env().Seconds();
  const int32_t noop_timeout = engine.Config().NoopTimeOut;
  bool first_login = false;
  bool ended = false;
  CoreOutgoing answer;
  {
    KX_LockGuard guard(slot.lock);
    const LoginVerdict verdict = JudgeLogin(engine, slot, d);
    if (verdict == LoginVerdict::kDrop) return;
    if (verdict == LoginVerdict::kNotMember || verdict == LoginVerdict::kEarlierBuild) {
      // Not a member: a slot that has not logged in goes at once, so that
      // its connect gives one guess at the login. A logged-in session stays.
      engine.Admission().CountFailure(d.from, now,
                                      verdict == LoginVerdict::kEarlierBuild
                                          ? CoreAdmissionGuard::Failed::kEarlierBuildLogin
                                          : CoreAdmissionGuard::Failed::kLogin);
      if (slot.state.load(std::memory_order_relaxed) != kPasvAccepted) return;
      slot.abort.store(1, std::memory_order_relaxed);
      ended = true;
    } else {
      const int32_t state = slot.state.load(std::memory_order_relaxed);
      if (state == kPasvAccepted) {
        if (!engine.PrivateMode()) slot.initiator_key = h.word_a;
        slot.reliable_result = kResultWaiting;
        slot.last_activity = now;
        slot.state.store(kSlotLoggedIn, std::memory_order_relaxed);
        first_login = true;
      } else if (state == kSlotLoggedIn) {
        // The initiator repeats its login: our answer was lost.
        slot.last_activity = now;
      } else {
        return;
      }
      const int32_t index = h.receiver_index;
      PrivateStepWords words{
          slot.acceptor_key,
          static_cast<uint16_t>(MakeLoginAnswer(slot.acceptor_key, slot.expected_sequence, slot.own_sequence) ^
                                slot.initiator_key)};
      if (engine.PrivateMode())
        words = PrivateStep(engine.NetworkKey(), CoreHandshakeStep::kLoginAccepted, FactsOf(slot, index),
                            slot.acceptor_key);
      if (!BuildAnswer(engine, answer, MakeSessionHeader(kCoreDirectionToPort, CoreHeaderVersionForIndex(index),
                                                         kCoreCmdLoginAccepted, h.check_word, index, h.sender_index,
                                                         words.key_word, words.network_word,
                                                         static_cast<uint16_t>(noop_timeout))))
        return;
    }
  }
  if (ended) return PostToCommandThread(engine, false, h.receiver_index);
  if (first_login) engine.RunState().pasv_connections.fetch_add(1);
  AnswerSender(engine, d, answer, kAnswerWaitMs);
}

// A keep-alive: the initiator's to its pasv slot here, or an acceptor's
// probe to its port slot here. In private mode it is answered with a proof
// bound to its word C; in public mode word B is 0, as every node sends it.
// It does not end a probe here: anyone who read the check word can send one.
template <typename Slot>
void KeepAliveTo(CoreEngine& engine, Slot& slot, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (!SlotLive(slot) || h.payload_length != 0) return;
  uint16_t proof = 0;
  {
    KX_LockGuard guard(slot.lock);
    if (!FitsLoggedInSession(slot, d)) return NoteForgedCommand(engine, slot, d);
    if constexpr (std::is_same_v<Slot, CorePasvChannel>) slot.last_activity = engine.Env().Seconds();
    if (engine.PrivateMode()) proof = SessionKeepAliveProof(engine, slot, h.word_c);
  }
  const uint16_t word = static_cast<uint16_t>(MakeRandomWord2(0) % kKeepAliveAnswerWordSpan + 1);
  const uint8_t back = IsPortSlot(slot) ? kCoreDirectionToPasv : kCoreDirectionToPort;
  CoreOutgoing answer;
  if (!BuildAnswer(engine, answer, MakeSessionHeader(back, CoreHeaderVersionForIndex(h.receiver_index),
                                              kCoreCmdKeepAliveAnswer, h.check_word, h.receiver_index,
                                              h.sender_index, 0, proof, word)))
    return;
  AnswerSender(engine, d, answer, engine.Config().WaitForSendTimeInMsec);
}

void OnKeepAlive(CoreEngine& engine, const CoreReceivedDatagram& d) {
  if (d.header.direction == kCoreDirectionToPasv)
    KeepAliveTo(engine, engine.PasvChannels()[d.header.receiver_index], d);
  else
    KeepAliveTo(engine, engine.PortChannels()[d.header.receiver_index], d);
}

// A keep-alive answer: to the initiator's keep-alive (port slot here) or to
// this acceptor's probe (pasv slot here).
template <typename Slot>
void KeepAliveAnswerTo(CoreEngine& engine, Slot& slot, const CoreReceivedDatagram& d) {
  if (!SlotLive(slot) || d.header.payload_length != 0) return;
  KX_LockGuard guard(slot.lock);
  if (!FitsLoggedInSession(slot, d)) return NoteForgedCommand(engine, slot, d);
  if constexpr (std::is_same_v<Slot, CorePortChannel>)
    slot.last_keep_alive_answer = engine.Env().Seconds();
  else
    slot.last_activity = engine.Env().Seconds();
  ProbeAnswered(engine, slot, d.header);
}

void OnKeepAliveAnswer(CoreEngine& engine, const CoreReceivedDatagram& d) {
  if (d.header.direction == kCoreDirectionToPort)
    KeepAliveAnswerTo(engine, engine.PortChannels()[d.header.receiver_index], d);
  else
    KeepAliveAnswerTo(engine, engine.PasvChannels()[d.header.receiver_index], d);
}

// ---- opening side ----

void OnConnectAccepted(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  CorePortChannel& slot = engine.PortChannels()[h.receiver_index];
  if (!SlotLive(slot)) return;
  const Endpoint& sender = d.from;
  if (!SenderAccepted(engine.Config(), sender) || h.payload_length != 0) return;
  {
    KX_LockGuard guard(slot.lock);
    if (!SlotLive(slot) || !FromSlotPeer(slot, sender) || slot.step_result != kResultWaiting ||
        slot.state.load(std::memory_order_relaxed) != kPortConnecting ||
        slot.check_word.load(std::memory_order_relaxed) != h.check_word || !SameFamily(slot, d))
      return;
    uint16_t proof = ConnectProof(h.sender_index, h.word_c);
    if (engine.PrivateMode()) {
      CoreHandshakeFacts f = FactsOf(slot, h.receiver_index);
      f.acceptor_sequence = h.word_c;
      f.acceptor_index = h.sender_index;
      proof = PrivateHandshakeWord(engine.NetworkKey(), CoreHandshakeStep::kAcceptProof, f);
    }
    if (h.word_b != proof || proof % wire::kCoreConnectProofModulus16 != h.word_a) return;
    slot.expected_sequence = h.word_c;
    slot.remote_index.store(h.sender_index, std::memory_order_relaxed);
    slot.step_result = kResultDone;
  }
  PostToCommandThread(engine, true, h.receiver_index);
}

// Private mode: a refusal that gives the check word to connect with takes
// the place of the slot's own (the caller holds its lock); a few times per
// connect, in case the acceptor's period turned meanwhile.
bool TakeReturnWord(CoreEngine& engine, CorePortChannel& slot, const CoreHeader& h) {
  if (!engine.PrivateMode() || h.command != kCoreCmdConnectRefused || h.word_b != wire::kCoreReturnWordMark16 ||
      h.word_a == 0 || slot.return_words_taken >= kReturnWordsPerConnect)
    return false;
  ++slot.return_words_taken;
  slot.check_word.store(h.word_a, std::memory_order_relaxed);
  return true;
}

// No free slot (4) or connect refused (5).
void OnConnectRefusal(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  CorePortChannel& slot = engine.PortChannels()[h.receiver_index];
  if (!SlotLive(slot)) return;
  const Endpoint& sender = d.from;
  {
    KX_LockGuard guard(slot.lock);
    if (!SlotLive(slot) || slot.step_result != kResultWaiting ||
        slot.state.load(std::memory_order_relaxed) != kPortConnecting ||
        slot.check_word.load(std::memory_order_relaxed) != h.check_word || slot.own_sequence != h.word_c ||
        !FromSlotPeer(slot, sender) || !SameFamily(slot, d))
      return;
    if (TakeReturnWord(engine, slot, h)) {
      // The connect goes again at once with it.
      slot.send_tick = 0;
    } else {
      slot.last_answer_code = h.command;
      slot.step_result = kResultFailed;
    }
  }
  PostToCommandThread(engine, true, h.receiver_index);
}

// Checks codes 7 and 8 share on a slot that is logging in.
bool FitsLoginAnswer(const CorePortChannel& slot, const CoreReceivedDatagram& d, const Endpoint& sender) {
  const CoreHeader& h = d.header;
  return SlotLive(slot) && slot.state.load(std::memory_order_relaxed) == kPortLoggingIn &&
         slot.step_result == kResultWaiting && FromSlotPeer(slot, sender) &&
         slot.check_word.load(std::memory_order_relaxed) == h.check_word && h.payload_length == 0 &&
         NoSubChannel(h) && h.sender_index == slot.remote_index.load(std::memory_order_relaxed);
}

void OnLoginRefused(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  CorePortChannel& slot = engine.PortChannels()[h.receiver_index];
  if (!SlotLive(slot)) return;
  const Endpoint& sender = d.from;
  {
    KX_LockGuard guard(slot.lock);
    uint16_t key_word = slot.initiator_key;
    if (engine.PrivateMode())
      key_word ^= PrivateKeyMask(engine.NetworkKey(), CoreHandshakeStep::kLogin, FactsOf(slot, h.receiver_index));
    if (!FitsLoginAnswer(slot, d, sender) || h.word_a != key_word) return;
    slot.state.store(kSlotReleased, std::memory_order_relaxed);
    slot.last_answer_code = kCoreCmdLoginRefused;
    slot.step_result = kResultFailed;
  }
  PostToCommandThread(engine, true, h.receiver_index);
}

void OnLoginAccepted(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  CorePortChannel& slot = engine.PortChannels()[h.receiver_index];
  if (!SlotLive(slot)) return;
  const Endpoint& sender = d.from;
  {
    KX_LockGuard guard(slot.lock);
    if (!FitsLoginAnswer(slot, d, sender)) return;
    uint16_t expected = 0;
    uint16_t key = h.word_a;
    if (engine.PrivateMode()) {
      CoreHandshakeFacts f = FactsOf(slot, h.receiver_index);
      key ^= PrivateKeyMask(engine.NetworkKey(), CoreHandshakeStep::kLoginAccepted, f);
      f.acceptor_key = key;
      expected = PrivateHandshakeWord(engine.NetworkKey(), CoreHandshakeStep::kLoginAccepted, f);
    } else {
      expected = static_cast<uint16_t>(MakeLoginAnswer(h.word_a, slot.own_sequence, slot.expected_sequence) ^
                                       slot.initiator_key);
    }
    if (h.word_b != expected || key == 0) return;
    slot.last_answer_code = kCoreCmdLoginAccepted;
    slot.acceptor_key = key;
    slot.peer_noop_timeout = ClampPeerNoopTimeout(h.word_c);
    slot.step_result = kResultDone;
  }
  PostToCommandThread(engine, true, h.receiver_index);
}

// ---- either side ----

template <typename Slot>
void CloseSlot(CoreEngine& engine, Slot& slot, const CoreReceivedDatagram& d) {
  if (!SlotLive(slot) || d.header.payload_length != 0) return;
  {
    KX_LockGuard guard(slot.lock);
    if (!FitsLoggedInSession(slot, d)) return NoteForgedCommand(engine, slot, d);
    if (!slot.forged.ClosesRefused(engine.Env().Seconds())) {
      // The command thread releases it at its next scan.
      slot.abort.store(1, std::memory_order_relaxed);
      return;
    }
    // While closes are refused, a guessed word may have just come right:
    // the peer is asked whether it is still there.
    StartProbe(engine, slot);
  }
  PostToCommandThread(engine, IsPortSlot(slot), d.header.receiver_index);
}

void OnClose(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (h.direction == kCoreDirectionToPasv)
    CloseSlot(engine, engine.PasvChannels()[h.receiver_index], d);
  else
    CloseSlot(engine, engine.PortChannels()[h.receiver_index], d);
}

}  // namespace

void HandleSessionCommand(CoreEngine& engine, const CoreReceivedDatagram& datagram) {
  if (engine.PasvChannels() == nullptr || engine.PortChannels() == nullptr) return;
  switch (datagram.header.command) {
    case kCoreCmdConnect:
      return OnConnect(engine, datagram);
    case kCoreCmdLogin:
      return OnLogin(engine, datagram);
    case kCoreCmdKeepAlive:
      return OnKeepAlive(engine, datagram);
    case kCoreCmdConnectAccepted:
      return OnConnectAccepted(engine, datagram);
    case kCoreCmdNoFreeSlot:
    case kCoreCmdConnectRefused:
      return OnConnectRefusal(engine, datagram);
    case kCoreCmdLoginRefused:
      return OnLoginRefused(engine, datagram);
    case kCoreCmdLoginAccepted:
      return OnLoginAccepted(engine, datagram);
    case kCoreCmdKeepAliveAnswer:
      return OnKeepAliveAnswer(engine, datagram);
    case kCoreCmdClose:
      return OnClose(engine, datagram);
    default:
      return;
  }
}
