#include "base/stored_password.h"

#include <cstdio>

#include "base/text_numbers.h"
#include "base/wire_constants.h"
#include "platform/clock.h"

namespace {

uint8_t ByteOf(uint32_t word, size_t index) { return static_cast<uint8_t>(word >> (8 * (index % 4))); }

void AppendWord(std::string& out, uint32_t word) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  out += text;
}

// Reads the hexadecimal digits at the start of a field of `width` characters.
bool ReadField(std::string_view text, size_t offset, size_t width, uint64_t* out) {
  return TakeDigits(text.substr(offset, width), 16, width, out) > 0;
}

}  // namespace

uint32_t StoredPasswordCheckWord(std::string_view value) {
  uint32_t check = wire::kStoredPasswordCheckStart32;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned shift = 8 * (i % 4);
    const uint8_t mixed = static_cast<uint8_t>(~(static_cast<uint8_t>(value[i]) ^ ByteOf(check, i)));
    check = (check & ~(0xFFu << shift)) | (static_cast<uint32_t>(mixed) << shift);
  }
  return ~check;
}

std::string ScrambleStoredPassword(std::string_view value) {
  const uint32_t salt_tick = GetTickCount();
  return ScrambleStoredPassword(value, salt_tick, GetTickCount());
}

std::string ScrambleStoredPassword(std::string_view value, uint32_t salt_tick, uint32_t filler_tick) {
  if (value.size() > kStoredPasswordMaxValue) return {};
  const uint32_t check = StoredPasswordCheckWord(value);
  const uint32_t salt = salt_tick ^ check;
  const uint32_t filler =
      (filler_tick * 2654435761u) ^ (static_cast<uint32_t>(value.size()) << 16) ^ wire::kStoredPasswordFiller32;
  std::string text;
  text.reserve(kStoredPasswordHeader + 2 * value.size());
  AppendWord(text, ~salt);
  AppendWord(text, filler);
  AppendWord(text, check);
  for (size_t i = 0; i < value.size(); ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X",
                  static_cast<uint8_t>(~(ByteOf(salt, i + 1) ^ static_cast<uint8_t>(value[i]))));
    text += pair;
  }
  return text;
}

bool UnscrambleStoredPassword(std::string_view text, std::string& value) {
  value.clear();
  if (text.size() < kStoredPasswordHeader || text.size() > kStoredPasswordMaxValue) return false;
  uint64_t field = 0;
  if (!ReadField(text, 0, 8, &field)) return false;
  const uint32_t salt = ~static_cast<uint32_t>(field);
  const size_t count = (text.size() - kStoredPasswordHeader) / 2;
  value.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint64_t pair = 0;
    if (!ReadField(text, kStoredPasswordHeader + 2 * i, 2, &pair)) return false;
    value += static_cast<char>(ByteOf(salt, i + 1) ^ static_cast<uint8_t>(~pair));
  }
  uint64_t stored_check = 0;
  if (!ReadField(text, 16, 8, &stored_check)) return false;
  return static_cast<uint32_t>(stored_check) == StoredPasswordCheckWord(value);
}
