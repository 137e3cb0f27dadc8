// The auto-share choice: one file the client keeps serving for a set time,
// remembered across restarts in "autoshare.txt" of the data folder, one line:
//   "120|size|pathfold|0|0|seedtime|reserved|starttime|linkfold|0|0?path*??*link"
// (size in decimal, the other numbers in upper-case hexadecimal). The folds
// of the path and the link refuse a line edited by hand or damaged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TorvaneP2p/data/client_records.h"
#include "transfer_formats/zt_types.h"

// Shortest seed time other than 0 (which means without end), in seconds.
inline constexpr int64_t kMinAutoShareSeconds = 600;
// An auto share ending within this many seconds is over already at load.
inline constexpr int64_t kAutoShareEndMarginSeconds = 120;

struct AutoShareState {
  uint8_t enabled = 0;
  uint8_t running = 0;  // the auto-share thread serves the file
  uint8_t loaded = 0;
  uint8_t spare = 0;
  uint16_t transfer_port = 0;
  int64_t start_time = 0;
  int64_t reserved = 0;
  int64_t seed_seconds = 0;  // 0 without end, else at least 600
  int64_t value2 = 0;
  KX_UResourceClass file;  // name, folder, size, Zt link
  ztp2p::ZtHash3 quick_hash{};
  ztp2p::ZtHash3 total_hash{};
};

// The damage check of the line: 0 for an empty text.
uint64_t FoldString64(std::string_view text);

// The fields of the line.
struct AutoShareLine {
  int64_t kind = 0;
  int64_t size = 0;
  uint64_t path_fold = 0;
  int64_t seed_seconds = 0;
  int64_t reserved = 0;
  int64_t start_time = 0;
  uint64_t link_fold = 0;
  std::string path;  // folder and name
  std::string link;
};
// The line of a chosen file, with its kind and both folds.
std::string EncodeAutoShareLine(const AutoShareLine& line);
// Reads the numbers before the first "?" and splits the rest at the first
// "*??*" into path and link. False unless every number reads and the size
// is above 0; the rest is checked by AutoShareLineIntact.
bool DecodeAutoShareLine(std::string_view text, AutoShareLine& line);
// Kind 120, a path of at least 3 bytes, a link of at least 8, both folds.
bool AutoShareLineIntact(const AutoShareLine& line);

// Deletes the file when auto share is off (false). True when the line was
// written.
bool SaveAutoShareFile(const AutoShareState& state, const std::string& path);
// True when a valid, unexpired auto share was restored; `state` is cleared
// first. An expired one deletes the file.
bool LoadAutoShareFile(AutoShareState& state, const std::string& path);
