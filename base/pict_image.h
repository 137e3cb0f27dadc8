// Pictures as the link-in-image encoder sees them: 24-bit (blue, green, red)
// or 32-bit (blue, green, red, alpha) pixels, rows from the top, no padding.
// PNG goes through libpng; 24- and 32-bit uncompressed BMP through our own
// bounds-checked reader and writer. Only lossless formats are written: a
// lossy one would change the pixel bytes that carry the record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct PictImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;  // 24 or 32
  std::vector<uint8_t> pixels;

  uint64_t RowBytes() const { return static_cast<uint64_t>(width) * bits_per_pixel / 8; }
  uint64_t PixelBytes() const { return RowBytes() * height; }
  uint64_t ImageBits() const { return PixelBytes() * 8; }
  // The top row's pixel bytes; empty when the picture holds none.
  std::span<uint8_t> TopRow();
  std::span<const uint8_t> TopRow() const;
};

enum class PictFormat { kNone, kPng, kBmp };

// Pictures larger than this (in pixel bytes, or file bytes) are not loaded.
inline constexpr uint64_t kMaxPictPixelBytes = 256ull * 1024 * 1024;
inline constexpr uint64_t kMaxPictFileBytes = 512ull * 1024 * 1024;

// Decodes a PNG or BMP file's bytes (told apart by their signature).
bool LoadPictBytes(std::span<const uint8_t> file, PictImage* image,
                   uint64_t max_pixel_bytes = kMaxPictPixelBytes);
bool LoadPictFile(const char* path, PictImage* image);

// The format an output path's extension selects: ".png" PNG, ".bmp" and
// ".dib" BMP; every other extension (the lossy ones among them) none.
PictFormat PictFormatForPath(const char* path);
bool EncodePict(const PictImage& image, PictFormat format, std::vector<uint8_t>* file);
// Writes the picture in the format of the path's extension. On failure no
// file is left at the path.
bool SavePictFile(const char* path, const PictImage& image);
