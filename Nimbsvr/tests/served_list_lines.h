// Lines of "nimb8.txt" for tests that need served files in a table.
#pragma once

#include <cstdint>
#include <string>

#include "served_list/nimb_list_file.h"
#include "transfer_formats/zt_link.h"

// A list line serving `local_path` under `name`, with the given hashes.
inline std::string ServedListLine(const std::string& name, int64_t size, const ztp2p::ZtHash3& quick,
                                  const ztp2p::ZtHash3& total, const std::string& local_path) {
  char link[ztp2p::kZtLinkBufferBytes];
  const int length = ztp2p::MakeZtlText(name.c_str(), size, 0, quick, total, 0, false, link, sizeof link, true, true);
  NimbListLine line;
  line.size = size;
  line.path = local_path;
  line.link = length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
  return line.Encode();
}
