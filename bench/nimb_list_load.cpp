// Loading a served-file list of many lines: the node's load of "nimb8.txt"
// (every check, the table and its size index) against only reading the same
// file and splitting its lines into their fields, in the same run, and the
// memory the loaded table keeps. Cold: the first load in a fresh process
// (each read-and-split too); warm: loads again in one process, with every
// file new to the table and with the list unchanged. Medians of the runs.
//
//   nimb_list_load [lines=500000] [runs=3]
#include <algorithm>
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
#include "served_list/nimb_list_file.h"
#include "transfer_formats/zt_link.h"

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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds to load the list into a table of `lines` entries, with the memory
// the table and the loaded files take on top of what the process had.
double TimeLoad(NimbFileTable& table, const char* path, int32_t lines, bool* ok) {
  const auto start = Clock::now();
  *ok = table.LoadNimbList(path, 0) == lines;
  return SecondsSince(start);
}

// A fresh process that does one thing and prints its seconds: reading and
// splitting the list, or the node's first load of it.
double InFreshProcess(const char* self, const char* what, const std::string& path, int32_t lines) {
  const std::string command =
      std::string(self) + " " + what + " " + path + " " + std::to_string(lines);
  FILE* child = popen(command.c_str(), "r");
  double seconds = -1;
  if (child == nullptr || std::fscanf(child, "%lf", &seconds) != 1) seconds = -1;
  if (child != nullptr && pclose(child) != 0) seconds = -1;
  return seconds;
}

int RunChild(const char* what, const char* path, int32_t lines) {
  if (std::string(what) == "--split") {
    const auto start = Clock::now();
    if (ReadAndSplit(path) == 0) return 1;
    std::printf("%.6f\n", SecondsSince(start));
    return 0;
  }
  NimbFileTable table;
  if (!table.Allocate(lines, false)) return 1;
  bool ok = false;
  const double seconds = TimeLoad(table, path, lines, &ok);
  if (!ok) return 1;
  std::printf("%.6f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1][0] == '-') return RunChild(argv[1], argv[2], std::atoi(argv[3]));
  const int32_t lines = argc > 1 ? std::atoi(argv[1]) : 500000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (lines < 1 || runs < 1) {
    std::fprintf(stderr, "usage: nimb_list_load [lines] [runs]\n");
    return 2;
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nimb8_bench_" + std::to_string(getpid()) + ".txt")).string();
  {
    std::ofstream out(path, std::ios::binary);
    out << "\n";
    for (int32_t n = 0; n < lines; ++n) out << ServedLine(n);
  }
  std::printf("list: %d lines, %.1f MB\n", lines, std::filesystem::file_size(path) / 1e6);
  bool ok = true;
  // Cold: each in a process of its own, as the node's first load is.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> cold_split, cold_load;
  for (int run = 0; run < runs; ++run) {
    cold_split.push_back(InFreshProcess(self.c_str(), "--split", path, lines));
    cold_load.push_back(InFreshProcess(self.c_str(), "--load", path, lines));
  }
  for (double seconds : cold_load) ok = ok && seconds >= 0;
  // Warm, in this process: the list read again, and loaded again after the
  // node let go of every file (each file is added anew), and loaded again
  // unchanged (every line read, none added).
  std::vector<double> warm_split, reload_all, reload_same;
  NimbFileTable table;
  const long before_table = ResidentKiB();
  table.Allocate(lines, false);
  const long before = ResidentKiB();
  bool loaded = false;
  TimeLoad(table, path.c_str(), lines, &loaded);
  ok = ok && loaded;
  const long files_kib = ResidentKiB() - before;
  for (int run = 0; run < runs + 1 && ok; ++run) {
    const auto start = Clock::now();
    ok = ReadAndSplit(path.c_str()) != 0;
    const double split = SecondsSince(start);
    for (int32_t i = 0; i < lines; ++i) table.FreeEntry(i);
    const double all = TimeLoad(table, path.c_str(), lines, &loaded);
    ok = ok && loaded;
    const double same = TimeLoad(table, path.c_str(), 0, &loaded);
    ok = ok && loaded;
    if (run == 0) continue;  // the first reload makes the block the later ones reuse
    warm_split.push_back(split);
    reload_all.push_back(all);
    reload_same.push_back(same);
  }
  std::filesystem::remove(path);
  if (!ok) {
    std::fprintf(stderr, "a load did not add the list's %d lines\n", lines);
    return 1;
  }
  const double split_cold = Median(cold_split), load_cold = Median(cold_load);
  const double split_warm = Median(warm_split), all_warm = Median(reload_all), same_warm = Median(reload_same);
  std::printf("medians of %d            read and split   node load   ratio\n", runs);
  std::printf("cold, fresh process         %8.3f s    %8.3f s   %5.2fx\n", split_cold, load_cold, load_cold / split_cold);
  std::printf("warm reload, all new        %8.3f s    %8.3f s   %5.2fx\n", split_warm, all_warm, all_warm / split_warm);
  std::printf("warm reload, unchanged      %8.3f s    %8.3f s   %5.2fx\n", split_warm, same_warm, same_warm / split_warm);
  std::printf("resident memory: table of %d entries %.1f MB, loaded files and index %.1f MB (%.0f bytes a file)\n",
              lines, (before - before_table) / 1024.0, files_kib / 1024.0, files_kib * 1024.0 / lines);
  return 0;
}
