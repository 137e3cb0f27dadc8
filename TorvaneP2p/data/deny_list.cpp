#include "TorvaneP2p/data/deny_list.h"

#include <cstdio>
#include <vector>

#include "TorvaneP2p/data/utf8_text.h"
#include "base/file_helpers.h"
#include "base/text_numbers.h"

namespace {

// The key every deny line's scramble value is combined with.
constexpr uint64_t kDenyListKey = 0xC3A5E8176F2B940DULL;

constexpr size_t kValueOffset = 2, kValueDigits = 16;
constexpr size_t kLengthOffset = 18, kLengthDigits = 4;
constexpr size_t kCheckOffset = 22, kCheckDigits = 2;
constexpr size_t kBytesOffset = 24;
constexpr size_t kMinEntryBytes = 6;

uint8_t KeyByte(uint64_t key, size_t i) { return static_cast<uint8_t>(key >> (8 * (i % 8))); }

uint8_t CheckByte(std::string_view plain) {
  uint8_t even = 0, odd = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    const uint8_t inverted = static_cast<uint8_t>(~static_cast<uint8_t>(plain[i]));
    if (i % 2 == 0) {
      even ^= inverted;
    } else {
      odd ^= inverted;
    }
  }
  return even ^ odd;
}

bool Hex(std::string_view line, size_t offset, size_t digits, uint64_t* out) {
  return ParseDigits(line.substr(offset, digits), 16, digits, out);
}

}  // namespace

bool DecodeDenyLine(std::string_view line, std::string& entry) {
  uint64_t value = 0, length = 0, check = 0;
  if (line.size() < kBytesOffset + 1 || line.size() % 2 != 0 || line[0] != '1') return false;
  if (!Hex(line, kValueOffset, kValueDigits, &value) || !Hex(line, kLengthOffset, kLengthDigits, &length) ||
      !Hex(line, kCheckOffset, kCheckDigits, &check)) {
    return false;
  }
  if (line.size() != kBytesOffset + 2 * length) return false;
  const uint64_t key = value ^ kDenyListKey;
  std::string plain(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    uint64_t byte = 0;
    if (!Hex(line, kBytesOffset + 2 * i, 2, &byte)) return false;
    plain[i] = static_cast<char>(static_cast<uint8_t>(byte) ^ KeyByte(key, i));
  }
  if (CheckByte(plain) != check) return false;
  entry = std::move(plain);
  return true;
}

std::string EncodeDenyLine(std::string_view entry, uint64_t scramble_value) {
  char head[kBytesOffset + 1];
  std::snprintf(head, sizeof head, "10%016llX%04X%02X", static_cast<unsigned long long>(scramble_value),
                static_cast<unsigned>(entry.size() & 0xFFFF), CheckByte(entry));
  std::string line(head);
  const uint64_t key = scramble_value ^ kDenyListKey;
  for (size_t i = 0; i < entry.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<uint8_t>(entry[i]) ^ KeyByte(key, i));
    line += digits;
  }
  return line;
}

std::vector<std::string> LoadDenyList(const std::string& path) {
  std::vector<std::string> entries;
  FILE* file = OpenFileUtf8(path.c_str(), "rt");
  if (file == nullptr) return entries;
  std::vector<char> buffer(kDenyLineMaxBytes + 1);
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), file) != nullptr) {
    std::string_view line(buffer.data());
    line = line.substr(0, line.find_first_of("\r\n"));
    std::string entry;
    if (DecodeDenyLine(line, entry) && entry.size() >= kMinEntryBytes) entries.push_back(AsciiLower(entry));
  }
  std::fclose(file);
  return entries;
}

bool IsInDenyList(const std::vector<std::string>& entries, std::string_view text) {
  if (entries.empty()) return false;
  const std::string lowered = AsciiLower(text);
  for (const std::string& entry : entries) {
    if (entry.size() <= lowered.size() && lowered.find(entry) != std::string::npos) return true;
  }
  return false;
}
