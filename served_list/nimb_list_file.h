// "nimb8.txt", the list of served files: one line per file,
//   !<stamp>?<size>?<check, hex>?<local path>*<Zt link>
// written by the administration tool after an empty first line and read by
// the serving node. The check ties the line together:
//   hash(path) XOR size XOR stamp XOR NOT hash(link)
// with the transfer library's text hash; a line whose check does not match
// is skipped. Lines that do not begin with "!" are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// A line the reader takes: 18 to 2880 bytes with its line end; of those,
// a valid one has 32 to 2000 bytes without it.
inline constexpr size_t kNimbListMinReadLine = 18;
inline constexpr size_t kNimbListMaxReadLine = 2880;
inline constexpr size_t kNimbListMinLine = 32;
inline constexpr size_t kNimbListMaxLine = 2000;
// The Zt link of a line: 12 to 1200 characters.
inline constexpr size_t kNimbListMinLink = 12;
inline constexpr size_t kNimbListMaxLink = 1200;

struct NimbListLine {
  int64_t stamp = 0;
  int64_t size = 0;
  uint64_t check = 0;
  std::string path;
  std::string link;

  static uint64_t CheckOf(int64_t stamp, int64_t size, std::string_view path, std::string_view link);
  // The writer's form, with the check computed and a line feed.
  std::string Encode() const;
  // ParseNimbListLine's rules; the check must match.
  bool Decode(std::string_view line);
};

// The fields of one line, viewing the line's text.
struct NimbListFields {
  int64_t stamp = 0;
  int64_t size = 0;
  uint64_t check = 0;
  std::string_view path;
  std::string_view link;
  uint64_t path_hash = 0;  // HashStringNoCase(path)
};

// The fields of one line without its line end, as written: "!", the stamp,
// "?", a size of 0 or more, "?", the check, "?", a path of at least one
// character up to the first "*", then the link (any text, empty too); true
// when they read and the check matches. This is all the administration tool
// asks of a line of its own list, which also keeps files that the node does
// not serve (no link yet, or a Jfile link); the node's rules below are
// applied on top of it.
bool DecodeNimbListRecord(std::string_view line, NimbListLine* record);
bool DecodeNimbListFields(std::string_view line, NimbListFields* fields);

// One line without its line end: true when it is valid. The path must have
// at least 2 characters and a folder separator ("\" as written by the
// tool on its system, or "/"); the link must begin "zt" (either case) and
// have at least 12 characters.
bool ParseNimbListLine(std::string_view line, std::string* path, std::string* link, int64_t* stamp,
                       int64_t* size);
bool ParseNimbListFields(std::string_view line, NimbListFields* fields);

// Reads the file's lines one by one, giving those of the lengths a reader
// takes that begin with "!" (without their line end) to the node's rules,
// and the fields of the lines that pass (a served path and a link of at most
// kNimbListMaxLink characters). The fields view the reader's own buffer,
// valid until the next call; the link, which ends the line, is
// NUL-terminated there. One reader may read many files in turn and
// keeps its buffer.
class NimbListReader {
 public:
  NimbListReader() = default;
  NimbListReader(const NimbListReader&) = delete;
  NimbListReader& operator=(const NimbListReader&) = delete;
  ~NimbListReader();

  // False when the file cannot be opened.
  bool Open(const char* path);
  // The next line that passes; false at the end of the file.
  bool Next(NimbListFields* fields);
  // The open file's size in bytes, 0 when unknown.
  size_t FileSize() const;
  void Close();

 private:
  FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

// The valid lines of one read of the file, in line order.
class KX_ZtListTask {
 public:
  KX_ZtListTask() = default;
  virtual ~KX_ZtListTask() = default;

  // False when the file cannot be opened (the lists are then empty).
  bool LoadFile(const char* path);
  size_t Count() const { return sizes.size(); }

  std::vector<int64_t> stamps;
  std::vector<int64_t> sizes;
  std::vector<std::string> paths;
  std::vector<std::string> links;
  std::vector<uint64_t> link_hashes;
  std::vector<uint64_t> path_hashes;
};
