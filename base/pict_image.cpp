#include "base/pict_image.h"
#include "base/byte_order.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <png.h>
#include <string>
#include <string_view>

#include "base/file_helpers.h"

namespace {

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kBmpSignature[] = {'B', 'M'};

// BMP layout: a 14-byte file header, then an info header of at least 40.
constexpr size_t kBmpFileHeaderBytes = 14;
constexpr size_t kBmpInfoHeaderBytes = 40;
constexpr size_t kBmpDataOffsetAt = 10;
constexpr size_t kBmpInfoSizeAt = 14;
constexpr size_t kBmpWidthAt = 18;
constexpr size_t kBmpHeightAt = 22;
constexpr size_t kBmpPlanesAt = 26;
constexpr size_t kBmpBitsAt = 28;
constexpr size_t kBmpCompressionAt = 30;
constexpr size_t kBmpImageSizeAt = 34;
constexpr size_t kBmpXPixelsPerMeterAt = 38;
constexpr size_t kBmpYPixelsPerMeterAt = 42;
constexpr uint32_t kBmpUncompressed = 0;
constexpr uint32_t kPixelsPerMeter72Dpi = 2835;

bool HasSignature(std::span<const uint8_t> file, std::span<const uint8_t> signature) {
  return file.size() >= signature.size() && std::memcmp(file.data(), signature.data(), signature.size()) == 0;
}

uint64_t BmpStride(uint32_t width, uint32_t bits) { return (static_cast<uint64_t>(width) * bits + 31) / 32 * 4; }

bool SupportedDepth(uint32_t bits) { return bits == 24 || bits == 32; }

bool LoadBmp(std::span<const uint8_t> file, PictImage* image, uint64_t max_pixel_bytes) {
  if (file.size() < kBmpFileHeaderBytes + kBmpInfoHeaderBytes) return false;
  const uint32_t data_offset = LoadLe32(file.data() + kBmpDataOffsetAt);
  const uint32_t info_size = LoadLe32(file.data() + kBmpInfoSizeAt);
  const int32_t width = static_cast<int32_t>(LoadLe32(file.data() + kBmpWidthAt));
  const int32_t height = static_cast<int32_t>(LoadLe32(file.data() + kBmpHeightAt));
  const uint16_t planes = LoadLe16(file.data() + kBmpPlanesAt);
  const uint16_t bits = LoadLe16(file.data() + kBmpBitsAt);
  const uint32_t compression = LoadLe32(file.data() + kBmpCompressionAt);
  if (info_size < kBmpInfoHeaderBytes || planes != 1 || !SupportedDepth(bits) ||
      compression != kBmpUncompressed || width <= 0 || height == 0 || height == INT32_MIN) {
    return false;
  }
  const bool top_down = height < 0;
  const uint32_t rows = static_cast<uint32_t>(top_down ? -height : height);
  const uint64_t stride = BmpStride(static_cast<uint32_t>(width), bits);
  const uint64_t row_bytes = static_cast<uint64_t>(width) * bits / 8;
  if (row_bytes * rows > max_pixel_bytes) return false;
  if (data_offset < kBmpFileHeaderBytes + info_size || data_offset > file.size() ||
      stride * rows > file.size() - data_offset) {
    return false;
  }
  image->width = static_cast<uint32_t>(width);
  image->height = rows;
  image->bits_per_pixel = bits;
  image->pixels.resize(static_cast<size_t>(row_bytes * rows));
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t stored_row = top_down ? r : rows - 1 - r;
    std::memcpy(image->pixels.data() + r * row_bytes, file.data() + data_offset + stored_row * stride,
                static_cast<size_t>(row_bytes));
  }
  return true;
}

// libpng's simplified interface reports every failure by its result, so no
// error jump crosses this code.
class PngImage {
 public:
  PngImage() {
    std::memset(&image_, 0, sizeof(image_));
    image_.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image_); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
  png_image* get() { return &image_; }

 private:
  png_image image_;
};

bool LoadPng(std::span<const uint8_t> file, PictImage* image, uint64_t max_pixel_bytes) {
  PngImage png;
  if (!png_image_begin_read_from_memory(png.get(), file.data(), file.size())) return false;
  const bool alpha = (png.get()->format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.get()->format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  const uint32_t bits = alpha ? 32 : 24;
  const uint64_t row_bytes = static_cast<uint64_t>(png.get()->width) * bits / 8;
  const uint64_t pixel_bytes = row_bytes * png.get()->height;
  if (pixel_bytes == 0 || pixel_bytes > max_pixel_bytes) return false;
  std::vector<uint8_t> pixels(static_cast<size_t>(pixel_bytes));
  if (!png_image_finish_read(png.get(), nullptr, pixels.data(), 0, nullptr)) return false;
  image->width = png.get()->width;
  image->height = png.get()->height;
  image->bits_per_pixel = bits;
  image->pixels = std::move(pixels);
  return true;
}

bool EncodePng(const PictImage& image, std::vector<uint8_t>* file) {
  PngImage png;
  png.get()->width = image.width;
  png.get()->height = image.height;
  png.get()->format = image.bits_per_pixel == 32 ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(png.get(), nullptr, &size, 0, image.pixels.data(), 0, nullptr)) return false;
  file->resize(size);
  if (!png_image_write_to_memory(png.get(), file->data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return false;
  }
  file->resize(size);
  return true;
}

bool EncodeBmp(const PictImage& image, std::vector<uint8_t>* file) {
  const uint64_t stride = BmpStride(image.width, image.bits_per_pixel);
  const uint64_t data_bytes = stride * image.height;
  const uint64_t total = kBmpFileHeaderBytes + kBmpInfoHeaderBytes + data_bytes;
  if (total > UINT32_MAX || image.width > INT32_MAX || image.height > INT32_MAX) return false;
  file->assign(static_cast<size_t>(total), 0);
  std::vector<uint8_t>& b = *file;
  b[0] = kBmpSignature[0];
  b[1] = kBmpSignature[1];
  StoreLe32(b.data() + 2, static_cast<uint32_t>(total));
  StoreLe32(b.data() + kBmpDataOffsetAt, kBmpFileHeaderBytes + kBmpInfoHeaderBytes);
  StoreLe32(b.data() + kBmpInfoSizeAt, kBmpInfoHeaderBytes);
  StoreLe32(b.data() + kBmpWidthAt, image.width);
  StoreLe32(b.data() + kBmpHeightAt, image.height);  // positive: rows stored from the bottom
  StoreLe16(b.data() + kBmpPlanesAt, 1);
  StoreLe16(b.data() + kBmpBitsAt, static_cast<uint16_t>(image.bits_per_pixel));
  StoreLe32(b.data() + kBmpCompressionAt, kBmpUncompressed);
  StoreLe32(b.data() + kBmpImageSizeAt, static_cast<uint32_t>(data_bytes));
  StoreLe32(b.data() + kBmpXPixelsPerMeterAt, kPixelsPerMeter72Dpi);
  StoreLe32(b.data() + kBmpYPixelsPerMeterAt, kPixelsPerMeter72Dpi);
  const uint64_t row_bytes = image.RowBytes();
  uint8_t* data = b.data() + kBmpFileHeaderBytes + kBmpInfoHeaderBytes;
  for (uint32_t r = 0; r < image.height; ++r) {
    std::memcpy(data + (image.height - 1 - r) * stride, image.pixels.data() + r * row_bytes,
                static_cast<size_t>(row_bytes));
  }
  return true;
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWith(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (FoldAscii(path[path.size() - suffix.size() + i]) != suffix[i]) return false;
  }
  return true;
}

struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

std::span<uint8_t> PictImage::TopRow() {
  if (pixels.size() < RowBytes()) return {};
  return std::span<uint8_t>(pixels.data(), static_cast<size_t>(RowBytes()));
}

std::span<const uint8_t> PictImage::TopRow() const {
  if (pixels.size() < RowBytes()) return {};
  return std::span<const uint8_t>(pixels.data(), static_cast<size_t>(RowBytes()));
}

bool LoadPictBytes(std::span<const uint8_t> file, PictImage* image, uint64_t max_pixel_bytes) {
  if (image == nullptr) return false;
  PictImage loaded;
  bool ok = false;
  if (HasSignature(file, kPngSignature)) {
    ok = LoadPng(file, &loaded, max_pixel_bytes);
  } else if (HasSignature(file, kBmpSignature)) {
    ok = LoadBmp(file, &loaded, max_pixel_bytes);
  }
  if (ok) *image = std::move(loaded);
  return ok;
}

bool LoadPictFile(const char* path, PictImage* image) {
  std::unique_ptr<FILE, CloseFile> file(OpenFileUtf8ReadBinary(path));
  if (!file) return false;
  uint64_t size = 0;
  if (!StatOpenFile(file.get(), &size, nullptr) || size == 0 || size > kMaxPictFileBytes) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
  return LoadPictBytes(bytes, image);
}

PictFormat PictFormatForPath(const char* path) {
  if (path == nullptr) return PictFormat::kNone;
  const std::string_view p(path);
  if (EndsWith(p, ".png")) return PictFormat::kPng;
  if (EndsWith(p, ".bmp") || EndsWith(p, ".dib")) return PictFormat::kBmp;
  return PictFormat::kNone;
}

bool EncodePict(const PictImage& image, PictFormat format, std::vector<uint8_t>* file) {
  if (file == nullptr || !SupportedDepth(image.bits_per_pixel) || image.width == 0 || image.height == 0 ||
      image.pixels.size() != image.PixelBytes()) {
    return false;
  }
  if (format == PictFormat::kPng) return EncodePng(image, file);
  if (format == PictFormat::kBmp) return EncodeBmp(image, file);
  return false;
}

bool SavePictFile(const char* path, const PictImage& image) {
  std::vector<uint8_t> bytes;
  if (!EncodePict(image, PictFormatForPath(path), &bytes)) return false;
  std::unique_ptr<FILE, CloseFile> file(OpenFileUtf8(path, "wb"));
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  const bool closed = std::fclose(file.release()) == 0;
  if (written && closed) return true;
  DeleteFileUtf8(path);
  return false;
}
