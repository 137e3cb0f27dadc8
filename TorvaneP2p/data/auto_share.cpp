#include "TorvaneP2p/data/auto_share.h"

#include <cstdio>

#include "share/file_store.h"
#include "transfer_formats/zt_link.h"
#include "base/byte_order.h"
#include "base/file_helpers.h"
#include "base/text_numbers.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kLineKind = 120;
constexpr char kPathLinkSeparator[] = "*??*";
constexpr size_t kMaxLineBytes = 5997;
constexpr size_t kMinLineBytes = 10;
constexpr size_t kMinPathBytes = 3;
constexpr size_t kMinLinkBytes = 8;

// Reads "%d"-like and "%X"-like numbers separated by '|'.
class NumberReader {
 public:
  explicit NumberReader(std::string_view text) : rest_(text) {}
  bool Decimal(int64_t* out) { return Separator() && Assign(ScanSigned(rest_), out); }
  bool Hex(uint64_t* out) { return Separator() && Assign(ScanUnsigned(rest_, 16), out); }
  bool Hex(int64_t* out) {
    uint64_t value = 0;
    if (!Hex(&value)) return false;
    *out = static_cast<int64_t>(value);
    return true;
  }

 private:
  bool Separator() {
    if (first_) {
      first_ = false;
      return true;
    }
    if (rest_.empty() || rest_.front() != '|') return false;
    rest_.remove_prefix(1);
    return true;
  }
  template <typename T, typename U>
  static bool Assign(const std::optional<U>& value, T* out) {
    if (!value) return false;
    *out = static_cast<T>(*value);
    return true;
  }

  std::string_view rest_;
  bool first_ = true;
};

std::string FirstLine(const std::string& path) {
  FILE* file = OpenFileUtf8(path.c_str(), "rt");
  if (file == nullptr) return {};
  std::string line(kMaxLineBytes + 1, '\0');
  if (std::fgets(line.data(), static_cast<int>(line.size()), file) == nullptr) line.clear();
  std::fclose(file);
  line.resize(std::string_view(line.c_str()).size());
  for (int i = 0; i < 3 && !line.empty() && (line.back() == '\r' || line.back() == '\n'); ++i) line.pop_back();
  return line;
}

bool SharedFileMatches(const std::string& path, int64_t size) {
  uint64_t file_size = 0;
  const std::string hash_path = path + ztp2p::kZtHashExt;
  return FileExistsUtf8(hash_path.c_str()) && GetFileSizeUtf8(path.c_str(), &file_size) &&
         file_size == static_cast<uint64_t>(size);
}

}  // namespace

uint64_t FoldString64(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t value = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned shift = 8 * (i % 8);
    const uint64_t byte = (value >> shift) & 0xFF;
    const uint64_t folded = ~(byte ^ static_cast<uint8_t>(text[i])) & 0xFF;
    value = (value & ~(uint64_t{0xFF} << shift)) | (folded << shift);
    uint32_t low = static_cast<uint32_t>(value), high = static_cast<uint32_t>(value >> 32);
    if (i % 2 == 0) {
      low = Rotl32(low, 1);
    } else {
      high = Rotl32(high, 31);  // right by one
    }
    value = (uint64_t{high} << 32) | low;
  }
  return value;
}

std::string EncodeAutoShareLine(const AutoShareLine& line) {
  char numbers[256];
  std::snprintf(numbers, sizeof numbers, "%lld|%lld|%llX|0|0|%llX|%llX|%llX|%llX|0|0?", static_cast<long long>(kLineKind),
                static_cast<long long>(line.size), static_cast<unsigned long long>(FoldString64(line.path)),
                static_cast<unsigned long long>(line.seed_seconds), static_cast<unsigned long long>(line.reserved),
                static_cast<unsigned long long>(line.start_time),
                static_cast<unsigned long long>(FoldString64(line.link)));
  return numbers + line.path + kPathLinkSeparator + line.link;
}

bool DecodeAutoShareLine(std::string_view text, AutoShareLine& line) {
  const size_t question = text.find('?');
  if (question == std::string_view::npos) return false;
  NumberReader reader(text.substr(0, question));
  int64_t zero = 0;
  if (!reader.Decimal(&line.kind) || !reader.Decimal(&line.size) || !reader.Hex(&line.path_fold) ||
      !reader.Decimal(&zero) || !reader.Decimal(&zero) || !reader.Hex(&line.seed_seconds) ||
      !reader.Hex(&line.reserved) || !reader.Hex(&line.start_time) || !reader.Hex(&line.link_fold)) {
    return false;
  }
  if (line.size <= 0) return false;
  const std::string_view rest = text.substr(question + 1);
  const size_t separator = rest.find(kPathLinkSeparator);
  line.path.clear();
  line.link.clear();
  if (separator != std::string_view::npos) {
    line.path = rest.substr(0, separator);
    line.link = rest.substr(separator + sizeof(kPathLinkSeparator) - 1);
  }
  return true;
}

bool AutoShareLineIntact(const AutoShareLine& line) {
  return line.kind == kLineKind && line.path.size() >= kMinPathBytes && line.link.size() >= kMinLinkBytes &&
         FoldString64(line.path) == line.path_fold && FoldString64(line.link) == line.link_fold;
}

bool SaveAutoShareFile(const AutoShareState& state, const std::string& path) {
  if (!state.enabled) {
    DeleteFileUtf8(path.c_str());
    return false;
  }
  if (state.file.size <= 0) {
    ReplaceFileContents(path, "");
    return false;
  }
  AutoShareLine line;
  line.size = state.file.size;
  line.seed_seconds = state.seed_seconds;
  line.reserved = state.reserved;
  line.start_time = state.start_time;
  line.path = state.file.folder + state.file.name;
  line.link = state.file.link;
  const std::string text = EncodeAutoShareLine(line);
  // A longer line could not be read back.
  if (text.size() > kMaxLineBytes) return false;
  return ReplaceFileContents(path, text + kTextLineEnd);
}

bool LoadAutoShareFile(AutoShareState& state, const std::string& path) {
  if (!FileExistsUtf8(path.c_str())) return false;
  state.enabled = state.running = state.loaded = 0;
  state.start_time = state.reserved = state.seed_seconds = 0;
  const std::string text = FirstLine(path);
  AutoShareLine line;
  if (text.size() < kMinLineBytes || !DecodeAutoShareLine(text, line)) return false;
  if (line.seed_seconds < 0) line.seed_seconds = 0;
  if (line.seed_seconds >= 1 && line.seed_seconds < kMinAutoShareSeconds) line.seed_seconds = kMinAutoShareSeconds;
  if (line.seed_seconds >= 1 && GetTimeOfDay() + kAutoShareEndMarginSeconds >= line.start_time + line.seed_seconds) {
    DeleteFileUtf8(path.c_str());
    return false;
  }
  if (!AutoShareLineIntact(line) || !SharedFileMatches(line.path, line.size)) return false;
  ztp2p::ZtLinkPara link;
  if (!ztp2p::SplitZtlText(line.link.c_str(), &link) || link.file_size != line.size) return false;
  // The name comes from the link: the path must name that very file.
  if (line.path.size() <= link.file_name.size() || !line.path.ends_with(link.file_name)) return false;
  KX_UResourceClass file;
  file.name = link.file_name;
  file.folder = line.path.substr(0, line.path.size() - link.file_name.size());
  file.size = line.size;
  file.link = line.link;
  file.type = kShareTypeZt;
  state.file = std::move(file);
  state.quick_hash = link.quick_hash;
  state.total_hash = link.total_hash;
  state.seed_seconds = line.seed_seconds;
  state.reserved = line.reserved;
  state.start_time = line.start_time;
  state.loaded = state.enabled = 1;
  state.running = 0;
  return true;
}
