// The record of one shared file, as the share lists of the client and the
// administration tool hold it by value, and the comparison of two records.
// Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Share types.
inline constexpr uint8_t kShareTypeZt = 0;
inline constexpr uint8_t kShareTypeJfile = 1;

// One shared file.
class KX_UResourceClass {
 public:
  KX_UResourceClass() = default;
  KX_UResourceClass(const KX_UResourceClass&) = default;
  KX_UResourceClass(KX_UResourceClass&&) = default;
  KX_UResourceClass& operator=(const KX_UResourceClass&) = default;
  KX_UResourceClass& operator=(KX_UResourceClass&&) = default;
  virtual ~KX_UResourceClass() = default;

  std::string name;    // without its folder
  std::string folder;  // ends with a separator
  std::string link;    // Zt (or Jfile) link; empty until processed
  int64_t size = 0;
  uint8_t type = kShareTypeZt;
  uint8_t pending = 0;       // still needs its hash file and link
  int16_t result_code = 0;   // 0, or 1001/1002 (Jfile), 10001/10002 (Zt)
  uint32_t reserved = 0;     // kept through the share file
  // Set at load when the file is not there (a folder on a drive that is not
  // mounted): the record is kept and written back, but nothing may be served
  // from it. Not stored.
  uint8_t unavailable = 0;
};

// True when two shares denote the same file: equal size and type, and name
// and folder equal in length and equal without regard to ASCII case.
bool SameShareFile(const KX_UResourceClass& share, std::string_view name, std::string_view folder, int64_t size,
                   uint8_t type);
// True when the list holds that file. The caller holds the list's lock.
bool FindShareRecord(const std::vector<KX_UResourceClass>& shares, std::string_view name, std::string_view folder,
                     int64_t size, uint8_t type);
