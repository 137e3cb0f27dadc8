#include "base/CPictUrlCode.h"

#include <cstdio>
#include <cstring>

#include "base/file_helpers.h"
#include "base/pict_image.h"
#include "base/pict_record.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

// Files of this size or less hold no picture worth reading.
constexpr uint64_t kMinFileBytes = 20;
constexpr uint32_t kThreadIdSpread = 0x9E3779B1;

constexpr const char kBadEncodeParameters[] = "Found bad  parameters for encode";
constexpr const char kNoInputFile[] = "Failed to open the input file";
constexpr const char kBadInputOrTooLong[] = "Bad input file found or url size too long [must less than 16000]";
constexpr const char kCannotLoadForWrite[] = "Failed to open the input image file for read";
constexpr const char kTooSmallForWrite[] = "Image size too small for write data!";
constexpr const char kCannotSave[] = "Failed to save output image file with default type!";
constexpr const char kBadDecodeParameters[] = "Bad parameters for decode";
constexpr const char kBadInputFile[] = "Bad input file found";
constexpr const char kCannotLoadForRead[] = "Failed to open the input image file";
constexpr const char kTooSmallForRead[] = "Image size too small for read data!";
constexpr const char kNoPixels[] = "Failed to get pointer from image file!";
constexpr const char kUnknownType[] = "Unknow image data type!";
constexpr const char kLessThanDeclared[] = "Image size is less than declared value!";
constexpr const char kOutOfBuffer[] = "Out of output buffer size!";
constexpr const char kDataLost[] = "Bad image type or data lost";
constexpr const char kRawData[] = "Bad image type or raw data";

const char* ReadFailureText(PictRecordStatus status) {
  switch (status) {
    case PictRecordStatus::kAreaTooSmall: return kTooSmallForRead;
    case PictRecordStatus::kUnknownType: return kUnknownType;
    case PictRecordStatus::kBadLength: return kLessThanDeclared;
    case PictRecordStatus::kOutOfBuffer: return kOutOfBuffer;
    case PictRecordStatus::kDataLost: return kDataLost;
    case PictRecordStatus::kRawData: return kRawData;
    case PictRecordStatus::kOk: break;
  }
  return kRawData;
}

}  // namespace

CPictUrlCode::CPictUrlCode() { std::memset(message_, 0, sizeof(message_)); }

bool CPictUrlCode::Fail(const char* text) {
  std::snprintf(message_, sizeof(message_), "%s", text);
  return false;
}

bool CPictUrlCode::EncodeUrlToImage(const char* input_path, const char* output_path, const void* payload,
                                    size_t payload_length) {
  message_[0] = '\0';
  if (input_path == nullptr || output_path == nullptr || payload == nullptr || payload_length < 4) {
    return Fail(kBadEncodeParameters);
  }
  uint64_t file_size = 0;
  if (!GetFileSizeUtf8(input_path, &file_size)) return Fail(kNoInputFile);
  if (file_size <= kMinFileBytes || file_size <= payload_length + kPictRecordHeaderBytes ||
      payload_length > kPictMaxPayloadBytes) {
    return Fail(kBadInputOrTooLong);
  }
  PictImage image;
  if (!LoadPictFile(input_path, &image)) return Fail(kCannotLoadForWrite);
  const uint32_t tick = GetTickCount();
  const uint32_t noise_seed = tick ^ (GetCurrentThreadId() * kThreadIdSpread);
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(payload), payload_length);
  if (WritePictRecord(image.TopRow(), image.PixelBytes(), image.ImageBits(), bytes, tick, noise_seed) !=
      PictRecordStatus::kOk) {
    return Fail(kTooSmallForWrite);
  }
  if (!SavePictFile(output_path, image)) return Fail(kCannotSave);
  return true;
}

bool CPictUrlCode::DecodeUrlFromImage(const char* path, void* buffer, uint16_t* length) {
  message_[0] = '\0';
  if (path == nullptr || buffer == nullptr || length == nullptr) return Fail(kBadDecodeParameters);
  uint64_t file_size = 0;
  if (!GetFileSizeUtf8(path, &file_size)) return Fail(kNoInputFile);
  if (file_size <= kMinFileBytes) return Fail(kBadInputFile);
  PictImage image;
  if (!LoadPictFile(path, &image)) return Fail(kCannotLoadForRead);
  const std::span<const uint8_t> area = static_cast<const PictImage&>(image).TopRow();
  if (area.size() < kPictMinReadAreaBytes) return Fail(kTooSmallForRead);
  if (image.pixels.size() < image.PixelBytes()) return Fail(kNoPixels);
  const PictRecordStatus status = ReadPictRecord(area, image.PixelBytes(), image.ImageBits(),
                                                 static_cast<uint8_t*>(buffer), *length, length);
  if (status != PictRecordStatus::kOk) return Fail(ReadFailureText(status));
  return true;
}
