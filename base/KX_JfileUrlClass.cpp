#include "base/KX_JfileUrlClass.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/KX_Base64.h"
#include "base/text_numbers.h"

namespace {

constexpr std::string_view kPrefix = "Jfile:";
constexpr char kFieldSeparator = '|';
constexpr char kNameMark = '*';
constexpr size_t kHexDigitsIn64 = 16;
constexpr size_t kMaxKindDigits = 9;

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasPrefix(std::string_view link) {
  if (link.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (FoldAscii(link[i]) != FoldAscii(kPrefix[i])) return false;
  }
  return true;
}

// Reads the fields of a link one after the other: numbers separated by "|".
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  bool Decimal(int* value) {
    uint64_t result = 0;
    const size_t digits = TakeDigits(text_.substr(at_), 10, kMaxKindDigits, &result);
    at_ += digits;
    *value = static_cast<int>(result);
    return digits > 0;
  }

  // At most 16 digits: a longer number fits no field and no check.
  bool Hex(uint64_t* value) {
    const size_t digits = TakeDigits(text_.substr(at_), 16, kHexDigitsIn64, value);
    at_ += digits;
    if (at_ < text_.size() && DigitValue(text_[at_]) >= 0) return false;
    return digits > 0;
  }

  bool Separator() {
    if (at_ >= text_.size() || text_[at_] != kFieldSeparator) return false;
    ++at_;
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

struct LinkFields {
  int kind = 0;
  uint64_t check = 0, size = 0, hash1 = 0, hash2 = 0;
};

bool ReadFields(std::string_view text, LinkFields* fields) {
  FieldReader reader(text);
  return reader.Decimal(&fields->kind) && reader.Separator() && reader.Hex(&fields->check) &&
         reader.Separator() && reader.Hex(&fields->size) && reader.Separator() && reader.Hex(&fields->hash1) &&
         reader.Separator() && reader.Hex(&fields->hash2);
}

bool NameOfKind(int kind, std::string_view coded, std::string* name) {
  if (kind == KX_JfileUrlClass::kKindPlainName) {
    name->assign(coded);
    return true;
  }
  if (kind != KX_JfileUrlClass::kKindBase64Name) return false;
  KX_Base64 base64;
  base64.Decode(coded.data(), coded.size());
  // A zero among the name's real bytes would cut it short.
  if (base64.GetDataLength() == 0 || Base64CarriesZeroByte(base64)) return false;
  // The decoded length counts padding as zero bytes; the name ends at the
  // first zero.
  name->assign(base64.GetData(), strnlen(base64.GetData(), base64.GetDataLength()));
  return true;
}

}  // namespace

uint16_t KX_JfileUrlClass::CheckWord(const char* name, uint64_t size, uint64_t hash1, uint64_t hash2) const {
  uint64_t start = ~(hash1 ^ size);
  start = ((start << 32) | (start >> 32)) ^ hash2;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(start >> (8 * i));
  for (size_t i = 0; name != nullptr && name[i] != '\0'; ++i) {
    uint8_t& b = bytes[i % 8];
    b = static_cast<uint8_t>(~(b ^ static_cast<uint8_t>(name[i])));
  }
  uint16_t folded = 0;
  for (int w = 0; w < 4; ++w) folded ^= static_cast<uint16_t>(bytes[2 * w] | (bytes[2 * w + 1] << 8));
  const uint16_t check = static_cast<uint16_t>(~folded);
  return check == 0 ? 1 : check;
}

bool KX_JfileUrlClass::MakeUrl(const char* name, uint64_t size, uint64_t hash1, uint64_t hash2,
                               bool base64_name, std::string& link) const {
  if (name == nullptr) return false;
  const size_t name_length = std::strlen(name);
  // An empty name would give a link that no parser accepts.
  if (name_length == 0 || name_length > kMaxNameBytes) return false;
  const uint16_t check = CheckWord(name, size, hash1, hash2);
  std::string coded_name;
  if (base64_name) {
    KX_Base64 base64;
    base64.Encode(name, name_length);
    coded_name.assign(base64.GetText(), base64.GetTextLength());
  } else {
    coded_name.assign(name, name_length);
  }
  char fields[128];
  std::snprintf(fields, sizeof(fields), "Jfile:|%d|%X|%" PRIX64 "|%" PRIX64 "|%" PRIX64 "|*",
                base64_name ? kKindBase64Name : kKindPlainName, static_cast<unsigned>(check), size, hash1,
                hash2);
  std::string built = std::string(fields) + coded_name;
  if (built.size() > kMaxBuiltLinkChars) return false;
  link = std::move(built);
  return true;
}

bool KX_JfileUrlClass::ParseUrl(const char* link, std::string& name, uint64_t* size, uint64_t* hash1,
                                uint64_t* hash2, uint64_t* extra) const {
  if (link == nullptr) return false;
  const size_t length = strnlen(link, kMaxLinkChars + 1);
  if (length < kMinLinkChars || length > kMaxLinkChars) return false;
  std::string_view text(link, length);
  if (!HasPrefix(text)) return false;
  text.remove_prefix(kPrefix.size());
  if (!text.empty() && text.front() == kFieldSeparator) text.remove_prefix(1);
  const size_t mark = text.find(kNameMark);
  if (mark == std::string_view::npos || mark + 1 == text.size()) return false;

  LinkFields fields;
  if (!ReadFields(text, &fields)) return false;
  std::string parsed_name;
  if (!NameOfKind(fields.kind, text.substr(mark + 1), &parsed_name)) return false;
  if (CheckWord(parsed_name.c_str(), fields.size, fields.hash1, fields.hash2) != fields.check) return false;

  name = std::move(parsed_name);
  if (size) *size = fields.size;
  if (hash1) *hash1 = fields.hash1;
  if (hash2) *hash2 = fields.hash2;
  if (extra) *extra = 0;
  return true;
}
