// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "="
// padding, used for the file names inside links. An object keeps the last
// input and output in two buffers of its own (data: bytes; text: Base64
// characters), which grow in steps of 4096 bytes and always hold a zero byte
// after their contents, so either may be read as a C string too.
//
// Decoding never refuses its input, and its length counts whole groups:
// - a group ending in "=" or "==" adds 3, the pad places counting as zero
//   bytes ("QQ==" gives 'A', 0, 0);
// - a last group of 1 to 3 characters adds its character count ("QQ" gives
//   'A', 0);
// - a character outside the alphabet counts as 62, "=" in the first or second
//   place of a group as 63, in the third or fourth as 0; a byte with its top
//   bit set counts as the same byte without it.
// The bytes past the real data are zero for text an encoder produced, so the
// decoded bytes also read as a C string that ends where the real data ends.
//
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

class KX_Base64 {
 public:
  KX_Base64() = default;
  KX_Base64(const KX_Base64&) = delete;
  KX_Base64& operator=(const KX_Base64&) = delete;
  virtual ~KX_Base64() = default;

  // Encode of a zero-terminated text without its zero; nothing for null.
  virtual void EncodeText(const char* text);
  // `count` bytes to Base64 text in the text buffer.
  virtual void Encode(const void* bytes, uint64_t count);
  // Decode of a zero-terminated text; nothing for null.
  virtual void DecodeText(const char* text);
  // Base64 text (white space anywhere is skipped) to bytes in the data buffer.
  virtual void Decode(const char* text, uint64_t count);

  // The buffers, zero-terminated; "" before the first use.
  virtual const char* GetData() const;
  virtual const char* GetText() const;
  virtual uint64_t GetDataLength() const;
  virtual uint64_t GetTextLength() const;

  // Makes the buffer hold at least n bytes and a zero after them, sets the
  // whole buffer to zero and its length to 0. Old contents are not kept.
  virtual void ReserveText(uint64_t n);
  virtual void ReserveData(uint64_t n);
  // Copies every byte of the input that is not white space.
  virtual void SetText(const char* text, uint64_t count);
  virtual void SetData(const void* bytes, uint64_t count);

  // Four alphabet characters for `count` (1 to 3) real bytes, padded with "=".
  virtual void EncodeGroup(const uint8_t bytes[3], int count, char out[4]) const;
  virtual void DecodeGroup(const uint8_t values[4], uint8_t out[3]) const;
  // Three bytes into four 6-bit values.
  virtual void SplitGroup(uint8_t values[4], const uint8_t bytes[3]) const;
  // Four values, each taken modulo 64, into three bytes.
  virtual void JoinGroup(uint8_t bytes[3], const uint8_t values[4]) const;
  // The bytes 7 to 13 and 32.
  virtual bool IsSpace(uint8_t byte) const;

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    uint64_t capacity = 0;
    uint64_t length = 0;
  };

  static void Reserve(Buffer& buffer, uint64_t n);
  static bool Holds(const Buffer& buffer, const void* pointer);
  static const char* Contents(const Buffer& buffer);
  void DecodeKeptText();

  Buffer data_;
  Buffer text_;
};

// Whether the bytes that the last decoded text really carries hold a zero
// byte; the zeros that its padding or a short last group add do not count.
// A name that decodes to such bytes would be cut at its first zero.
bool Base64CarriesZeroByte(const KX_Base64& codec);
