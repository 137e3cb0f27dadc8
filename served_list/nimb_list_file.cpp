#include "served_list/nimb_list_file.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>

#include "text_hashes/zt_text_hash.h"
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

bool DecodeNimbListFields(std::string_view line, NimbListFields* fields) {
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
  const uint64_t path_hash = ztp2p::HashStringNoCase(file_path);
  if ((path_hash ^ static_cast<uint64_t>(read_size) ^ static_cast<uint64_t>(read_stamp) ^
       ~ztp2p::HashStringNoCase(link)) != check)
    return false;
  fields->path_hash = path_hash;
  fields->stamp = read_stamp;
  fields->size = read_size;
  fields->check = check;
  fields->path = file_path;
  fields->link = link;
  return true;
}

bool DecodeNimbListRecord(std::string_view line, NimbListLine* record) {
  NimbListFields fields;
  if (!DecodeNimbListFields(line, &fields)) return false;
  record->stamp = fields.stamp;
  record->size = fields.size;
  record->check = fields.check;
  record->path.assign(fields.path);
  record->link.assign(fields.link);
  return true;
}

bool ParseNimbListFields(std::string_view line, NimbListFields* fields) {
  if (line.size() < kNimbListMinLine || line.size() > kNimbListMaxLine) return false;
  NimbListFields read;
  if (!DecodeNimbListFields(line, &read) || read.size <= 0) return false;
  if (read.path.size() < kMinPath || read.path.find_first_of("\\/") == std::string_view::npos) return false;
  if (read.link.size() < kNimbListMinLink || strncasecmp(read.link.data(), "zt", 2) != 0) return false;
  *fields = read;
  return true;
}

bool ParseNimbListLine(std::string_view line, std::string* path, std::string* link, int64_t* stamp,
                       int64_t* size) {
  NimbListFields fields;
  if (!ParseNimbListFields(line, &fields)) return false;
  path->assign(fields.path);
  link->assign(fields.link);
  *stamp = fields.stamp;
  *size = fields.size;
  return true;
}

NimbListReader::~NimbListReader() {
  Close();
  std::free(buffer_);
}

void NimbListReader::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool NimbListReader::Open(const char* path) {
  Close();
  file_ = OpenFileUtf8(path, "rb");
  return file_ != nullptr;
}

size_t NimbListReader::FileSize() const {
  struct stat about {};
  if (file_ == nullptr || fstat(fileno(file_), &about) != 0 || about.st_size < 0) return 0;
  return static_cast<size_t>(about.st_size);
}

bool NimbListReader::Next(NimbListFields* fields) {
  if (file_ == nullptr) return false;
  ssize_t length = 0;
  while ((length = getline(&buffer_, &capacity_, file_)) > 0) {
    const size_t n = static_cast<size_t>(length);
    if (n > kReadLineLimit || n < kNimbListMinReadLine || n > kNimbListMaxReadLine || buffer_[0] != '!') continue;
    std::string_view line(buffer_, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    buffer_[line.size()] = '\0';
    if (ParseNimbListFields(line, fields) && !fields->path.empty() && fields->link.size() <= kNimbListMaxLink)
      return true;
  }
  Close();
  return false;
}

bool KX_ZtListTask::LoadFile(const char* path) {
  stamps.clear();
  sizes.clear();
  paths.clear();
  links.clear();
  link_hashes.clear();
  path_hashes.clear();
  NimbListReader reader;
  if (!reader.Open(path)) return false;
  NimbListFields line;
  while (reader.Next(&line)) {
    stamps.push_back(line.stamp);
    sizes.push_back(line.size);
    link_hashes.push_back(ztp2p::HashStringNoCase(line.link));
    path_hashes.push_back(line.path_hash);
    paths.emplace_back(line.path);
    links.emplace_back(line.link);
  }
  return true;
}
