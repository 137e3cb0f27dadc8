#include "base/pict_record.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Area(size_t size) {
  std::vector<uint8_t> area(size);
  for (size_t i = 0; i < size; ++i) area[i] = static_cast<uint8_t>(0xA0 + i);
  return area;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

PictRecordStatus Read(const std::vector<uint8_t>& area, uint64_t pixel_bytes, uint64_t image_bits,
                      std::vector<uint8_t>* out, uint16_t capacity = kPictMaxPayloadBytes) {
  out->assign(capacity + 1, 0xEE);
  uint16_t length = 0;
  const PictRecordStatus status = ReadPictRecord(area, pixel_bytes, image_bits, out->data(), capacity, &length);
  if (status == PictRecordStatus::kOk) out->resize(length);
  return status;
}

// Pins the format: a reader built with other constants or another layout
// cannot read the pictures of this one.
TEST(PictRecord, GoldenRecord) {
  std::vector<uint8_t> area = Area(40);
  ASSERT_EQ(WritePictRecord(area, 120, 960, Bytes("abcdefg"), 0x12345678, 0), PictRecordStatus::kOk);
  const std::vector<uint8_t> golden = {
      0x68, 0xA1, 0xA2, 0x50, 0x6A, 0x62, 0x0E, 0xB8,  // tag, own bytes, check, A, B, length
      0x78, 0xEE, 0x0F, 0xAC, 0x64, 0xC2, 0x16, 0xC3,  // record check
      0xE2, 0xE1, 0xE0, 0xE7, 0xE6, 0xFD, 0xC6,        // scrambled payload
      0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
  };
  EXPECT_EQ(area, golden);
  std::vector<uint8_t> out;
  ASSERT_EQ(Read(golden, 120, 960, &out), PictRecordStatus::kOk);
  EXPECT_EQ(out, Bytes("abcdefg"));
}

TEST(PictRecord, RoundTripsAndStaysInsideItsBytes) {
  struct Case {
    size_t payload, area;
  };
  // Small areas get no noise; large ones get noise after the payload.
  const Case cases[] = {{5, 25}, {6, 200}, {300, 320}, {300, 2000}, {kPictMaxPayloadBytes, 20000}};
  for (const Case& c : cases) {
    std::vector<uint8_t> payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> before = Area(c.area);
    std::vector<uint8_t> area = before;
    const uint64_t pixel_bytes = c.area * 3, bits = pixel_bytes * 8;
    ASSERT_EQ(WritePictRecord(area, pixel_bytes, bits, payload, 0xCAFEF00D, 0x1234567), PictRecordStatus::kOk);
    // Record, payload and at most 48 noise bytes; nothing beyond.
    const size_t touched_end = kPictRecordHeaderBytes + c.payload + 48;
    for (size_t i = std::min(touched_end, c.area); i < c.area; ++i) {
      ASSERT_EQ(area[i], before[i]) << "byte " << i << " changed, payload " << c.payload;
    }
    std::vector<uint8_t> out;
    ASSERT_EQ(Read(area, pixel_bytes, bits, &out), PictRecordStatus::kOk) << "payload " << c.payload;
    EXPECT_EQ(out, payload) << "payload " << c.payload;
  }
}

TEST(PictRecord, WriterRefusesAnAreaWithoutRoom) {
  std::vector<uint8_t> area = Area(24);
  const std::vector<uint8_t> before = area;
  EXPECT_EQ(WritePictRecord(area, 72, 576, Bytes("abcde"), 1, 1), PictRecordStatus::kAreaTooSmall);
  EXPECT_EQ(area, before) << "a refused record changed the picture";
}

TEST(PictRecord, ReaderRefusalsLeaveTheOutputAlone) {
  std::vector<uint8_t> good = Area(64);
  ASSERT_EQ(WritePictRecord(good, 192, 1536, Bytes("hello links"), 0x01020304, 0), PictRecordStatus::kOk);
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> area = good;
    area[at] = value;
    return area;
  };
  // Length fields that decode to 4 and to more than the area holds.
  const uint8_t a = good[4], b = good[5];
  auto length_bytes = [&](uint16_t length) {
    std::vector<uint8_t> area = good;
    area[6] = static_cast<uint8_t>(length) ^ b ^ 0x6B;
    area[7] = static_cast<uint8_t>(length >> 8) ^ a ^ 0xD2;
    return area;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> area;
    uint64_t pixel_bytes;
    uint16_t capacity;
    PictRecordStatus status;
  } cases[] = {
      {"area of 19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), 192, 100,
       PictRecordStatus::kAreaTooSmall},
      {"no tag", with(0, 'H'), 192, 100, PictRecordStatus::kUnknownType},
      {"length 4", length_bytes(4), 192, 100, PictRecordStatus::kBadLength},
      {"length past the area", length_bytes(49), 192, 100, PictRecordStatus::kBadLength},
      {"capacity one short", good, 192, 10, PictRecordStatus::kOutOfBuffer},
      {"stored payload byte changed", with(20, good[20] ^ 1), 192, 100, PictRecordStatus::kDataLost},
      {"picture's own byte changed", with(1, good[1] ^ 0x80), 192, 100, PictRecordStatus::kDataLost},
      {"picture of another size", good, 195, 100, PictRecordStatus::kRawData},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.capacity + 1, 0xEE);
    uint16_t length = 777;
    EXPECT_EQ(ReadPictRecord(c.area, c.pixel_bytes, c.pixel_bytes * 8, out.data(), c.capacity, &length), c.status)
        << c.what;
    EXPECT_EQ(length, 777) << c.what;
    EXPECT_EQ(out, std::vector<uint8_t>(c.capacity + 1, 0xEE)) << c.what;
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(Read(good, 192, 1536, &out, 11), PictRecordStatus::kOk) << "a capacity of exactly the length";
  EXPECT_EQ(out, Bytes("hello links"));
}

}  // namespace
