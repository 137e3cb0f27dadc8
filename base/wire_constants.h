// Protocol constants that every node of one network must share: scrambles,
// proof words, login token constants, image record format, greeting protocol
// number, rotation amounts and suffix texts. They live here, grouped by role
// and named with their width, so that the libraries, the servers and the
// client cannot drift apart. Each group is added by the code that first
// speaks it, with golden tests beside that code.
#pragma once

#include <cstdint>

namespace wire {

// ZT2 transfer protocol: the text scrambles of message, announce and
// handshake payloads, and the proof words of the session handshake.
// Every transfer core of one network must use the same values.
inline constexpr char kZt2HandshakeXorText5[6] = "q7Zt%";  // 5 key characters
inline constexpr uint8_t kZt2ScrambleZeroKey0Byte8 = 0x5B;  // stands in for a key low byte of 0
inline constexpr uint8_t kZt2ScrambleZeroKey1Byte8 = 0xC6;  // stands in for a key high byte of 0
inline constexpr uint8_t kZt2ScramblePositionAddend8 = 13;
inline constexpr uint8_t kZt2ScramblePositionModulus8 = 241;
inline constexpr uint64_t kZt2ProofConstant64 = 0x6A09E667F3BCC908ULL;
inline constexpr uint64_t kZt2DeriveInitialState64[4] = {
    0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL, 0xA54FF53A5F1D36F1ULL, 0x510E527FADE682D1ULL};
inline constexpr uint8_t kZt2DeriveRotationModulus8 = 61;  // rotations 1..61
inline constexpr uint8_t kZt2DeriveSwapModulus8 = 23;      // swap partner bytes 4..29
inline constexpr uint8_t kZt2DeriveMaskByte8 = 0xA5;
inline constexpr uint8_t kZt2MixTextRotation8 = 11;  // after each eighth text byte
inline constexpr uint8_t kZt2MixWordRotation8 = 23;  // after each proof word

}  // namespace wire
