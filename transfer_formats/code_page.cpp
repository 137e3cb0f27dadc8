#include "transfer_formats/code_page.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iconv.h>
#include <mutex>

namespace ztp2p {
namespace {

constexpr char kUtf8Name[] = "UTF-8";
constexpr char kUnmappable = '?';

std::mutex& SettingMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& SettingValue() {
  static std::string value = [] {
    const char* env = std::getenv(kLegacyCodePageVariable);
    return std::string(env != nullptr && *env != '\0' ? env : kDefaultLegacyCodePage);
  }();
  return value;
}

// One iconv descriptor for one conversion call; iconv_t is not shared
// between threads.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (Valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Length of the UTF-8 sequence at `text`, 0 when it is malformed.
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// Converts as much as iconv takes; stops at the first input it refuses.
// Returns the errno of the stop (0 when all input was taken).
int ConvertSome(iconv_t cd, std::string_view& in, std::string& out) {
  char buffer[256];
  while (!in.empty()) {
    char* in_ptr = const_cast<char*>(in.data());
    size_t in_left = in.size();
    char* out_ptr = buffer;
    size_t out_left = sizeof(buffer);
    size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, static_cast<size_t>(out_ptr - buffer));
    in.remove_prefix(in.size() - in_left);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) return errno;
  }
  return 0;
}

bool Flush(iconv_t cd, std::string& out) {
  char buffer[64];
  char* out_ptr = buffer;
  size_t out_left = sizeof(buffer);
  if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1)) return false;
  out.append(buffer, static_cast<size_t>(out_ptr - buffer));
  return true;
}

}  // namespace

std::string LegacyCodePage() {
  std::lock_guard<std::mutex> guard(SettingMutex());
  return SettingValue();
}

void SetLegacyCodePage(std::string_view iconv_name) {
  std::lock_guard<std::mutex> guard(SettingMutex());
  SettingValue() = std::string(iconv_name);
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool LegacyToUtf8(std::string_view legacy, std::string& utf8) {
  utf8.clear();
  const std::string page = LegacyCodePage();
  Converter converter(kUtf8Name, page.c_str());
  if (!converter.Valid()) return false;
  if (ConvertSome(converter.Get(), legacy, utf8) != 0) return false;
  return Flush(converter.Get(), utf8);
}

bool Utf8ToLegacy(std::string_view utf8, std::string& legacy) {
  legacy.clear();
  if (!IsValidUtf8(utf8)) return false;
  const std::string page = LegacyCodePage();
  Converter converter(page.c_str(), kUtf8Name);
  if (!converter.Valid()) return false;
  while (!utf8.empty()) {
    int stop = ConvertSome(converter.Get(), utf8, legacy);
    if (stop == 0) break;
    if (stop != EILSEQ) return false;
    // The input is well-formed, so iconv stopped at a character the code
    // page cannot hold.
    legacy += kUnmappable;
    utf8.remove_prefix(Utf8SequenceLength(utf8));
  }
  return Flush(converter.Get(), legacy);
}

}  // namespace ztp2p
