// Pictures with hidden links come from other users: read any bytes both as a
// picture file (PNG or BMP) carrying a record and as a bare record area.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/pict_image.h"
#include "base/pict_record.h"

namespace {
// Keeps huge declared pictures from slowing the run down.
constexpr uint64_t kFuzzMaxPixelBytes = 4 * 1024 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  std::vector<uint8_t> out(kPictMaxPayloadBytes + 1);
  uint16_t length = 0;
  ReadPictRecord(bytes, size, static_cast<uint64_t>(size) * 8, out.data(), kPictMaxPayloadBytes, &length);
  PictImage image;
  if (LoadPictBytes(bytes, &image, kFuzzMaxPixelBytes)) {
    const std::span<const uint8_t> area = static_cast<const PictImage&>(image).TopRow();
    ReadPictRecord(area, image.PixelBytes(), image.ImageBits(), out.data(), kPictMaxPayloadBytes, &length);
  }
  return 0;
}
