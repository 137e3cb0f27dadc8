#include "base/pict_record.h"
#include "base/byte_order.h"

#include <array>
#include <vector>

#include "base/wire_constants.h"

namespace {

constexpr uint8_t kRecordTag = 'h';
constexpr size_t kTagAt = 0;
constexpr size_t kPayloadCheckAt = 3;
constexpr size_t kRandomAAt = 4;
constexpr size_t kRandomBAt = 5;
constexpr size_t kLengthLowAt = 6;
constexpr size_t kLengthHighAt = 7;
constexpr size_t kRecordCheckAt = 8;
constexpr size_t kCheckBytes = 8;
// Payload bytes 0 to 4 are scrambled alone, the rest with a running byte.
constexpr size_t kPlainScrambleBytes = 5;
// Noise after the payload: only in areas longer than the payload plus this,
// and at most this many bytes.
constexpr size_t kNoiseThresholdBytes = 100;
constexpr uint32_t kNoiseMaxBytes = 48;
constexpr uint32_t kNoisePositionMultiplier = 131;

uint8_t SizeByte(uint64_t value) { return static_cast<uint8_t>(value % wire::kPictSizeModulus); }

uint8_t PositionByte(size_t j) {
  return static_cast<uint8_t>((j * wire::kPictPositionMultiplier + wire::kPictPositionAddend) %
                              wire::kPictPositionModulus);
}

uint8_t PayloadCheck(std::span<const uint8_t> plain, uint8_t size_byte) {
  uint8_t check = 0;
  for (uint8_t p : plain) check ^= static_cast<uint8_t>(~p);
  return check ^ size_byte;
}

uint8_t Flip(uint8_t a, uint8_t b) { return static_cast<uint8_t>(~(a ^ b)); }

// The 64-bit check over the stored payload, folded with record bytes 0 to 7.
uint64_t RecordCheck(std::span<const uint8_t> stored, std::span<const uint8_t> record_head) {
  std::array<uint8_t, kCheckBytes> b;
  for (size_t i = 0; i < kCheckBytes; ++i) b[i] = static_cast<uint8_t>(wire::kPictRecordCheckStart64 >> (8 * i));
  for (size_t k = 0; k < stored.size(); ++k) {
    const uint8_t s = stored[k];
    b[k % 5] = Flip(b[k % 5], s);
    b[7] = Flip(b[7], s);
    if (k % 3 == 0) b[5] = Flip(b[5], s);
    if (k % 2 == 0) b[6] = Flip(b[6], s);
  }
  uint64_t check = 0;
  for (size_t i = 0; i < kCheckBytes; ++i) check |= static_cast<uint64_t>(b[i] ^ record_head[i]) << (8 * i);
  return check;
}

void Scramble(std::span<const uint8_t> plain, uint8_t a, uint8_t b, const PictSizeBytes& sizes,
              std::span<uint8_t> stored) {
  uint8_t running = b ^ sizes.third;
  for (size_t j = 0; j < plain.size(); ++j) {
    if (j < kPlainScrambleBytes) {
      stored[j] = static_cast<uint8_t>(~plain[j] ^ a ^ sizes.first);
    } else {
      running ^= plain[j];
      stored[j] = static_cast<uint8_t>(~running ^ PositionByte(j));
    }
  }
}

void Unscramble(std::span<const uint8_t> stored, uint8_t a, uint8_t b, const PictSizeBytes& sizes,
                std::span<uint8_t> plain) {
  uint8_t running = b ^ sizes.third;
  for (size_t j = 0; j < stored.size(); ++j) {
    if (j < kPlainScrambleBytes) {
      plain[j] = static_cast<uint8_t>(~(stored[j] ^ a ^ sizes.first));
    } else {
      const uint8_t next = static_cast<uint8_t>(~(stored[j] ^ PositionByte(j)));
      plain[j] = next ^ running;
      running = next;
    }
  }
}

// Disguises the bytes after the payload so that the record's end does not
// show as an edge in the picture.
void AddNoise(std::span<uint8_t> area, size_t payload_end, uint32_t seed) {
  if (area.size() <= payload_end - kPictRecordHeaderBytes + kNoiseThresholdBytes) return;
  const uint8_t seed_bytes[4] = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8),
                                 static_cast<uint8_t>(seed >> 16), static_cast<uint8_t>(seed >> 24)};
  const uint32_t count = 1 + seed % kNoiseMaxBytes;
  for (uint32_t i = 0; i < count && payload_end + i < area.size(); ++i) {
    const size_t at = payload_end + i;
    area[at] ^= static_cast<uint8_t>(at * kNoisePositionMultiplier) ^ seed_bytes[i % 4];
  }
}

}  // namespace

PictSizeBytes PictSizeBytesFor(uint64_t pixel_bytes, uint64_t image_bits) {
  using namespace wire;
  PictSizeBytes s;
  s.first = SizeByte(pixel_bytes / kPictSize1Divisor * kPictSize1Multiplier + kPictSize1Addend);
  s.second = SizeByte((pixel_bytes / kPictSize2PixelDivisor + image_bits / kPictSize2BitDivisor) *
                          kPictSize2Multiplier +
                      kPictSize2Addend);
  s.third = SizeByte(pixel_bytes / kPictSize3PixelDivisor * kPictSize3PixelMultiplier +
                     image_bits / kPictSize3BitDivisor * kPictSize3BitMultiplier + kPictSize3Addend);
  return s;
}

PictRecordStatus WritePictRecord(std::span<uint8_t> area, uint64_t pixel_bytes, uint64_t image_bits,
                                 std::span<const uint8_t> payload, uint32_t tick, uint32_t noise_seed) {
  if (payload.size() > kPictMaxPayloadBytes || area.size() < payload.size() + kPictWriteSlackBytes) {
    return PictRecordStatus::kAreaTooSmall;
  }
  const PictSizeBytes sizes = PictSizeBytesFor(pixel_bytes, image_bits);
  const uint8_t a = static_cast<uint8_t>(tick ^ (tick >> 24));
  const uint8_t b = static_cast<uint8_t>((tick >> 8) ^ (tick >> 16));
  const uint16_t length = static_cast<uint16_t>(payload.size());
  area[kTagAt] = kRecordTag;
  area[kPayloadCheckAt] = PayloadCheck(payload, sizes.second);
  area[kRandomAAt] = a;
  area[kRandomBAt] = b;
  area[kLengthLowAt] = static_cast<uint8_t>(length) ^ b ^ wire::kPictLengthMaskLow8;
  area[kLengthHighAt] = static_cast<uint8_t>(length >> 8) ^ a ^ wire::kPictLengthMaskHigh8;
  std::span<uint8_t> stored = area.subspan(kPictRecordHeaderBytes, payload.size());
  Scramble(payload, a, b, sizes, stored);
  AddNoise(area, kPictRecordHeaderBytes + payload.size(), noise_seed);
  StoreLe64(area.data() + kRecordCheckAt, RecordCheck(stored, area.first(kCheckBytes)));
  return PictRecordStatus::kOk;
}

PictRecordStatus ReadPictRecord(std::span<const uint8_t> area, uint64_t pixel_bytes, uint64_t image_bits,
                                uint8_t* out, uint16_t capacity, uint16_t* length) {
  if (area.size() < kPictMinReadAreaBytes) return PictRecordStatus::kAreaTooSmall;
  if (area[kTagAt] != kRecordTag) return PictRecordStatus::kUnknownType;
  const uint8_t a = area[kRandomAAt];
  const uint8_t b = area[kRandomBAt];
  const size_t stored_length = static_cast<size_t>(area[kLengthLowAt] ^ b ^ wire::kPictLengthMaskLow8) |
                               static_cast<size_t>(area[kLengthHighAt] ^ a ^ wire::kPictLengthMaskHigh8) << 8;
  if (stored_length < kPictMinPayloadBytes || stored_length + kPictRecordHeaderBytes > area.size() ||
      stored_length > kPictMaxPayloadBytes) {
    return PictRecordStatus::kBadLength;
  }
  if (out == nullptr || length == nullptr || stored_length > capacity) return PictRecordStatus::kOutOfBuffer;
  std::span<const uint8_t> stored = area.subspan(kPictRecordHeaderBytes, stored_length);
  if (RecordCheck(stored, area.first(kCheckBytes)) != LoadLe64(area.data() + kRecordCheckAt)) {
    return PictRecordStatus::kDataLost;
  }
  const PictSizeBytes sizes = PictSizeBytesFor(pixel_bytes, image_bits);
  std::vector<uint8_t> plain(stored_length);
  Unscramble(stored, a, b, sizes, plain);
  if (PayloadCheck(plain, sizes.second) != area[kPayloadCheckAt]) return PictRecordStatus::kRawData;
  std::copy(plain.begin(), plain.end(), out);
  out[stored_length] = 0;
  *length = static_cast<uint16_t>(stored_length);
  return PictRecordStatus::kOk;
}
