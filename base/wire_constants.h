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
// Private networks: the words of connect, connect-accepted, login and
// login-accepted are SipHash-2-4 values keyed with the network key and these
// second halves, over the fresh values of the handshake they belong to.
inline constexpr uint64_t kCoreConnectWordKey64 = 0x2C7E91B4D3F0A65DULL;
inline constexpr uint64_t kCoreAcceptProofKey64 = 0xB16F3A0E85C7D249ULL;
inline constexpr uint64_t kCoreLoginWordKey64 = 0x5ED2946B1AC08F73ULL;
inline constexpr uint64_t kCoreLoginAcceptedKey64 = 0x83A5C7F92E41B06DULL;
// Private networks: the session keys in word A of connect, login and
// login-accepted travel XORed with a mask keyed with the network key and
// this second half, over the handshake's fresh values.
inline constexpr uint64_t kCoreKeyMaskKey64 = 0x6D1B47E0C93A52F8ULL;
// Word B of a keep-alive answer: SipHash-2-4 keyed with the network key and
// this second half over the session's check word, both session keys and the
// keep-alive's word C, so that a probe's answer cannot come from a capture.
inline constexpr uint64_t kCoreKeepAliveProofKey64 = 0xA7396E0D52C4B81FULL;
// Private networks: word B of a connect-refused answer that gives the
// initiator the check word to connect with (in word A), which proves that
// the initiator receives what is sent to its address.
inline constexpr uint16_t kCoreReturnWordMark16 = 0x52A7;
// Login answers of the session handshake in public mode: SipHash-2-4 keyed
// with these two halves over a session key and two first sequence numbers.
inline constexpr uint64_t kCoreLoginAnswerKey64 = 0x94D2A7165BE03C8FULL;
inline constexpr uint64_t kCoreLoginAnswerKey64b = 0x1F6B83C52D94E07AULL;

// Peer files ----------------------------------------------------------------
// Mask of the scrambled peer-file lines that begin with "X1": data byte i is
// also XORed with byte ((i + 1) mod 8) of this word, counted from the least
// significant. Readers and writers of such lines must use the same value.
inline constexpr uint64_t kCorePeerLineMask64 = 0x94E2C1785A3DB60FULL;

// Command-port administrator login ("ALOG") -------------------------------------
// The user name and password fields of an "ALOG" line: each text (at most 32
// bytes, zero-filled) is read as four little-endian 64-bit words, and word i
// goes out as (plain_i + k_i) XOR rotl(previous field word, kAlogChainRotation8),
// k_i drawn from a key stream seeded with the line's time value XOR the seed.
// The console writes these fields and the serving node reads them back.
inline constexpr uint64_t kAlogSeed64 = 0x6C8E9CF570932BD5ULL;
inline constexpr uint64_t kAlogStreamIncrement64 = 0x9E3779B97F4A7C15ULL;
inline constexpr uint8_t kAlogChainRotation8 = 17;

// Link-in-image record ------------------------------------------------------
// The record that hides a text in the first bytes of a picture's top row of
// pixels (CPictUrlCode). A writer and a reader with different values cannot
// read each other's pictures.
//
// Record bytes 6 and 7 hold the payload length XOR these masks (and XOR the
// record's two random bytes).
inline constexpr uint8_t kPictLengthMaskLow8 = 0x6B;
inline constexpr uint8_t kPictLengthMaskHigh8 = 0xD2;
// Starting value of the 64-bit record check over the stored payload bytes.
inline constexpr uint64_t kPictRecordCheckStart64 = 0x5D3A9C17E4B2680FULL;
// The three size bytes tie a record to the picture's size and depth. Each is
// taken modulo kPictSizeModulus:
//   first  (payload bytes 0 to 4): pixel bytes / D1 * M1 + A1
//   second (payload check):        (pixel bytes / D2 + image bits / D3) * M2 + A2
//   third  (running scramble):     pixel bytes / D4 * M3 + image bits / D5 * M4 + A3
inline constexpr uint64_t kPictSizeModulus = 251;
inline constexpr uint64_t kPictSize1Divisor = 3;
inline constexpr uint64_t kPictSize1Multiplier = 29;
inline constexpr uint64_t kPictSize1Addend = 117;
inline constexpr uint64_t kPictSize2PixelDivisor = 5;
inline constexpr uint64_t kPictSize2BitDivisor = 7;
inline constexpr uint64_t kPictSize2Multiplier = 43;
inline constexpr uint64_t kPictSize2Addend = 61;
inline constexpr uint64_t kPictSize3PixelDivisor = 11;
inline constexpr uint64_t kPictSize3PixelMultiplier = 17;
inline constexpr uint64_t kPictSize3BitDivisor = 13;
inline constexpr uint64_t kPictSize3BitMultiplier = 89;
inline constexpr uint64_t kPictSize3Addend = 199;
// Position byte of payload byte j (from 5 on): (j * multiplier + addend)
// modulo modulus.
inline constexpr uint32_t kPictPositionMultiplier = 149;
inline constexpr uint32_t kPictPositionAddend = 73;
inline constexpr uint32_t kPictPositionModulus = 241;

// ZT2 transfer protocol -------------------------------------------------------
// The text scrambles of message, announce and handshake payloads, and the
// proof words of the session handshake. Every transfer core of one network
// must use the same values.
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

// Stored passwords ----------------------------------------------------------------
// The scrambled hexadecimal form of the account names and passwords in the
// serving node's account file. The administration tool writes it and the
// node reads it: both must start the check word from the same value.
inline constexpr uint32_t kStoredPasswordCheckStart32 = 0x3C6A91E5u;
// Mixed into the filler word, which no reader checks.
inline constexpr uint32_t kStoredPasswordFiller32 = 0xA7D24B19u;

// Private network keys ------------------------------------------------------------
// The values every program of a private network derives from the key file
// (four 64-bit keys and a text): the key text (also the authentication
// server's identity text), the network key given to the overlay core, the
// three login words, the 32-byte transfer key and the 32-byte session block.
// The serving node, the authentication server and the client must derive
// them alike.
inline constexpr uint64_t kKeyMixWord64 = 0xC2B2AE3D27D4EB4FULL;
inline constexpr uint64_t kKeyMixMultiplier64 = 0x9E3779B97F4A7C15ULL;  // odd
inline constexpr uint8_t kKeyMixRotation8 = 27;
inline constexpr uint8_t kKeyMixShift8 = 31;
inline constexpr uint64_t kKeyTextFirstSeed64 = 0x243F6A8885A308D3ULL;
inline constexpr uint64_t kKeyTextSecondSeed64 = 0x13198A2E03707344ULL;
inline constexpr uint64_t kNetworkKeySeed64 = 0xA4093822299F31D0ULL;
inline constexpr uint64_t kLoginKeySeed64 = 0x082EFA98EC4E6C89ULL;
inline constexpr uint64_t kTransferKeySeed64 = 0x452821E638D01377ULL;
inline constexpr uint64_t kSessionKeySeed64 = 0xBE5466CF34E90C6CULL;
// Mixed with the index of each output word of a block.
inline constexpr uint64_t kKeyBlockWord64 = 0xC0AC29B7C97C50DDULL;

// Nimb command port ---------------------------------------------------------------
// What a serving node's command port and the transfer library's client of it
// share. The greeting carries the protocol number (eight decimal digits) by
// which a client recognises a serving node.
inline constexpr uint32_t kNimbProtocolNumber32 = 47193028;
// A file request's tick is mixed into its check word; a tick of 0 is sent
// as this word instead.
inline constexpr uint32_t kNimbTickSubstitute32 = 0x5EC3A217u;
// Private login: the login value is the tick plus the process id times this
// multiplier; its proof starts as the value XOR transfer key word 0, is
// rotated left by amounts 0 to 2, each followed by the XOR of the next key
// word, and rotated last by amount 3; the proof text is that value in
// upper-case hexadecimal followed by the 14-letter suffix.
inline constexpr uint64_t kNimbPrivateLoginMultiplier64 = 0x2545F4914F6CDD1DULL;  // odd
inline constexpr uint8_t kNimbProofRotation8[4] = {13, 29, 41, 7};
inline constexpr char kNimbProofSuffixText14[15] = "QuillmarLedger";
// Private file request: its check word is the open request's check word
// XOR each transfer key word rotated left by its own amount.
inline constexpr uint8_t kNimbPrivateRequestRotation8[4] = {5, 19, 37, 53};

// Peer command lines: the private-mode login ----------------------------------
// MixRecord64, the fold of an authorization record (four 64-bit words) that
// a ZLOG line carries and the accepting node compares with its own: word i
// is rotated left by its rotation and complemented for odd i, and each word
// is mixed into the running value (XOR, rotate, multiply) from the start
// value; the result is complemented. Clients and serving nodes must fold
// alike.
inline constexpr uint64_t kPeerRecordMixStart64 = 0x6C8E9CF570932BD5ULL;
inline constexpr uint64_t kPeerRecordMixMultiplier64 = 0x9E3779B97F4A7C15ULL;  // odd
inline constexpr uint8_t kPeerRecordMixWordRotation8[4] = {7, 23, 41, 59};
inline constexpr uint8_t kPeerRecordMixValueRotation8 = 29;

// Authentication protocol --------------------------------------------------------
// The datagram scramble: a keystream over the payload from a 32-bit key made
// of the datagram's two key values, key = first * kAuthScrambleMultiplier32
// XOR rotl(second, kAuthScrambleRotation8) XOR kAuthScrambleWord32; byte i
// is XORed with key byte (i mod 4) plus (i div 4) * kAuthScrambleStep8, and
// with (i * kAuthScramblePositionMultiplier8 + kAuthScramblePositionAddend8).
// The client and the server must use the same values.
inline constexpr uint32_t kAuthScrambleMultiplier32 = 0x2C1B3C6Du;  // odd
inline constexpr uint8_t kAuthScrambleRotation8 = 13;
inline constexpr uint32_t kAuthScrambleWord32 = 0x5A17E3C9u;
inline constexpr uint8_t kAuthScrambleStep8 = 0x3B;
inline constexpr uint8_t kAuthScramblePositionMultiplier8 = 0x95;
inline constexpr uint8_t kAuthScramblePositionAddend8 = 0x59;
// The credential scramble of the AUTH request's 128-byte name and password
// block: a 64-bit keystream (the increment and mix of a split-mix generator)
// seeded with (first << 32 | second) XOR the seed, one word per 8 bytes,
// each word's bytes taken least significant first.
inline constexpr uint64_t kAuthCredentialSeed64 = 0xD1B54A32D192ED03ULL;
inline constexpr uint64_t kAuthCredentialIncrement64 = 0x9E3779B97F4A7C15ULL;
inline constexpr uint64_t kAuthCredentialMix1_64 = 0xBF58476D1CE4E5B9ULL;
inline constexpr uint64_t kAuthCredentialMix2_64 = 0x94D049BB133111EBULL;

// UDP alive probes of the serving node ---------------------------------------
// The file probe's two check words: a 64-bit fold (v = rotl(v XOR word,
// kAliveFoldRotation8) * kAliveFoldMultiplier64, then v XOR= v >> 29) from
// its own start value over the file's quick-hash words and the node's two
// start-up values, and over the total-hash words alone.
inline constexpr uint64_t kAliveQuickCheckStart64 = 0x3F84D5B5B5470917ULL;
inline constexpr uint64_t kAliveTotalCheckStart64 = 0xA4093822299F31D0ULL;
inline constexpr uint64_t kAliveFoldMultiplier64 = 0x9E3779B97F4A7C15ULL;  // odd
inline constexpr uint8_t kAliveFoldRotation8 = 23;
// The sub-site probe's kind byte (byte 0) and marker (bytes 8..9).
inline constexpr uint8_t kAliveSubSiteKind8 = 0x5C;
inline constexpr uint16_t kAliveSubSiteMarker16 = 0xA17E;
// The sub-site checks: a 32-bit byte fold (h = (h XOR byte) * 0x01000193,
// finished by h XOR= h >> 15, h *= kAliveByteFinish32, h XOR= h >> 13) from
// these start values. The probe's 16-bit check is the low half of the fold of
// bytes 1..7, its 32-bit check the fold of bytes 1..11; the answer's 8-bit
// check is the low byte of the fold of bytes 0..24 and 26..27, its 32-bit
// check the fold of the same bytes and then the request value's four bytes.
inline constexpr uint32_t kAliveProbeCheck16Start32 = 0x6D2B79F5u;
inline constexpr uint32_t kAliveProbeCheck32Start32 = 0x1B873593u;
inline constexpr uint32_t kAliveAnswerCheck8Start32 = 0xCC9E2D51u;
inline constexpr uint32_t kAliveAnswerCheck32Start32 = 0xE6546B64u;
inline constexpr uint32_t kAliveByteFinish32 = 0x85EBCA6Bu;  // odd

}  // namespace wire
