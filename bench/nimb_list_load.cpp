// Loading a served-file list of many lines: the node's load of "nimb8.txt"
// (every check, the table and its size index) against only reading the same
// file and splitting its lines into their fields, in the same run, and the
// memory the loaded table keeps.
//
//   nimb_list_load [lines=500000] [runs=3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/nimb_list_file.h"
#include "Ztp2p/zt_link.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::string ServedLine(int64_t n) {
  const int64_t size = 4194304 + (n % 1000) * 4096;
  const std::string name = "file" + std::to_string(n) + ".bin";
  const ztp2p::ZtHash3 quick{{0x1000 + static_cast<uint64_t>(n), 0x2000, 0x3000}};
  const ztp2p::ZtHash3 total{{0xA000, 0xB000, 0xC000 + static_cast<uint64_t>(n)}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name.c_str(), size, 0, quick, total, 0, false, link, sizeof link, true, true);
  NimbListLine line;
  line.size = size;
  line.path = "D:\\served files\\" + name;
  line.link = link;
  return line.Encode();
}

// Reads every line and cuts it at its "?" and "*" fields; the field count,
// so the work is not optimised away.
size_t ReadAndSplit(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  char* buffer = nullptr;
  size_t capacity = 0, fields = 0;
  ssize_t length = 0;
  std::vector<std::string_view> parts;
  while ((length = getline(&buffer, &capacity, file)) > 0) {
    std::string_view line(buffer, static_cast<size_t>(length));
    parts.clear();
    for (size_t start = 0;;) {
      const size_t end = line.find_first_of("?*", start);
      parts.emplace_back(line.substr(start, end == line.npos ? line.npos : end - start));
      if (end == line.npos) break;
      start = end + 1;
    }
    fields += parts.size();
  }
  std::free(buffer);
  std::fclose(file);
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t lines = argc > 1 ? std::atoi(argv[1]) : 500000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nimb8_bench_" + std::to_string(getpid()) + ".txt")).string();
  {
    std::ofstream out(path, std::ios::binary);
    out << "\n";
    for (int32_t n = 0; n < lines; ++n) out << ServedLine(n);
  }
  std::printf("list: %d lines, %.1f MB\n", lines, std::filesystem::file_size(path) / 1e6);
  double best_split = 1e9, best_load = 1e9;
  long entries_kib = 0, files_kib = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    const size_t fields = ReadAndSplit(path.c_str());
    best_split = std::min(best_split, SecondsSince(start));
    NimbFileTable table;
    const long before_table = ResidentKiB();
    table.Allocate(lines, false);
    const long before = ResidentKiB();
    start = Clock::now();
    const int32_t added = table.LoadNimbList(path.c_str(), 0);
    best_load = std::min(best_load, SecondsSince(start));
    if (run == 0) {  // later runs reuse what the earlier ones freed
      entries_kib = before - before_table;
      files_kib = ResidentKiB() - before;
    }
    if (added != lines || fields == 0) {
      std::fprintf(stderr, "load added %d of %d lines\n", added, lines);
      return 1;
    }
  }
  std::filesystem::remove(path);
  std::printf("read and split: %.3f s   node load: %.3f s   ratio %.2fx (best of %d)\n", best_split, best_load,
              best_load / best_split, runs);
  std::printf("resident memory: table of %d entries %.1f MB, loaded files and index %.1f MB (%.0f bytes a file)\n",
              lines, entries_kib / 1024.0, files_kib / 1024.0, files_kib * 1024.0 / lines);
  return 0;
}
