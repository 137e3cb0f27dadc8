// Hides a short text (in the client: the selected links) in the pixel bytes of
// a picture, and reads it back, so that links travel as an ordinary image
// file. The record's layout is in pict_record.h. Pictures are PNG or 24-/32-
// bit BMP; the output is written as PNG or BMP by its extension, and a lossy
// output format is refused, since its pixels could never be read back.
//
// Every call empties the message field first; a failure leaves one fixed
// English text in it. One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

class CPictUrlCode {
 public:
  static constexpr size_t kMessageBytes = 256;

  CPictUrlCode();
  virtual ~CPictUrlCode() = default;

  // Paths are UTF-8. The payload is 4 to 16000 bytes.
  bool EncodeUrlToImage(const char* input_path, const char* output_path, const void* payload,
                        size_t payload_length);
  // `length` goes in as the buffer's capacity in payload bytes (the buffer
  // holds one byte more for a terminating zero) and comes out as the payload
  // length. Buffer and length are written only on success.
  bool DecodeUrlFromImage(const char* path, void* buffer, uint16_t* length);

  const char* GetMessageText() const { return message_; }

 private:
  bool Fail(const char* text);

  char message_[kMessageBytes];
};
