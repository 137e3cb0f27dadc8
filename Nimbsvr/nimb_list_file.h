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

// The fields of one line without its line end, as written: "!", the stamp,
// "?", a size of 0 or more, "?", the check, "?", a path of at least one
// character up to the first "*", then the link (any text, empty too); true
// when they read and the check matches. This is all the administration tool
// asks of a line of its own list, which also keeps files that the node does
// not serve (no link yet, or a Jfile link); the node's rules below are
// applied on top of it.
bool DecodeNimbListRecord(std::string_view line, NimbListLine* record);

// One line without its line end: true when it is valid. The path must have
// at least 2 characters and a folder separator ("\" as written by the
// tool on its system, or "/"); the link must begin "zt" (either case) and
// have at least 12 characters.
bool ParseNimbListLine(std::string_view line, std::string* path, std::string* link, int64_t* stamp,
                       int64_t* size);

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

 private:
  void TakeLine(std::string_view line);
};
