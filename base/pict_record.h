// The link-in-image record: a short payload hidden, scrambled and checked, in
// the first bytes of a picture's top row of pixels ("the record area"):
//
//   offset  size    content
//   0       1       'h', the record tag
//   1       2       the picture's own bytes, left as they are
//   3       1       payload check: XOR of the complements of the plain
//                   payload bytes, XOR the second size byte
//   4       1       random byte A (tick bytes 0 and 3 XOR-ed)
//   5       1       random byte B (tick bytes 1 and 2 XOR-ed)
//   6       1       payload length low byte XOR B XOR the low length mask
//   7       1       payload length high byte XOR A XOR the high length mask
//   8       8       record check over the stored payload (little-endian)
//   16      length  the scrambled payload
//
// The size bytes come from the picture's pixel bytes and image bits, so a
// record reads back only from a picture of the same size and depth. The
// format constants are in wire_constants.h. Every read stays inside the area.
#pragma once

#include <cstdint>
#include <span>

inline constexpr size_t kPictRecordHeaderBytes = 16;
inline constexpr size_t kPictMinPayloadBytes = 5;
inline constexpr size_t kPictMaxPayloadBytes = 16000;
// An area must be this much longer than the payload to take a record.
inline constexpr size_t kPictWriteSlackBytes = 20;
// Smallest area a reader looks at.
inline constexpr size_t kPictMinReadAreaBytes = 20;

enum class PictRecordStatus {
  kOk,
  kAreaTooSmall,   // the area cannot hold a record
  kUnknownType,    // no record tag
  kBadLength,      // the stored length does not fit the area or the format
  kOutOfBuffer,    // the stored length is over the caller's capacity
  kDataLost,       // the record check does not match
  kRawData,        // the payload check does not match
};

struct PictSizeBytes {
  uint8_t first = 0, second = 0, third = 0;
};
PictSizeBytes PictSizeBytesFor(uint64_t pixel_bytes, uint64_t image_bits);

// Writes the record for `payload` into `area`. `tick` gives the random bytes;
// `noise_seed` the noise written after the payload when the area is more
// than 100 bytes longer than it. kAreaTooSmall when the area is shorter than
// the payload plus kPictWriteSlackBytes or the payload is too long.
PictRecordStatus WritePictRecord(std::span<uint8_t> area, uint64_t pixel_bytes, uint64_t image_bits,
                                 std::span<const uint8_t> payload, uint32_t tick, uint32_t noise_seed);

// Reads the record from `area` into `out`, which holds `capacity` payload
// bytes and one more for a terminating zero. `out` and `length` are written
// only on kOk.
PictRecordStatus ReadPictRecord(std::span<const uint8_t> area, uint64_t pixel_bytes, uint64_t image_bits,
                                uint8_t* out, uint16_t capacity, uint16_t* length);
