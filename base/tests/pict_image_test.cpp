#include "base/pict_image.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 2 x 2 BMP: 24-bit, rows padded to 8 bytes, height negative for top-down.
std::vector<uint8_t> SmallBmp(bool top_down) {
  std::vector<uint8_t> b(54 + 16, 0);
  b[0] = 'B';
  b[1] = 'M';
  Le32(b, 2, static_cast<uint32_t>(b.size()));
  Le32(b, 10, 54);
  Le32(b, 14, 40);
  Le32(b, 18, 2);
  Le32(b, 22, top_down ? static_cast<uint32_t>(-2) : 2);
  b[26] = 1;
  b[28] = 24;
  // First stored row: 1..6, second: 11..16.
  for (int i = 0; i < 6; ++i) {
    b[54 + i] = static_cast<uint8_t>(1 + i);
    b[62 + i] = static_cast<uint8_t>(11 + i);
  }
  return b;
}

TEST(PictImage, BmpTopRowIsTheVisualTopInBothRowOrders) {
  PictImage image;
  ASSERT_TRUE(LoadPictBytes(SmallBmp(false), &image));
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.bits_per_pixel, 24u);
  EXPECT_EQ(image.TopRow()[0], 11) << "a bottom-up file's last stored row is its top";
  ASSERT_TRUE(LoadPictBytes(SmallBmp(true), &image));
  EXPECT_EQ(image.TopRow()[0], 1) << "a top-down file's first stored row is its top";
}

TEST(PictImage, MalformedBmpIsRefused) {
  auto patched = [](size_t at, uint32_t value, int bytes) {
    std::vector<uint8_t> b = SmallBmp(false);
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  std::vector<uint8_t> truncated = SmallBmp(false);
  truncated.pop_back();
  std::vector<uint8_t> header_only = SmallBmp(false);
  header_only.resize(40);
  const struct {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"truncated pixel rows", truncated},
      {"8-bit palette", patched(28, 8, 2)},
      {"compressed", patched(30, 1, 4)},
      {"zero width", patched(18, 0, 4)},
      {"negative width", patched(18, 0xFFFFFFFE, 4)},
      {"smallest height", patched(22, 0x80000000, 4)},
      {"huge height", patched(22, 0x7FFFFFFF, 4)},
      {"data offset past the end", patched(10, 0xFFFFFFF0, 4)},
      {"data offset inside the header", patched(10, 20, 4)},
      {"two planes", patched(26, 2, 2)},
      {"header only", header_only},
  };
  for (const auto& c : cases) {
    PictImage image;
    EXPECT_FALSE(LoadPictBytes(c.file, &image)) << c.what;
  }
}

TEST(PictImage, EncodedPicturesLoadBackToTheSamePixels) {
  for (uint32_t bits : {24u, 32u}) {
    PictImage image;
    image.width = 5;
    image.height = 3;
    image.bits_per_pixel = bits;
    image.pixels.resize(image.PixelBytes());
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 37);
    for (PictFormat format : {PictFormat::kPng, PictFormat::kBmp}) {
      std::vector<uint8_t> file;
      ASSERT_TRUE(EncodePict(image, format, &file));
      PictImage loaded;
      ASSERT_TRUE(LoadPictBytes(file, &loaded));
      EXPECT_EQ(loaded.bits_per_pixel, bits);
      EXPECT_EQ(loaded.pixels, image.pixels) << bits << "-bit, format " << static_cast<int>(format);
    }
  }
}

TEST(PictImage, OnlyLosslessExtensionsSelectAFormat) {
  EXPECT_EQ(PictFormatForPath("a.png"), PictFormat::kPng);
  EXPECT_EQ(PictFormatForPath("C:\\pics\\A.PNG"), PictFormat::kPng);
  EXPECT_EQ(PictFormatForPath("a.Bmp"), PictFormat::kBmp);
  EXPECT_EQ(PictFormatForPath("a.dib"), PictFormat::kBmp);
  for (const char* path : {"a.jpg", "a.jpeg", "a.gif", "a.tif", "png", "a.png.txt", ""}) {
    EXPECT_EQ(PictFormatForPath(path), PictFormat::kNone) << path;
  }
}

TEST(PictImage, OversizedPngIsNotDecoded) {
  PictImage image;
  image.width = 64;
  image.height = 64;
  image.bits_per_pixel = 24;
  image.pixels.assign(image.PixelBytes(), 0x55);
  std::vector<uint8_t> file;
  ASSERT_TRUE(EncodePict(image, PictFormat::kPng, &file));
  PictImage loaded;
  EXPECT_FALSE(LoadPictBytes(file, &loaded, image.PixelBytes() - 1)) << "the pixel limit was not applied";
  EXPECT_TRUE(LoadPictBytes(file, &loaded, image.PixelBytes()));
  file.resize(file.size() / 2);
  EXPECT_FALSE(LoadPictBytes(file, &loaded)) << "a truncated PNG loaded";
}

}  // namespace
