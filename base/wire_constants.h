// Protocol constants that every node of one network must share: scrambles,
// proof words, login token constants, image record format, greeting protocol
// number, rotation amounts and suffix texts. They live here, grouped by role
// and named with their width, so that the libraries, the servers and the
// client cannot drift apart. Each group is added by the code that first
// speaks it, with golden tests beside that code.
#pragma once

#include <cstdint>

namespace wire {

// ---- Overlay core datagrams (envelope, session header, hellos) ----

// Mixed into the envelope check byte (byte 3) of every core datagram.
inline constexpr uint8_t kCoreEnvelopeCheck8 = 0x5B;
// Proof of a connect-accepted answer: word B = acceptor's pasv index XOR
// this word XOR word C, and word A = word B modulo the modulus.
inline constexpr uint16_t kCoreConnectProofWord16 = 0x6A3D;
inline constexpr uint16_t kCoreConnectProofModulus16 = 40009;
// Global messages: the body is scrambled with (check word XOR the first
// word) and its check bytes are keyed with (payload length XOR the second).
inline constexpr uint16_t kCoreGlobalScrambleWord16 = 0x2E91;
inline constexpr uint16_t kCoreGlobalCheckWord16 = 0xB47C;
// Second halves of the 128-bit SipHash keys whose first half is the network
// key; they keep the three derivations apart from each other.
inline constexpr uint64_t kCoreNodeHelloKey64 = 0x7C1D5E93A06B48F2ULL;
inline constexpr uint64_t kCoreNodeAnswerKey64 = 0x3B84F0E6D2197CA5ULL;
inline constexpr uint64_t kCoreNetworkKeyCheckKey64 = 0xE5A92C470B3D816FULL;

}  // namespace wire
