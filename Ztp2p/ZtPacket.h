// ZT2 datagrams: the 12-byte header (the acknowledgement is its first 8
// bytes alone), the acceptance test of a received datagram, the two check
// bytes and the two payload scramblers. All multi-byte header fields are
// 16-bit little-endian words; the header is read and written byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ztp2p {

inline constexpr size_t kZtHeaderBytes = 12;
inline constexpr size_t kZtAckBytes = 8;
inline constexpr size_t kZtMaxPayloadBytes = 1400;
inline constexpr size_t kZtMaxDatagramBytes = kZtHeaderBytes + kZtMaxPayloadBytes;  // 1412

// Byte 0: who sent the datagram.
inline constexpr uint8_t kZtMarkerPort = 0xA3;    // the sender's channel opened the session
inline constexpr uint8_t kZtMarkerAccept = 0xD6;  // the sender's channel accepted it
inline constexpr uint8_t kZtMarkerWake = 0xE8;    // wake-up from the core's own task thread

// Byte 9 of a wake-up.
inline constexpr uint8_t kZtWakeFlag = 134;
// Byte 2 of a wake-up that asks for the session request of a new port channel.
inline constexpr uint8_t kZtWakeHandshakeHalf = 255;
// Byte 9 of an announcement.
inline constexpr uint8_t kZtAnnounceFlag = 8;

enum ZtPacketType : uint8_t {
  kZtTypeMessage = 1,
  kZtTypeData = 2,
  kZtTypeAck = 4,
  kZtTypeIgnored5 = 5,
  kZtTypeHeld = 6,
  kZtTypeAnnounce = 7,
  kZtTypeHandshake = 8,
  kZtTypeWake = 10,
  kZtTypeClose = 14,
  kZtTypeLeave = 15,
};

// Handshake steps carried in byte 9 of a type 8 datagram.
enum ZtHandshakeFlag : uint8_t {
  kZtHandshakeRequest = 1,
  kZtHandshakeOk = 2,
  kZtHandshakeSucc = 3,
  kZtHandshakeRefusal = 255,
};

struct ZtPacketHeader {
  uint8_t marker = 0;
  uint8_t type = 0;
  uint8_t half = 0;
  uint8_t headerCheck = 0;
  uint16_t sequence = 0;
  uint16_t channelIndex = 0;
  uint8_t payloadCheck = 0;  // bytes 8..11 do not exist in an acknowledgement
  uint8_t flag = 0;
  uint16_t sessionCounter = 0;

  // Reads the first 8 bytes, and bytes 8..11 when the datagram has them.
  // False when it is shorter than 8 bytes.
  static bool Decode(std::span<const uint8_t> datagram, ZtPacketHeader* out);
  // Writes all 12 bytes.
  void Encode(uint8_t out[kZtHeaderBytes]) const;

  // The header check over `region` (the datagram from offset 8), with this
  // header's bytes 0, 1, 2 and 4..7. Never 0.
  uint8_t Checksum(std::span<const uint8_t> region) const;

  // The acceptance test of a received datagram of 8..1412 bytes.
  static bool Check(std::span<const uint8_t> datagram);
};

// Stores `marker` in byte 0 and the header check of the datagram in byte 3.
// `datagram` holds at least 8 bytes, its other header fields already set.
void ZtSealDatagram(std::span<uint8_t> datagram, uint8_t marker);

// The check byte of a payload, taken before scrambling. Never 0; 255 for an
// empty payload. Lengths are taken as 16 bits.
uint8_t ZtPayloadChecksum(std::span<const uint8_t> data);
// The same check, with the payload copied to `to` (room for all of it, not
// overlapping it) in the same pass.
uint8_t ZtCopyWithPayloadChecksum(uint8_t* to, std::span<const uint8_t> data);

// In-place scramble keyed by a 16-bit word; its own inverse for one key.
void ZtScrambleWithWord(std::span<uint8_t> data, uint16_t key);

// In-place XOR with the handshake key text; its own inverse.
void ZtXorWithText(std::span<uint8_t> data);

// The per-type length rule that the dispatch applies after Check: whether a
// datagram of `type` and `length` bytes is handled at all (types without a
// handler pass when they meet the general rule of Check).
bool ZtTypeLengthAccepted(uint8_t marker, uint8_t type, size_t length);

}  // namespace ztp2p
