// Node identity proofs, the network-key check word and the random words of
// the session handshake.
//
// The hello and answer words and the key check are SipHash-2-4 values keyed
// with the 64-bit network key (and a fixed second half per use), so that a
// node outside the private network can neither forge them nor learn the key
// from them. In public mode the network key is 0 for every node.
#pragma once

#include <cstdint>
#include <span>

#include "base/endpoint.h"

// SipHash-2-4 of `message` under the 128-bit key (k0, k1), k0 the low half.
uint64_t SipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> message);

// The answer word of a hello from `node_seed` with packet bytes 3..6.
uint64_t DeriveNodeHello(uint64_t network_key, uint64_t node_seed, const uint8_t bytes[4]);
// The answer word of an answer or confirm: the replying node's seed, the
// seed it replies to, and the reply's bytes 3..6.
uint64_t DeriveNodeAnswer(uint64_t network_key, uint64_t own_seed, uint64_t other_seed, const uint8_t bytes[4]);
// The word older nodes put into every connect in private mode. It is the
// same for every connect of a network, so it no longer travels; kept for
// the tests that show why.
uint16_t NetworkKeyCheck16(uint64_t network_key);

// What both sides of one handshake know of it, each value fresh for this
// handshake: the initiator's check word, session key, first sequence number
// and port slot, and the acceptor's first sequence number, pasv slot and
// session key (0 while not yet known). `acceptor_at` is the acceptor's
// address and port as the initiator sends to them: the acceptor knows it as
// one of its own, so a handshake passed on by a third host from its own
// address fits neither side.
struct CoreHandshakeFacts {
  uint16_t check_word = 0;
  uint16_t initiator_key = 0;
  uint16_t initiator_sequence = 0;
  int32_t initiator_index = 0;
  uint16_t acceptor_sequence = 0;
  int32_t acceptor_index = 0;
  uint16_t acceptor_key = 0;
  Endpoint acceptor_at;
};

// The four words of a handshake in private mode, keyed with the network key
// and bound to the handshake's facts: a word seen once is worth nothing for
// any other handshake, and a guess succeeds one time in 65536.
enum class CoreHandshakeStep { kConnect, kAcceptProof, kLogin, kLoginAccepted };
uint16_t PrivateHandshakeWord(uint64_t network_key, CoreHandshakeStep step, const CoreHandshakeFacts& facts);
// The mask a session key travels under in private mode: in word A of the
// connect (kConnect: the initiator's key), the login (kLogin: the
// initiator's key) and the login-accepted (kLoginAccepted: the acceptor's
// key). It is keyed with the network key and bound to the facts known at
// that step, the keys themselves left out; word A is key XOR mask.
uint16_t PrivateKeyMask(uint64_t network_key, CoreHandshakeStep step, const CoreHandshakeFacts& facts);
// What one step that carries a session key puts into words A, B and C in
// private mode: `key` masked, the step's network word and, in the login
// only, a second network word in word C (where public mode repeats the
// initiator's first sequence, which the acceptor already holds), so that a
// login is guessed one time in 2^48, not 2^32. Other steps keep their own
// word C and leave `second_word` 0.
struct PrivateStepWords {
  uint16_t key_word = 0;
  uint16_t network_word = 0;
  uint16_t second_word = 0;
};
PrivateStepWords PrivateStep(uint64_t network_key, CoreHandshakeStep step, const CoreHandshakeFacts& facts,
                             uint16_t key);
// The login's word C in private mode.
uint16_t PrivateLoginSecondWord(uint64_t network_key, const CoreHandshakeFacts& facts);

// Word B of the answer to a keep-alive whose word C is `fresh`, in private
// mode: keyed with the network key and bound to the session (its check word
// and both session keys) and to that word. A probe sends a fresh word and
// takes only the answer that fits it.
uint16_t KeepAliveProof(uint64_t network_key, uint16_t check_word, uint16_t initiator_key, uint16_t acceptor_key,
                        uint16_t fresh);

// Random words from the system's random source. The session key and
// MakeRandomWord are never 0. The caller's word of the last two is not mixed
// in: the value comes wholly from the system source.
uint16_t MakeSessionKey16();
uint16_t MakeRandomWord(uint16_t word);
uint16_t MakeRandomWord2(uint16_t word);
// A node's seed for one run: its identity in hellos and answers. Never 0.
// Wholly random, so that nodes started at the same moment still differ.
uint64_t MakeNodeSeed();
