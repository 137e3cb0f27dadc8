#include "base/KX_Base64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

constexpr uint64_t kGrowStep = 4096;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kTopBit = 0x80;
constexpr uint8_t kNotInAlphabet = 254;
constexpr uint8_t kPadValue = 255;
constexpr uint8_t kSixBits = 63;

// Built at compile time, so every thread sees the finished table.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (uint8_t& entry : table) entry = kNotInAlphabet;
  for (uint8_t i = 0; i < 64; ++i) {
    uint8_t c = static_cast<uint8_t>(kAlphabet[i]);
    table[c] = i;
    table[c | kTopBit] = i;
  }
  table[static_cast<uint8_t>(kPad)] = kPadValue;
  table[static_cast<uint8_t>(kPad) | kTopBit] = kPadValue;
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

// The value of the character at `place` (0 to 3) of a group.
uint8_t GroupValue(char c, int place) {
  uint8_t value = kDecodeTable[static_cast<uint8_t>(c)];
  return (value == kPadValue && place >= 2) ? 0 : value;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

void KX_Base64::Reserve(Buffer& buffer, uint64_t n) {
  // Room for n bytes and the zero after them.
  if (n >= buffer.capacity) {
    buffer.bytes.reset();
    buffer.capacity = 0;
    if (n <= std::numeric_limits<uint64_t>::max() - kGrowStep) {
      uint64_t capacity = (n / kGrowStep + 1) * kGrowStep;
      buffer.bytes.reset(new (std::nothrow) char[capacity]);
      if (buffer.bytes) buffer.capacity = capacity;
    }
  }
  if (buffer.bytes) std::memset(buffer.bytes.get(), 0, buffer.capacity);
  buffer.length = 0;
}

bool KX_Base64::Holds(const Buffer& buffer, const void* pointer) {
  auto begin = reinterpret_cast<uintptr_t>(buffer.bytes.get());
  auto at = reinterpret_cast<uintptr_t>(pointer);
  return buffer.bytes && at >= begin && at < begin + buffer.capacity;
}

const char* KX_Base64::Contents(const Buffer& buffer) { return buffer.bytes ? buffer.bytes.get() : ""; }

void KX_Base64::ReserveText(uint64_t n) { Reserve(text_, n); }

void KX_Base64::ReserveData(uint64_t n) { Reserve(data_, n); }

void KX_Base64::SetData(const void* bytes, uint64_t count) {
  if (Holds(data_, bytes)) {
    // Our own contents: reserving zeroes (or frees) them, so copy them first.
    std::string staged;
    try {
      staged.assign(static_cast<const char*>(bytes), count);
    } catch (const std::bad_alloc&) {
      ReserveData(0);
      return;
    }
    SetData(staged.data(), staged.size());
    return;
  }
  ReserveData(count);
  if (bytes == nullptr || data_.capacity <= count) return;
  std::memcpy(data_.bytes.get(), bytes, count);
  data_.length = count;
}

void KX_Base64::SetText(const char* text, uint64_t count) {
  if (Holds(text_, text)) {
    std::string staged;
    try {
      staged.assign(text, count);
    } catch (const std::bad_alloc&) {
      ReserveText(0);
      return;
    }
    SetText(staged.data(), staged.size());
    return;
  }
  ReserveText(count);
  if (text == nullptr || text_.capacity <= count) return;
  char* out = text_.bytes.get();
  for (uint64_t i = 0; i < count; ++i) {
    if (!IsSpace(static_cast<uint8_t>(text[i]))) out[text_.length++] = text[i];
  }
}

void KX_Base64::EncodeText(const char* text) {
  if (text != nullptr) Encode(text, std::strlen(text));
}

void KX_Base64::DecodeText(const char* text) {
  if (text != nullptr) Decode(text, std::strlen(text));
}

void KX_Base64::Encode(const void* bytes, uint64_t count) {
  SetData(bytes, count);
  // Twice the byte count always leaves room for the text and its zero.
  constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max() / 2;
  ReserveText(count <= kMaxCount ? 2 * count : std::numeric_limits<uint64_t>::max());
  const uint64_t data_length = data_.length;
  if (text_.capacity <= 4 * CeilDiv(data_length, 3)) return;
  const auto* in = reinterpret_cast<const uint8_t*>(data_.bytes.get());
  char* out = text_.bytes.get();
  for (uint64_t i = 0; i < data_length; i += 3) {
    uint8_t group[3] = {};
    int real = static_cast<int>(std::min<uint64_t>(3, data_length - i));
    std::memcpy(group, in + i, static_cast<size_t>(real));
    EncodeGroup(group, real, out + text_.length);
    text_.length += 4;
  }
}

void KX_Base64::Decode(const char* text, uint64_t count) {
  SetText(text, count);
  ReserveData(count);
  if (data_.capacity <= 3 * CeilDiv(text_.length, 4)) return;
  DecodeKeptText();
}

void KX_Base64::DecodeKeptText() {
  const char* in = text_.bytes.get();
  auto* out = reinterpret_cast<uint8_t*>(data_.bytes.get());
  for (uint64_t i = 0; i < text_.length; i += 4) {
    uint64_t characters = std::min<uint64_t>(4, text_.length - i);
    uint8_t values[4] = {};
    for (uint64_t place = 0; place < characters; ++place) {
      values[place] = GroupValue(in[i + place], static_cast<int>(place));
    }
    DecodeGroup(values, out + data_.length);
    // A whole group counts 3 bytes whatever its padding; a short last group
    // counts its characters.
    data_.length += characters == 4 ? 3 : characters;
  }
}

const char* KX_Base64::GetData() const { return Contents(data_); }

const char* KX_Base64::GetText() const { return Contents(text_); }

uint64_t KX_Base64::GetDataLength() const { return data_.length; }

uint64_t KX_Base64::GetTextLength() const { return text_.length; }

void KX_Base64::EncodeGroup(const uint8_t bytes[3], int count, char out[4]) const {
  uint8_t values[4];
  SplitGroup(values, bytes);
  for (int i = 0; i < 4; ++i) out[i] = kAlphabet[values[i]];
  if (count == 1) out[2] = kPad;
  if (count <= 2) out[3] = kPad;
}

void KX_Base64::DecodeGroup(const uint8_t values[4], uint8_t out[3]) const { JoinGroup(out, values); }

void KX_Base64::SplitGroup(uint8_t values[4], const uint8_t bytes[3]) const {
  values[0] = bytes[0] >> 2;
  values[1] = static_cast<uint8_t>(((bytes[0] & 3) << 4) | (bytes[1] >> 4));
  values[2] = static_cast<uint8_t>(((bytes[1] & 15) << 2) | (bytes[2] >> 6));
  values[3] = bytes[2] & kSixBits;
}

void KX_Base64::JoinGroup(uint8_t bytes[3], const uint8_t values[4]) const {
  uint8_t s0 = values[0] & kSixBits, s1 = values[1] & kSixBits;
  uint8_t s2 = values[2] & kSixBits, s3 = values[3] & kSixBits;
  bytes[0] = static_cast<uint8_t>((s0 << 2) | (s1 >> 4));
  bytes[1] = static_cast<uint8_t>((s1 << 4) | (s2 >> 2));
  bytes[2] = static_cast<uint8_t>((s2 << 6) | s3);
}

bool KX_Base64::IsSpace(uint8_t byte) const { return (byte >= 7 && byte <= 13) || byte == ' '; }

bool Base64CarriesZeroByte(const KX_Base64& codec) {
  const char* text = codec.GetText();
  const uint64_t length = codec.GetTextLength();
  if (length == 0) return false;
  // The last group's characters, less the pads in its third and fourth
  // places, carry 6 bits each.
  const uint64_t last = length % 4 == 0 ? 4 : length % 4;
  uint64_t pads = 0;
  while (pads < last - std::min<uint64_t>(last, 2) && text[length - 1 - pads] == kPad) ++pads;
  const uint64_t carried = 3 * ((length - last) / 4) + 6 * (last - pads) / 8;
  return std::memchr(codec.GetData(), 0, std::min(carried, codec.GetDataLength())) != nullptr;
}
