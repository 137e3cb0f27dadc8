#include "transfer_formats/zt_link.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "transfer_formats/code_page.h"
#include "base/KX_Base64.h"
#include "base/text_numbers.h"

namespace ztp2p {
namespace {

constexpr size_t kLegacyNameLimit = 128;  // legacy names: below, or at most after conversion
constexpr size_t kMaxBase64NameChars = 511;
constexpr size_t kMaxLinkNameBytes = 800;
constexpr size_t kMinTaskFileName = 5;
constexpr size_t kMinPercentDecoded = 3;
constexpr int kMaxZtFields = 15;
constexpr int kMinZtFields = 12;

constexpr char kZtPrefix[] = "zt:|";
constexpr size_t kZtPrefixLength = 4;
constexpr char kZtpPrefix[] = "ztp:";
constexpr size_t kZtpPrefixLength = 4;
constexpr size_t kMinZtLink = 12;
constexpr size_t kMaxZtLinkForZtp = 800;
constexpr size_t kMinZtpLink = 20;
constexpr size_t kMinZtpHead = 9;
constexpr size_t kMaxHostChars = 255;
constexpr uint32_t kMaxPort1 = 65535;
constexpr uint32_t kMaxPort2 = 65534;

constexpr char kNimbPrefix[] = "nimb:";
constexpr size_t kNimbPrefixLength = 5;
constexpr size_t kNimbMinTail = 8;
constexpr size_t kNimbMinHead = 8;
constexpr uint16_t kNimbDefaultPort = 28;
constexpr size_t kNimbMaxText1 = 32;
constexpr size_t kNimbMaxText2 = 127;
constexpr size_t kNimbMaxLegacyName = 128;
constexpr size_t kNimbMaxUtf8Name = 199;  // with its terminating zero in 200 bytes
constexpr int kNimbTypeLegacy = 0;
constexpr int kNimbTypeLegacyBase64 = 6;
constexpr int kNimbTypeUtf8 = 8;
constexpr int kNimbTypeUtf8Base64 = 68;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EndsWithNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsTaskFileName(std::string_view name) {
  return name.size() >= kMinTaskFileName &&
         (EndsWithNoCase(name, kZtProgressExt) || EndsWithNoCase(name, kZtTempExt) || EndsWithNoCase(name, kZtHashExt));
}

// Leading decimal digits only; none gives 0; large values saturate.
int LeadingDigits(std::string_view text) {
  constexpr size_t kMaxDigits = 19;
  uint64_t value = 0;
  const size_t digits = TakeDigits(text, 10, kMaxDigits, &value);
  const bool longer = digits < text.size() && text[digits] >= '0' && text[digits] <= '9';
  return longer || value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
}

bool MatchChar(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

// A decoded Base64 name: the decoder counts whole groups, and the bytes it
// adds past the real name are zeros, so the name ends at the first zero. A
// zero among the real bytes would cut the name short: such a name is bad.
bool DecodeBase64Name(std::string_view text, size_t min_length, size_t max_length, std::string& out) {
  KX_Base64 codec;
  codec.Decode(text.data(), text.size());
  const uint64_t length = codec.GetDataLength();
  if (length < min_length || length > max_length || Base64CarriesZeroByte(codec)) return false;
  out.assign(codec.GetData(), strnlen(codec.GetData(), static_cast<size_t>(length)));
  return true;
}

std::string EncodeBase64(std::string_view bytes) {
  KX_Base64 codec;
  codec.Encode(bytes.data(), bytes.size());
  return std::string(codec.GetText(), static_cast<size_t>(codec.GetTextLength()));
}

std::string PercentEncode(std::string_view name) {
  std::string out(name.size() * 3 + 1, '\0');
  out.resize(PercentEncodeName(std::string(name).c_str(), out.data()));
  return out;
}

// The name of a Zt link in UTF-8, as the reader sees it.
bool DecodeZtName(int form, std::string_view raw, std::string& out) {
  if (form == kZtNameUtf8Base64) return DecodeBase64Name(raw, 1, kZtMaxNameBytes, out);
  if (form == kZtNameLegacyPercent || form == kZtNameLegacy) {
    std::string legacy(raw);
    if (form == kZtNameLegacyPercent && legacy.size() >= kMinPercentDecoded) {
      legacy.resize(PercentDecodeName(legacy.data()));
    }
    return LegacyToUtf8(legacy, out);
  }
  out.assign(raw);
  return true;
}

// True when the Zt link text (starting with "zt:|") carries a name that
// reads back as a forbidden one.
bool ZtLinkHasForbiddenName(std::string_view link) {
  const size_t star = link.rfind('*');
  if (link.size() < kZtPrefixLength || star == std::string_view::npos) return false;
  std::string name;
  return DecodeZtName(LeadingDigits(link.substr(kZtPrefixLength)), link.substr(star + 1), name) &&
         IsForbiddenLinkName(name);
}

int WriteText(const char* text, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  const size_t n = std::min(std::strlen(text), out_size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

void CopyOut(std::string_view text, char* out) {
  if (out == nullptr) return;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

}  // namespace

bool IsForbiddenLinkName(std::string_view name) {
  if (name == "." || name == "..") return true;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\' || c == '/') return true;
  }
  return false;
}

size_t PercentEncodeName(const char* name, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const char* p = name; *p; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x21 && b <= 0x7E && b != '%') {
      out[n++] = static_cast<char>(b);
    } else {
      out[n++] = '%';
      out[n++] = kHex[b >> 4];
      out[n++] = kHex[b & 0x0F];
    }
  }
  out[n] = '\0';
  return n;
}

size_t PercentDecodeName(char* name) {
  size_t in = 0, out = 0;
  while (name[in] != '\0') {
    if (name[in] == '%' && DigitValue(name[in + 1]) >= 0 && DigitValue(name[in + 2]) >= 0) {
      name[out++] = static_cast<char>(DigitValue(name[in + 1]) << 4 | DigitValue(name[in + 2]));
      in += 3;
    } else {
      name[out++] = name[in++];
    }
  }
  name[out] = '\0';
  return out;
}

int MakeZtlText(const char* name, int64_t file_size, int64_t reserved1, const ZtHash3& quick, const ZtHash3& total,
                uint64_t reserved2, bool encode, char* out, size_t out_size, bool name_is_utf8, bool utf8_form) {
  if (name == nullptr) return WriteText(kZtInvalidParameter, out, out_size);
  const std::string_view given(name);
  std::string utf8;     // the name as it will read back
  std::string written;  // the name as it stands in the link
  int form = kZtNameUtf8;
  if (!utf8_form) {
    std::string legacy;
    if (!name_is_utf8) {
      if (given.size() >= kLegacyNameLimit || !LegacyToUtf8(given, utf8)) return WriteText(kZtInvalidParameter, out, out_size);
      legacy.assign(given);
    } else {
      if (given.size() > kZtMaxNameBytes || !Utf8ToLegacy(given, legacy) || legacy.size() > kLegacyNameLimit) {
        return WriteText(kZtInvalidParameter, out, out_size);
      }
      utf8.assign(given);
    }
    form = encode ? kZtNameLegacyPercent : kZtNameLegacy;
    written = encode ? PercentEncode(legacy) : legacy;
  } else {
    if (!name_is_utf8) {
      if (given.size() >= kLegacyNameLimit || !LegacyToUtf8(given, utf8) || utf8.empty() ||
          utf8.size() > kZtMaxNameBytes) {
        return WriteText(kZtInvalidParameter, out, out_size);
      }
    } else {
      if (given.size() > kZtMaxNameBytes) return WriteText(kZtInvalidParameter, out, out_size);
      if (IsTaskFileName(given)) return WriteText(kZtBadUrl, out, out_size);
      utf8.assign(given);
    }
    form = encode ? kZtNameUtf8Base64 : kZtNameUtf8;
    written = utf8;
  }
  if (IsForbiddenLinkName(utf8)) return WriteText(kZtBadUrl, out, out_size);
  if (utf8.find('*') != std::string::npos) {
    if (utf8.size() > kZtMaxNameBytes) return WriteText(kZtInvalidParameter, out, out_size);
    form = kZtNameUtf8Base64;
  }
  if (form == kZtNameUtf8Base64) {
    written = EncodeBase64(utf8);
    if (written.empty() || written.size() > kMaxBase64NameChars) return WriteText(kZtBadUrl, out, out_size);
  }
  char link[kZtLinkBufferBytes + 64];
  const int n = std::snprintf(link, sizeof link,
                              "Zt:|%d|0|0|%" PRId64 "|%" PRIX64 "|%" PRIX64 "|%" PRIX64 "|%" PRIX64 "|%" PRIX64
                              "|%" PRIX64 "|%" PRId64 "|%" PRIX64 "|0|0*%s",
                              form, file_size, quick.word[0], quick.word[1], quick.word[2], total.word[0],
                              total.word[1], total.word[2], reserved1, reserved2, written.c_str());
  if (n < 0 || static_cast<size_t>(n) >= out_size || static_cast<size_t>(n) >= sizeof link) {
    return WriteText(kZtInvalidParameter, out, out_size);
  }
  return WriteText(link, out, out_size);
}

bool SplitZtlText(const char* link, char* name, int64_t* file_size, int64_t* reserved1, ZtHash3* quick,
                  ZtHash3* total, uint64_t* reserved2) {
  if (link == nullptr || *link == '\0') return false;
  const std::string_view text(link);
  size_t fields[kMaxZtFields];
  int count = 0;
  for (size_t i = 0; i < text.size() && text[i] != '*' && count < kMaxZtFields; ++i) {
    if (text[i] != '|') continue;
    if (i + 1 == text.size()) break;
    fields[count++] = i + 1;
  }
  if (count < kMinZtFields) return false;
  auto field = [&](int number) { return text.substr(fields[number - 1]); };

  const int form = LeadingDigits(field(1));
  std::string_view f = field(4);
  const std::optional<int64_t> size = ScanSigned(f);
  if (!size || *size <= 0) return false;
  if (file_size) *file_size = *size;
  ZtHash3 hashes[2]{};
  for (int w = 0; w < 6; ++w) {
    f = field(5 + w);
    const std::optional<uint64_t> v = ScanUnsigned(f, 16);
    if (!v) return false;
    hashes[w / 3].word[w % 3] = *v;
  }
  if (quick) *quick = hashes[0];
  if (total) *total = hashes[1];
  f = field(11);
  const std::optional<int64_t> r1 = ScanSigned(f);
  if (!r1) return false;
  if (reserved1) *reserved1 = *r1;
  f = field(12);
  const std::optional<uint64_t> r2 = ScanUnsigned(f, 16);
  if (!r2) return false;
  if (reserved2) *reserved2 = *r2;

  const size_t star = text.rfind('*');
  if (star == std::string_view::npos || star == 0) return false;
  const std::string_view raw = text.substr(star + 1);
  if (raw.empty() || raw.size() > kMaxLinkNameBytes) return false;
  std::string decoded;
  if (!DecodeZtName(form, raw, decoded)) return false;
  if (decoded.empty() || decoded.size() > kZtMaxNameBytes || IsForbiddenLinkName(decoded)) return false;
  CopyOut(decoded, name);
  return true;
}

bool SplitZtlText(const char* link, ZtLinkPara* para) {
  if (para == nullptr || link == nullptr) return false;
  char name[kZtNameBufferBytes];
  if (!SplitZtlText(link, name, &para->file_size, &para->reserved1, &para->quick_hash, &para->total_hash,
                    &para->reserved2)) {
    return false;
  }
  const std::string_view text(link);
  para->name_form = LeadingDigits(text.substr(text.find('|') + 1));
  para->file_name = name;
  return true;
}

bool MakeZtpLink(const char* zt_link, const char* host, uint16_t port1, uint16_t port2, char* out) {
  if (zt_link == nullptr || host == nullptr || out == nullptr) return false;
  const std::string_view zt(zt_link);
  const std::string_view host_text(host);
  if (zt.size() < kMinZtLink || zt.size() >= kMaxZtLinkForZtp || !StartsWithNoCase(zt, kZtPrefix)) return false;
  if (host_text.empty() || host_text.size() > kMaxHostChars || port1 == 0 || port2 == 0) return false;
  if (ZtLinkHasForbiddenName(zt)) return false;
  char text[kZtpLinkBufferBytes + kMaxZtLinkForZtp];
  const int n = std::snprintf(text, sizeof text, "ztp:%s|%u|%u||%s", host, unsigned{port1}, unsigned{port2},
                              zt_link + kZtPrefixLength);
  // A link cut to fit the buffer would read back as another one.
  if (n < 0 || static_cast<size_t>(n) >= kZtpLinkBufferBytes) return false;
  std::memcpy(out, text, static_cast<size_t>(n) + 1);
  return static_cast<size_t>(n) >= kMinZtpLink;
}

bool SplitZtpLink(const char* link, char* host, uint16_t* port1, uint16_t* port2, char* zt_link) {
  if (link == nullptr) return false;
  const std::string_view text(link);
  const size_t separator = text.find("||");
  if (text.size() < kMinZtpLink || text.size() > kZtpLinkBufferBytes || text.find('*') == std::string_view::npos ||
      separator == std::string_view::npos) {
    return false;
  }
  const std::string_view head = text.substr(0, separator);
  const std::string_view tail = text.substr(separator + 2);
  if (head.size() < kMinZtpHead || tail.size() < kMinZtLink || tail.size() > kZtpLinkBufferBytes) return false;
  const std::string zt = std::string(kZtPrefix) + std::string(tail);
  CopyOut(zt, zt_link);
  if (ZtLinkHasForbiddenName(zt)) return false;

  if (!StartsWithNoCase(head, kZtpPrefix)) return false;
  const std::string_view after_prefix = head.substr(kZtpPrefixLength);
  const size_t bar = after_prefix.find('|');
  if (bar == std::string_view::npos || bar + 1 == after_prefix.size()) return false;
  const std::string_view host_text = after_prefix.substr(0, bar);
  if (host_text.empty() || host_text.size() > kMaxHostChars) return false;
  CopyOut(host_text, host);

  std::string_view ports = after_prefix.substr(bar + 1);
  const std::optional<uint64_t> p1 = ScanUnsigned(ports, 10);
  if (!p1 || !MatchChar(ports, '|')) return false;
  const std::optional<uint64_t> p2 = ScanUnsigned(ports, 10);
  // scanf's %u keeps 32 bits.
  const uint32_t v1 = p1 ? static_cast<uint32_t>(*p1) : 0;
  const uint32_t v2 = p2 ? static_cast<uint32_t>(*p2) : 0;
  if (!p2 || v1 < 1 || v1 > kMaxPort1 || v2 < 1 || v2 > kMaxPort2) return false;
  if (port1) *port1 = static_cast<uint16_t>(v1);
  if (port2) *port2 = static_cast<uint16_t>(v2);
  return true;
}

int SplitNimbLinkStd(const char* link, char* host, uint16_t* port, char* text1, char* text2, int64_t* file_size,
                     uint64_t* word1, uint64_t* word2, char* name, uint8_t* private_flag, uint8_t* second_flag) {
  if (link == nullptr) return kNimbNoSeparator;
  const std::string_view text(link);
  const size_t separator = text.find("||");
  if (separator == std::string_view::npos || text.size() - separator < kNimbMinTail || separator < kNimbMinHead) {
    return kNimbNoSeparator;
  }
  if (!StartsWithNoCase(text, kNimbPrefix)) return kNimbBadPrefix;
  const size_t host_end = text.find('|', kNimbPrefixLength);
  if (host_end >= separator) return kNimbNoHostEnd;
  const std::string_view host_text = text.substr(kNimbPrefixLength, host_end - kNimbPrefixLength);
  if (host_text.empty() || host_text.size() > kMaxHostChars) return kNimbBadHost;
  CopyOut(host_text, host);

  uint16_t port_value = kNimbDefaultPort;
  uint8_t private_value = 0;
  uint8_t second_value = 1;
  std::string_view text1_value, text2_value;
  const size_t port_start = host_end + 1;
  const size_t port_end = text.find('|', port_start);
  if (port_end < separator && port_end > port_start) {
    const std::string_view field = text.substr(port_start, port_end - port_start);
    port_value = static_cast<uint16_t>(LeadingDigits(field));
    for (char c : field) {
      if (c == 'P' || c == 'p') private_value = 1;
      if (c == 'D' || c == 'd' || c == 'F' || c == 'f') second_value = 0;
    }
    const size_t text1_start = port_end + 1;
    const size_t text1_end = text.find('|', text1_start);
    if (text1_end < separator && text1_end > text1_start && text1_end - text1_start <= kNimbMaxText1) {
      text1_value = text.substr(text1_start, text1_end - text1_start);
      const std::string_view rest = text.substr(text1_end + 1, separator - text1_end - 1);
      if (rest.size() <= kNimbMaxText2) text2_value = rest;
    }
  }
  if (port) *port = port_value;
  if (private_flag) *private_flag = private_value;
  if (second_flag) *second_flag = second_value;
  CopyOut(text1_value, text1);
  CopyOut(text2_value, text2);

  std::string_view numbers = text.substr(separator + 2);
  const std::optional<int64_t> type = ScanSigned(numbers);
  std::optional<int64_t> size;
  std::optional<uint64_t> w1, w2;
  if (type && MatchChar(numbers, '|')) size = ScanSigned(numbers);
  if (size && MatchChar(numbers, '|')) w1 = ScanUnsigned(numbers, 16);
  if (w1 && MatchChar(numbers, '|')) w2 = ScanUnsigned(numbers, 16);
  if (!w2 || *type < INT32_MIN || *type > INT32_MAX) return kNimbBadNumbers;
  if (*size < 1) return kNimbBadSize;
  if (file_size) *file_size = *size;
  if (word1) *word1 = *w1;
  if (word2) *word2 = *w2;

  const size_t star = text.find('*', separator + 2);
  if (star == std::string_view::npos) return kNimbNoStar;
  const std::string_view raw = text.substr(star + 1);
  if (raw.empty()) return kNimbNoName;
  std::string legacy, utf8;
  bool ok = false;
  switch (*type) {
    case kNimbTypeLegacy:
      ok = raw.size() <= kNimbMaxLegacyName && LegacyToUtf8(raw, utf8) && utf8.size() <= kNimbMaxUtf8Name;
      break;
    case kNimbTypeLegacyBase64:
      ok = DecodeBase64Name(raw, 1, kNimbMaxLegacyName, legacy) && LegacyToUtf8(legacy, utf8) &&
           utf8.size() <= kNimbMaxUtf8Name;
      break;
    case kNimbTypeUtf8:
      ok = raw.size() < kZtMaxNameBytes;
      utf8.assign(raw);
      break;
    case kNimbTypeUtf8Base64:
      ok = DecodeBase64Name(raw, 1, kZtMaxNameBytes, utf8);
      break;
    default:
      break;
  }
  if (!ok || utf8.empty()) return kNimbBadName;
  if (IsForbiddenLinkName(utf8)) return kNimbForbiddenName;
  CopyOut(utf8, name);
  return kNimbOk;
}

}  // namespace ztp2p
