// The client's line-record files ("taskcfg.ldb", "sharecfg.ldb"): the input
// is read as a file through the record reader, and every record goes through
// the task and share record checks, as the loaders hand them over.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TorvaneP2p/data/CLineDb.h"
#include "TorvaneP2p/data/list_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes.push_back('\0');  // fmemopen wants room; the reader stops at the size
  FILE* file = fmemopen(bytes.data(), size == 0 ? 1 : size, "r");
  if (file == nullptr) return 0;
  CLineDb db;
  db.AttachRead(file);
  std::vector<std::string> fields;
  while (db.ReadRecord(fields) >= 0) {
    DecodeTaskRecord(fields);
    DecodeShareRecord(fields);
    // A record of fields, once written, must read back (a record of none
    // is too short to be read at all).
    const auto line = CLineDb::EncodeRecord(fields);
    std::vector<std::string> again;
    if (line && !fields.empty() && CLineDb::DecodeLine(*line, again) != static_cast<int>(fields.size())) {
      __builtin_trap();
    }
    fields.clear();
  }
  db.Close();
  std::fclose(file);
  return 0;
}
