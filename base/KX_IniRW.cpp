#include "base/KX_IniRW.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "base/file_helpers.h"
#include "base/text_numbers.h"

namespace {

constexpr size_t kMaxLineRead = 1999;     // bytes one read takes; the rest is the next line
constexpr int kMaxLineReads = 15000;      // reads per file; later lines are not held
constexpr size_t kReservedLines = 300;
constexpr size_t kMaxHashedText = 2000;   // longer texts hash to 0 and are no line of any kind
constexpr size_t kMaxSectionBytes = 1997; // "[" name "]" must fit in one read
constexpr size_t kMaxKeyBytes = 2000;
constexpr int kHashCycle = 7;             // bytes b0..b6 take the text; b7 its length
constexpr int kHashLengthModulus = 255;
constexpr char kLineEnd[] = "\r\n";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Builds the hash byte by byte, so that a section header can be hashed
// without building its text.
class KeyHasher {
 public:
  explicit KeyHasher(size_t length) { bytes_[7] = static_cast<uint8_t>(length % kHashLengthModulus); }
  void Add(char c) {
    bytes_[position_ % kHashCycle] ^= static_cast<uint8_t>(LowerAscii(c));
    ++position_;
  }
  void Add(std::string_view text) {
    for (char c : text) Add(c);
  }
  uint64_t Value() const {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes_[i];
    return value;
  }

 private:
  uint8_t bytes_[8] = {};
  size_t position_ = 0;
};

uint64_t HashOf(std::string_view text) {
  if (text.empty() || text.size() > kMaxHashedText) return 0;
  KeyHasher hasher(text.size());
  hasher.Add(text);
  return hasher.Value();
}

uint64_t HeaderHashOf(std::string_view section) {
  KeyHasher hasher(section.size() + 2);
  hasher.Add('[');
  hasher.Add(section);
  hasher.Add(']');
  return hasher.Value();
}

int32_t KindOf(std::string_view text) {
  if (text.empty()) return KX_IniRW::kKindEmpty;
  if (text.size() < 2 || text.size() > kMaxHashedText) return KX_IniRW::kKindOther;
  if (text.front() == '[' && text.back() == ']' && text.size() > 2) return KX_IniRW::kKindSection;
  if (text.front() == ';' || text.front() == '/') return KX_IniRW::kKindOther;
  if (text.find('=', 1) != std::string_view::npos) return KX_IniRW::kKindKey;
  return KX_IniRW::kKindNoShape;
}

std::string_view SkipBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

const char* SkipBlanks(const char* text) {
  while (*text == ' ') ++text;
  return text;
}

bool HoldsLineBreak(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

// One read as fgets makes it on a file opened in text mode, where CR LF
// reads as LF: up to kMaxLineRead bytes, ending after a LF. A lone CR stays.
// False when nothing was read.
bool ReadTextModeLine(std::FILE* file, std::string& line) {
  line.clear();
  while (line.size() < kMaxLineRead) {
    int c = getc_unlocked(file);
    if (c == EOF) break;
    if (c == '\r') {
      int next = getc_unlocked(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        ungetc(next, file);
      }
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line.empty();
}

}  // namespace

KX_IniRW::~KX_IniRW() { Close(); }

uint64_t KX_IniRW::KeyHash(const char* text) { return text ? HashOf(text) : 0; }

int32_t KX_IniRW::ClassifyLine(const char* text) { return text ? KindOf(text) : kKindEmpty; }

void KX_IniRW::Open(const char* path) {
  if (loaded_ && dirty_) Save();
  DropEverything();
  path_.clear();
  if (path == nullptr) return;
  try {
    path_ = path;
  } catch (const std::bad_alloc&) {
    return;
  }
  Load();
}

int KX_IniRW::Load() {
  if (loaded_ && dirty_) Save();
  DropEverything();
  loaded_ = true;
  try {
    lines_.reserve(kReservedLines);
    if (path_.empty()) return 0;
    FilePtr file(OpenFileUtf8(path_.c_str(), "rt"));
    if (!file) {
      if (errno != ENOENT) read_problem_ = std::string("cannot be read (") + std::strerror(errno) + ")";
      return 0;
    }
    ReadLines(file.get());
    if (std::ferror(file.get())) {
      read_problem_ = std::string("cannot be read (") + std::strerror(errno) + ")";
      lines_.clear();
    }
  } catch (const std::bad_alloc&) {
    DropEverything();
    return -1;
  }
  while (!lines_.empty() && lines_.back().text.empty()) lines_.pop_back();
  if (read_problem_.empty()) {
    bool section = false;
    bool text = false;
    for (const Line& line : lines_) {
      section = section || line.kind == kKindSection;
      text = text || (!line.text.empty() && line.text[0] != ';' && line.text[0] != '#');
    }
    if (text && !section) read_problem_ = "holds no [section] line: it is no settings file";
  }
  return 0;
}

void KX_IniRW::NoteNumber(const char* section, const char* key, const char* value) const {
  std::string_view text = SkipBlanks(value);
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return;
  const std::string note = std::string("[") + section + "] " + key + "=" + value;
  if (std::find(bad_numbers_.begin(), bad_numbers_.end(), note) == bad_numbers_.end()) bad_numbers_.push_back(note);
}

std::vector<std::string> KX_IniRW::SettingsWarnings() const {
  std::vector<std::string> warnings;
  if (!read_problem_.empty())
    warnings.push_back("Warning: the settings file " + path_ + " " + read_problem_ +
                       "; the defaults are used and the file is left as it is");
  for (const std::string& note : bad_numbers_)
    warnings.push_back("Warning: in the settings file " + path_ + ", " + note + " is not a number; its default is used");
  return warnings;
}

void KX_IniRW::ReadLines(std::FILE* file) {
  std::string line;
  line.reserve(kMaxLineRead);
  for (int reads = 0; reads < kMaxLineReads && !std::feof(file) && !std::ferror(file); ++reads) {
    if (!ReadTextModeLine(file, line)) {
      lines_.push_back(Line{std::string(), kKindEmpty, 0});
      continue;
    }
    if (read_problem_.empty() && line.find('\0') != std::string::npos)
      read_problem_ = "is not a text file (it holds NUL bytes)";
    // The line is a C string to the first zero byte, cut at its line end.
    std::string_view text(line.c_str());
    text = SkipBlanks(text.substr(0, text.find_first_of("\r\n")));
    StoreReadLine(text);
  }
}

void KX_IniRW::StoreReadLine(std::string_view text) {
  switch (KindOf(text)) {
    case kKindSection:
      lines_.push_back(Line{std::string(text), kKindSection, HashOf(text)});
      break;
    case kKindKey:
      lines_.push_back(Line{std::string(text), kKindKey, HashOf(text.substr(0, text.find('=')))});
      break;
    case kKindEmpty:
      lines_.push_back(Line{std::string(), kKindOther, 0});
      break;
    default:
      lines_.push_back(Line{std::string(text), kKindOther, 0});
      break;
  }
}

bool KX_IniRW::Save() {
  // A closed object holds nothing read from the file: writing its empty
  // table would wipe the file.
  if (path_.empty() || !loaded_) return false;
  std::FILE* file = OpenFileUtf8(path_.c_str(), "wt");
  if (file == nullptr) return false;
  bool written = true;
  for (const Line& line : lines_) {
    if (std::fwrite(line.text.data(), 1, line.text.size(), file) != line.text.size() ||
        std::fputs(kLineEnd, file) == EOF) {
      written = false;
      break;
    }
  }
  // Buffered writes fail only at the close when the disk is full.
  if (std::fclose(file) != 0) written = false;
  // What is on disk now is what the table holds: a later close has nothing
  // to write (a caller may have moved the written file away meanwhile).
  if (written) dirty_ = false;
  return written;
}

void KX_IniRW::Close() {
  if (loaded_ && dirty_) Save();
  DropEverything();
}

void KX_IniRW::DropEverything() {
  read_problem_.clear();
  bad_numbers_.clear();
  loaded_ = false;
  dirty_ = false;
  lines_.clear();
  lines_.shrink_to_fit();
}

bool KX_IniRW::NamesAcceptable(const char* section, const char* key) const {
  return section != nullptr && *section != '\0' && key != nullptr && *key != '\0' && loaded_ &&
         std::strlen(section) <= kMaxSectionBytes && std::strlen(key) <= kMaxKeyBytes;
}

size_t KX_IniRW::FindSection(std::string_view section) const {
  const uint64_t hash = HeaderHashOf(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == kKindSection && line.hash == hash && line.text.size() == section.size() + 2 &&
        EqualsIgnoringAsciiCase(std::string_view(line.text).substr(1, section.size()), section)) {
      return i;
    }
  }
  return kNoLine;
}

// The first key line of the section that begins at `header`; at the next
// header or the end of the table kNoLine.
size_t KX_IniRW::FindKey(size_t header, std::string_view key, uint64_t key_hash) const {
  for (size_t i = header + 1; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == kKindSection) break;
    if (line.kind == kKindKey && line.hash == key_hash && line.text.find('=') == key.size() &&
        EqualsIgnoringAsciiCase(std::string_view(line.text).substr(0, key.size()), key)) {
      return i;
    }
  }
  return kNoLine;
}

size_t KX_IniRW::FindValue(const char* section, const char* key) const {
  if (!NamesAcceptable(section, key)) return kNoLine;
  size_t header = FindSection(section);
  if (header == kNoLine) return kNoLine;
  return FindKey(header, key, HashOf(key));
}

const char* KX_IniRW::GetString(const char* section, const char* key) const {
  size_t line = FindValue(section, key);
  if (line == kNoLine) return nullptr;
  return lines_[line].text.c_str() + std::strlen(key) + 1;
}

bool KX_IniRW::GetStringTo(const char* section, const char* key, std::string& out) const {
  out.clear();
  const char* value = GetString(section, key);
  if (value == nullptr) return false;
  try {
    out = SkipBlanks(value);
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  return true;
}

bool KX_IniRW::GetStringTo(const char* section, const char* key, char* buffer, int buffer_size) const {
  if (buffer == nullptr || buffer_size <= 0) return false;
  buffer[0] = '\0';
  const char* value = GetString(section, key);
  if (value == nullptr) return false;
  value = SkipBlanks(value);
  size_t length = std::strlen(value);
  if (length >= static_cast<size_t>(buffer_size)) return false;
  std::memcpy(buffer, value, length + 1);
  return true;
}

int32_t KX_IniRW::GetInt(const char* section, const char* key) const {
  const char* value = GetString(section, key);
  if (value == nullptr) return 0;
  NoteNumber(section, key, value);
  return ScanSaturated<int32_t>(value);
}

int64_t KX_IniRW::GetInt64(const char* section, const char* key) const {
  const char* value = GetString(section, key);
  if (value == nullptr) return 0;
  NoteNumber(section, key, value);
  return ScanSaturated<int64_t>(value);
}

bool KX_IniRW::WriteString(const char* section, const char* key, const char* value) {
  if (section == nullptr || *section == '\0' || key == nullptr || *key == '\0' || !loaded_) return false;
  // A line break would turn into a line of its own when saved.
  if (HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value)) return false;
  // Even a write refused below marks the file for rewriting.
  dirty_ = true;
  if (!NamesAcceptable(section, key)) return false;
  try {
    InsertKey(section, key, value ? value : "");
  } catch (const std::bad_alloc&) {
    DropEverything();
    return false;
  }
  return true;
}

void KX_IniRW::InsertKey(std::string_view section, std::string_view key, std::string_view value) {
  std::string key_line;
  key_line.reserve(key.size() + 1 + value.size());
  key_line.append(key).append("=").append(value);

  size_t header = FindSection(section);
  if (header == kNoLine) {
    std::string header_text;
    header_text.reserve(section.size() + 2);
    header_text.append("[").append(section).append("]");
    lines_.push_back(Line{std::move(header_text), kKindSection, HeaderHashOf(section)});
    header = lines_.size() - 1;
  }
  const uint64_t key_hash = HashOf(key);
  size_t existing = FindKey(header, key, key_hash);
  if (existing != kNoLine) {
    lines_[existing].text = std::move(key_line);
    return;
  }
  size_t next_header = header + 1;
  while (next_header < lines_.size() && lines_[next_header].kind != kKindSection) ++next_header;
  // In front of the section's last line, so that a blank line closing the
  // section stays last; first in the last section and in an empty one.
  size_t position = header + 1;
  if (next_header < lines_.size() && next_header - 1 != header) position = next_header - 1;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(position),
                Line{std::move(key_line), kKindKey, key_hash});
}

bool KX_IniRW::WriteInt(const char* section, const char* key, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%" PRId32, value);
  return WriteString(section, key, text);
}

bool KX_IniRW::WriteInt64(const char* section, const char* key, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return WriteString(section, key, text);
}

void AppendSettingsWarnings(const KX_IniRW& ini, std::vector<std::string>& warnings) {
  for (std::string& warning : ini.SettingsWarnings()) warnings.push_back(std::move(warning));
}
