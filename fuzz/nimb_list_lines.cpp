// "nimb8.txt": every line through the field reader and the node's line
// parser (a line either takes writes back to a line it takes the same way),
// and the whole input as the list a
// table loads, then looked up by the sizes it served.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbsvr/NimbFileTable.h"
#include "served_list/nimb_list_file.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    // The field reader: any record it takes is written back alike.
    NimbListLine record;
    const std::string_view text(input.data() + start, end - start);
    // (Lines within the formatter's length, which the tool's own lines are.)
    if (text.size() <= 4096 && DecodeNimbListRecord(text, &record)) {
      std::string again = record.Encode();
      again.pop_back();
      NimbListLine read;
      if (!DecodeNimbListRecord(again, &read) || read.path != record.path || read.link != record.link ||
          read.size != record.size || read.stamp != record.stamp)
        __builtin_trap();
    }
    NimbListLine line;
    if (line.Decode(std::string_view(input.data() + start, end - start))) {
      if (line.size <= 0 || line.path.size() < 2 || line.link.size() < 12) __builtin_trap();
      std::string again = line.Encode();
      again.pop_back();
      NimbListLine read;
      if (!read.Decode(again) || read.path != line.path || read.link != line.link || read.size != line.size ||
          read.stamp != line.stamp)
        __builtin_trap();
    }
    start = end + 1;
  }
  NimbFileTable table;
  if (!table.Allocate(16, false)) return 0;
  const int32_t added = table.LoadNimbList(FuzzInputFile(data, size).c_str(), 0);
  if (added < 0 || added > 16 || table.CountInUse() != added) __builtin_trap();
  const auto view = table.View();
  std::vector<int32_t> found;
  for (const ResSortDataClass& entry : view->by_size) {
    const ServedFile* file = table.FileOf(*view, entry.index);
    if (file == nullptr || FindFileTasksBySize(*view, entry.size, &found) < 1) __builtin_trap();
    if (FindFileTaskForRequest(table, *view, file->name_hash, file->size, file->quick, file->total, file->name) < 0)
      __builtin_trap();
  }
  return 0;
}
