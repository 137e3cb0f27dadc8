#include "Ztp2p/ZtPacket.h"

#include <cstring>

#include "base/byte_order.h"

#include "base/wire_constants.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ztp2p {

namespace {

constexpr size_t kHeaderCheckOffset = 3;
constexpr size_t kCheckedRegionOffset = 8;
constexpr unsigned kChecksumRotation = 5;


constexpr uint64_t kEvenByteMask = 0x00FF00FF00FF00FFull;
constexpr size_t kSumWordsPerFold = 128;

}  // namespace

bool ZtPacketHeader::Decode(std::span<const uint8_t> d, ZtPacketHeader* out) {
  if (d.size() < kZtAckBytes || !out) return false;
  *out = ZtPacketHeader{};
  out->marker = d[0];
  out->type = d[1];
  out->half = d[2];
  out->headerCheck = d[3];
  out->sequence = LoadLe16(&d[4]);
  out->channelIndex = LoadLe16(&d[6]);
  if (d.size() >= kZtHeaderBytes) {
    out->payloadCheck = d[8];
    out->flag = d[9];
    out->sessionCounter = LoadLe16(&d[10]);
  }
  return true;
}

void ZtPacketHeader::Encode(uint8_t out[kZtHeaderBytes]) const {
  out[0] = marker;
  out[1] = type;
  out[2] = half;
  out[3] = headerCheck;
  StoreLe16(&out[4], sequence);
  StoreLe16(&out[6], channelIndex);
  out[8] = payloadCheck;
  out[9] = flag;
  StoreLe16(&out[10], sessionCounter);
}

uint8_t ZtPacketHeader::Checksum(std::span<const uint8_t> region) const {
  uint8_t b[4] = {static_cast<uint8_t>(marker ^ 0x40), static_cast<uint8_t>(half ^ 0x30), 0x20,
                  static_cast<uint8_t>(type ^ 0x10)};
  for (auto& x : b) x = static_cast<uint8_t>(~x);
  b[0] ^= static_cast<uint8_t>(sequence);
  b[1] ^= static_cast<uint8_t>(sequence >> 8);
  b[2] ^= static_cast<uint8_t>(channelIndex);
  b[3] ^= static_cast<uint8_t>(channelIndex >> 8);
  const uint16_t length = static_cast<uint16_t>(region.size());
  b[0] ^= static_cast<uint8_t>(length);
  b[1] ^= static_cast<uint8_t>(length >> 8);
  // Whole 4-byte groups go through the state as one word: the same mixing
  // as byte by byte, at a quarter of the steps. A step s = rotl(s ^ w, 5) is
  // linear in s and w, so over G groups of eight words the state ends as
  // rotl(s, 40 G) ^ XOR over groups g and words j of
  // rotl(w[g][j], 5 (8 - j) + 40 (G - 1 - g)). Rotations are modulo 32 and
  // 40 is 8 there, so a word's rotation depends only on j and on g modulo
  // 4: the groups are first XOR-ed together in 128-byte runs (no rotation,
  // no chain from one run to the next), and only the 32 words of that sum
  // are rotated, once each.
  uint32_t state = LoadLe32(b);
  const uint8_t* p = region.data();
  size_t left = region.size();
  constexpr unsigned k = kChecksumRotation;
  constexpr size_t kGroupBytes = 32, kRunBytes = 4 * kGroupBytes;
  const size_t groups = left / kGroupBytes;
  if (groups > 0) {
    const size_t whole = groups * kGroupBytes;
    size_t i = 0;
    uint64_t run[kRunBytes / 8] = {};
    for (; whole - i >= kRunBytes; i += kRunBytes)
      for (size_t w = 0; w < kRunBytes / 8; ++w) run[w] ^= LoadNative64(p + i + 8 * w);
    for (size_t w = 0; i + 8 * w < whole; ++w) run[w] ^= LoadNative64(p + i + 8 * w);
    uint8_t sum[kRunBytes];
    std::memcpy(sum, run, sizeof(sum));
    uint32_t mixed = 0;
    for (size_t m = 0; m < 4; ++m) {
      const uint8_t* q = sum + m * kGroupBytes;
      const uint32_t words = (Rotl32(LoadLe32(q), 8 * k % 32) ^ Rotl32(LoadLe32(q + 4), 7 * k % 32)) ^
                             (Rotl32(LoadLe32(q + 8), 6 * k % 32) ^ Rotl32(LoadLe32(q + 12), 5 * k % 32)) ^
                             (Rotl32(LoadLe32(q + 16), 4 * k % 32) ^ Rotl32(LoadLe32(q + 20), 3 * k % 32)) ^
                             (Rotl32(LoadLe32(q + 24), 2 * k % 32) ^ Rotl32(LoadLe32(q + 28), k));
      // Group g lies at m = g mod 4 of its run; G - 1 - g is then
      // (G - 1 - m) mod 4.
      mixed ^= Rotl32(words, static_cast<unsigned>(8 * k * ((groups - 1 - m) % 4) % 32));
    }
    state = Rotl32(state, static_cast<unsigned>(8 * k * groups % 32)) ^ mixed;
    p += whole;
    left -= whole;
  }
  for (; left >= 4; p += 4, left -= 4)
    state = Rotl32(state ^ LoadLe32(p), kChecksumRotation);
  StoreLe32(b, state);
  for (size_t i = 0; i < left; ++i) b[i] ^= p[i];
  const uint8_t r = static_cast<uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3]);
  return r == 0 ? 255 : r;
}

bool ZtPacketHeader::Check(std::span<const uint8_t> d) {
  if (d.size() < kZtAckBytes || d.size() > kZtMaxDatagramBytes) return false;
  ZtPacketHeader h;
  Decode(d, &h);
  if (h.headerCheck == 0) return false;
  if (h.marker == kZtMarkerPort || h.marker == kZtMarkerAccept) {
    if (h.type == kZtTypeAck ? d.size() != kZtAckBytes : d.size() < kZtHeaderBytes) return false;
  } else if (h.marker == kZtMarkerWake) {
    if (d.size() != kZtHeaderBytes) return false;
  } else {
    return false;
  }
  return h.Checksum(d.subspan(kCheckedRegionOffset)) == h.headerCheck;
}

void ZtSealDatagram(std::span<uint8_t> d, uint8_t marker) {
  if (d.size() < kZtAckBytes) return;
  d[0] = marker;
  ZtPacketHeader h;
  ZtPacketHeader::Decode(d, &h);
  d[kHeaderCheckOffset] = h.Checksum(d.subspan(kCheckedRegionOffset));
}

namespace {

// The payload check of `n` bytes at `p`; with kCopy, the bytes are also
// stored at `to` as they are read, in the same pass.
template <bool kCopy>
uint8_t PayloadChecksum(const uint8_t* p, size_t n, uint8_t* to) {
  // Byte by byte, byte i is XOR-ed into x[i % 2] while the other x is
  // inverted; XOR and inversion commute, so x[0] is the XOR of the even
  // bytes inverted once per odd index, x[1] the XOR of the odd bytes
  // inverted once per even index. Both and the byte sum are taken eight
  // bytes at a time.
  uint64_t folded = 0;
  uint32_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: the XOR of two words side by side, and the byte
  // sums of each half added in 64-bit lanes.
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    __m128i x = zero, sums = zero;
    for (; n - i >= 16; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), v);
      x = _mm_xor_si128(x, v);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
    }
    folded = static_cast<uint64_t>(_mm_cvtsi128_si64(x)) ^
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
    sum = static_cast<uint32_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  while (n - i >= 8) {
    // 16-bit lanes of byte pairs hold at most 510 per word: 128 words fit.
    uint64_t lanes = 0;
    for (size_t k = 0; k < kSumWordsPerFold && n - i >= 8; ++k, i += 8) {
      const uint64_t w = LoadLe64(p + i);
      if constexpr (kCopy) std::memcpy(to + i, p + i, 8);
      folded ^= w;
      lanes += (w & kEvenByteMask) + ((w >> 8) & kEvenByteMask);
    }
    sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                 ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
  }
  folded ^= folded >> 32;
  folded ^= folded >> 16;
  uint8_t x[2] = {static_cast<uint8_t>(folded), static_cast<uint8_t>(folded >> 8)};
  for (; i < n; ++i) {
    if constexpr (kCopy) to[i] = p[i];
    x[i % 2] ^= p[i];
    sum += p[i];
  }
  if ((n / 2) % 2) x[0] = static_cast<uint8_t>(~x[0]);
  if (((n + 1) / 2) % 2) x[1] = static_cast<uint8_t>(~x[1]);
  const uint16_t w = static_cast<uint16_t>(static_cast<uint16_t>(sum) ^ (x[0] + 256 * x[1]));
  const uint8_t r = static_cast<uint8_t>((w & 0xFF) ^ (w >> 8));
  return r == 0 ? 255 : r;
}

}  // namespace

uint8_t ZtPayloadChecksum(std::span<const uint8_t> data) {
  return PayloadChecksum<false>(data.data(), data.size(), nullptr);
}

uint8_t ZtCopyWithPayloadChecksum(uint8_t* to, std::span<const uint8_t> data) {
  return PayloadChecksum<true>(data.data(), data.size(), to);
}

void ZtScrambleWithWord(std::span<uint8_t> data, uint16_t key) {
  uint8_t k[2] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)};
  if (k[0] == 0) k[0] = wire::kZt2ScrambleZeroKey0Byte8;
  if (k[1] == 0) k[1] = wire::kZt2ScrambleZeroKey1Byte8;
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t position = (i + (i % 2) + wire::kZt2ScramblePositionAddend8) %
                            wire::kZt2ScramblePositionModulus8;
    data[i] ^= static_cast<uint8_t>(k[i % 2] ^ position);
  }
}

void ZtXorWithText(std::span<uint8_t> data) {
  constexpr size_t n = sizeof(wire::kZt2HandshakeXorText5) - 1;
  for (size_t i = 0; i < data.size(); ++i)
    data[i] ^= static_cast<uint8_t>(wire::kZt2HandshakeXorText5[i % n]);
}

bool ZtTypeLengthAccepted(uint8_t marker, uint8_t type, size_t length) {
  if (length > kZtMaxDatagramBytes) return false;
  switch (type) {
    case kZtTypeMessage:
    case kZtTypeAnnounce:
      return length >= kZtHeaderBytes + 3;
    case kZtTypeData:
      return length >= kZtHeaderBytes + 1;
    case kZtTypeAck:
      return length == kZtAckBytes;
    case kZtTypeHeld:
    case kZtTypeClose:
    case kZtTypeLeave:
      return length == kZtHeaderBytes;
    case kZtTypeHandshake:
      return length >= kZtHeaderBytes + 4;
    case kZtTypeWake:
      return marker == kZtMarkerWake && length == kZtHeaderBytes;
    default:
      return length >= kZtHeaderBytes;
  }
}

}  // namespace ztp2p
