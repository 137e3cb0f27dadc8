#include "Nimbsvr/nimb_list_file.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "Ztp2p/zt_text_hash.h"
#include "base/file_helpers.h"
#include "base/text_fields.h"
#include "base/text_format.h"

namespace {

constexpr size_t kMinPath = 2;
// The reader reads lines of up to this many bytes; a longer line is no line
// of the list.
constexpr size_t kReadLineLimit = 2978;

// The number behind position `at` of the line.
template <typename Read>
bool NumberAfter(std::string_view line, size_t at, Read read) {
  TextFieldScanner in(line.substr(at));
  return read(in);
}

}  // namespace

uint64_t NimbListLine::CheckOf(int64_t stamp, int64_t size, std::string_view path, std::string_view link) {
  return ztp2p::HashStringNoCase(path) ^ static_cast<uint64_t>(size) ^ static_cast<uint64_t>(stamp) ^
         ~ztp2p::HashStringNoCase(link);
}

std::string NimbListLine::Encode() const {
  return FormatText("!%lld?%lld?%llX?%s*%s\n", static_cast<long long>(stamp), static_cast<long long>(size),
                    static_cast<unsigned long long>(CheckOf(stamp, size, path, link)), path.c_str(), link.c_str());
}

bool NimbListLine::Decode(std::string_view line) {
  if (!ParseNimbListLine(line, &path, &link, &stamp, &size)) return false;
  check = CheckOf(stamp, size, path, link);
  return true;
}

bool DecodeNimbListRecord(std::string_view line, NimbListLine* record) {
  // A NUL byte would end the path or link for every reader and writer that
  // takes them as C strings, while the check over the whole field may still
  // match: such a line is no line of the list.
  if (line.empty() || line[0] != '!' || line.find('\0') != std::string_view::npos) return false;
  int64_t read_stamp = 0, read_size = 0;
  uint64_t check = 0;
  if (!NumberAfter(line, 1, [&](TextFieldScanner& in) { return in.Int64(&read_stamp); })) return false;
  const size_t size_at = line.find('?', 1);
  if (size_at == line.npos || !NumberAfter(line, size_at + 1, [&](TextFieldScanner& in) { return in.Int64(&read_size); }) ||
      read_size < 0)
    return false;
  const size_t check_at = line.find('?', size_at + 1);
  if (check_at == line.npos || !NumberAfter(line, check_at + 1, [&](TextFieldScanner& in) { return in.Hex64(&check); }))
    return false;
  const size_t path_at = line.find('?', check_at + 1);
  if (path_at == line.npos) return false;
  const size_t star = line.find('*', path_at + 1);
  if (star == line.npos || star == path_at + 1) return false;
  const std::string_view file_path = line.substr(path_at + 1, star - path_at - 1);
  const std::string_view link = line.substr(star + 1);
  if (NimbListLine::CheckOf(read_stamp, read_size, file_path, link) != check) return false;
  record->stamp = read_stamp;
  record->size = read_size;
  record->check = check;
  record->path.assign(file_path);
  record->link.assign(link);
  return true;
}

bool ParseNimbListLine(std::string_view line, std::string* path, std::string* link, int64_t* stamp,
                       int64_t* size) {
  if (line.size() < kNimbListMinLine || line.size() > kNimbListMaxLine) return false;
  NimbListLine record;
  if (!DecodeNimbListRecord(line, &record) || record.size <= 0) return false;
  if (record.path.size() < kMinPath || record.path.find_first_of("\\/") == std::string::npos) return false;
  if (record.link.size() < kNimbListMinLink || strncasecmp(record.link.data(), "zt", 2) != 0) return false;
  *path = std::move(record.path);
  *link = std::move(record.link);
  *stamp = record.stamp;
  *size = record.size;
  return true;
}

bool KX_ZtListTask::LoadFile(const char* path) {
  stamps.clear();
  sizes.clear();
  paths.clear();
  links.clear();
  link_hashes.clear();
  path_hashes.clear();
  FILE* file = OpenFileUtf8(path, "rb");
  if (file == nullptr) return false;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = getline(&buffer, &capacity, file)) > 0) {
    const size_t n = static_cast<size_t>(length);
    if (n > kReadLineLimit || n < kNimbListMinReadLine || n > kNimbListMaxReadLine || buffer[0] != '!') continue;
    std::string_view line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    TakeLine(line);
  }
  std::free(buffer);
  std::fclose(file);
  return true;
}

void KX_ZtListTask::TakeLine(std::string_view line) {
  int64_t stamp = 0, size = 0;
  std::string path, link;
  if (!ParseNimbListLine(line, &path, &link, &stamp, &size) || path.empty() || link.size() > kNimbListMaxLink)
    return;
  stamps.push_back(stamp);
  sizes.push_back(size);
  link_hashes.push_back(ztp2p::HashStringNoCase(link));
  path_hashes.push_back(ztp2p::HashStringNoCase(path));
  paths.push_back(std::move(path));
  links.push_back(std::move(link));
}
