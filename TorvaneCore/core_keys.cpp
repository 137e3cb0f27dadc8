#include "TorvaneCore/core_keys.h"

#include <cerrno>
#include <random>
#include <sys/random.h>

#include "base/byte_order.h"
#include "base/wire_constants.h"

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotl64(v1, 13);
    v1 ^= v0;
    v0 = Rotl64(v0, 32);
    v2 += v3;
    v3 = Rotl64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl64(v1, 17);
    v1 ^= v2;
    v2 = Rotl64(v2, 32);
  }

  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

// Fills `out` from the system's random source. getrandom only fails on a
// kernel without it; the standard device then stands in.
void SystemRandom(void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(bytes + done, size - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::random_device device;
      for (; done < size; ++done) bytes[done] = static_cast<uint8_t>(device());
    }
  }
}

uint16_t RandomWord() {
  uint16_t word;
  SystemRandom(&word, sizeof word);
  return word;
}

uint16_t RandomNonzeroWord() {
  for (;;) {
    uint16_t word = RandomWord();
    if (word != 0) return word;
  }
}

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const size_t full = message.size() / 8 * 8;
  for (size_t i = 0; i < full; i += 8) s.Absorb(LoadLe64(message.data() + i));
  uint64_t last = static_cast<uint64_t>(message.size() & 0xff) << 56;
  for (size_t i = full; i < message.size(); ++i) last |= static_cast<uint64_t>(message[i]) << (8 * (i - full));
  s.Absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t DeriveNodeHello(uint64_t network_key, uint64_t node_seed, const uint8_t bytes[4]) {
  uint8_t message[12];
  StoreLe64(message, node_seed);
  for (int i = 0; i < 4; ++i) message[8 + i] = bytes[i];
  return SipHash24(network_key, wire::kCoreNodeHelloKey64, message);
}

uint64_t DeriveNodeAnswer(uint64_t network_key, uint64_t own_seed, uint64_t other_seed, const uint8_t bytes[4]) {
  uint8_t message[20];
  StoreLe64(message, own_seed);
  StoreLe64(message + 8, other_seed);
  for (int i = 0; i < 4; ++i) message[16 + i] = bytes[i];
  return SipHash24(network_key, wire::kCoreNodeAnswerKey64, message);
}

uint16_t NetworkKeyCheck16(uint64_t network_key) {
  return static_cast<uint16_t>(SipHash24(network_key, wire::kCoreNetworkKeyCheckKey64, {}));
}

namespace {

// The facts a word or mask of `step` is bound to: what both sides know at
// that step, and no more.
CoreHandshakeFacts FactsAtStep(CoreHandshakeStep step, const CoreHandshakeFacts& given) {
  CoreHandshakeFacts facts = given;
  if (step == CoreHandshakeStep::kConnect) {
    facts.acceptor_sequence = 0;
    facts.acceptor_index = 0;
  }
  if (step != CoreHandshakeStep::kLoginAccepted) facts.acceptor_key = 0;
  return facts;
}

// SipHash of the facts under the network key and `second_half`; `step`
// tells the masks of the three steps apart.
uint16_t FactsHash(uint64_t network_key, uint64_t second_half, uint8_t step, const CoreHandshakeFacts& facts) {
  uint8_t message[40] = {};
  StoreLe16(message, facts.check_word);
  StoreLe16(message + 2, facts.initiator_key);
  StoreLe16(message + 4, facts.initiator_sequence);
  StoreLe32(message + 6, static_cast<uint32_t>(facts.initiator_index));
  StoreLe16(message + 10, facts.acceptor_sequence);
  StoreLe32(message + 12, static_cast<uint32_t>(facts.acceptor_index));
  StoreLe16(message + 16, facts.acceptor_key);
  message[18] = step;
  message[19] = facts.acceptor_at.family;
  StoreLe16(message + 20, facts.acceptor_at.port);
  for (int i = 0; i < 16; ++i) message[22 + i] = facts.acceptor_at.address[i];
  return static_cast<uint16_t>(SipHash24(network_key, second_half, message));
}

// The step byte of the login's second word: the network words hash with 0
// and the masks with 1 to 4.
constexpr uint8_t kLoginSecondWordStep = 16;

uint64_t StepKey(CoreHandshakeStep step) {
  switch (step) {
    case CoreHandshakeStep::kConnect:
      return wire::kCoreConnectWordKey64;
    case CoreHandshakeStep::kAcceptProof:
      return wire::kCoreAcceptProofKey64;
    case CoreHandshakeStep::kLogin:
      return wire::kCoreLoginWordKey64;
    case CoreHandshakeStep::kLoginAccepted:
      return wire::kCoreLoginAcceptedKey64;
  }
  return wire::kCoreConnectWordKey64;
}

}  // namespace

uint16_t PrivateHandshakeWord(uint64_t network_key, CoreHandshakeStep step, const CoreHandshakeFacts& given) {
  return FactsHash(network_key, StepKey(step), 0, FactsAtStep(step, given));
}

uint16_t PrivateKeyMask(uint64_t network_key, CoreHandshakeStep step, const CoreHandshakeFacts& given) {
  CoreHandshakeFacts facts = FactsAtStep(step, given);
  facts.initiator_key = 0;
  facts.acceptor_key = 0;
  return FactsHash(network_key, wire::kCoreKeyMaskKey64, static_cast<uint8_t>(static_cast<int>(step) + 1), facts);
}

PrivateStepWords PrivateStep(uint64_t network_key, CoreHandshakeStep step, const CoreHandshakeFacts& facts,
                             uint16_t key) {
  PrivateStepWords words;
  words.key_word = static_cast<uint16_t>(key ^ PrivateKeyMask(network_key, step, facts));
  words.network_word = PrivateHandshakeWord(network_key, step, facts);
  if (step == CoreHandshakeStep::kLogin) words.second_word = PrivateLoginSecondWord(network_key, facts);
  return words;
}

uint16_t PrivateLoginSecondWord(uint64_t network_key, const CoreHandshakeFacts& facts) {
  // The login word's own key, told apart from it by the step byte.
  return FactsHash(network_key, StepKey(CoreHandshakeStep::kLogin), kLoginSecondWordStep,
                   FactsAtStep(CoreHandshakeStep::kLogin, facts));
}

uint16_t KeepAliveProof(uint64_t network_key, uint16_t check_word, uint16_t initiator_key, uint16_t acceptor_key,
                        uint16_t fresh) {
  uint8_t message[8];
  StoreLe16(message, check_word);
  StoreLe16(message + 2, initiator_key);
  StoreLe16(message + 4, acceptor_key);
  StoreLe16(message + 6, fresh);
  return static_cast<uint16_t>(SipHash24(network_key, wire::kCoreKeepAliveProofKey64, message));
}

uint16_t MakeSessionKey16() { return RandomNonzeroWord(); }

uint16_t MakeRandomWord(uint16_t /*word*/) { return RandomNonzeroWord(); }

uint16_t MakeRandomWord2(uint16_t /*word*/) { return RandomWord(); }

uint64_t MakeNodeSeed() {
  uint64_t seed = 0;
  while (seed == 0) SystemRandom(&seed, sizeof seed);
  return seed;
}
