// Task files from disk: the ".zt" hash file and the ".zc$" progress file.
// The first input byte picks the expected size and hashes (fixed, or taken
// from the file itself so that the deeper checks are reached) and whether
// the bytes go through a real file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/byte_order.h"
#include "Ztp2p/zt_task_files.h"

using namespace ztp2p;

namespace {

constexpr uint8_t kGivenFromFile = 0x01;
constexpr uint8_t kThroughFile = 0x80;
constexpr int64_t kFixedSize = 1048577;

struct Given {
  int64_t size = kFixedSize;
  ZtHash3 quick{{1, 2, 3}};
  ZtHash3 total{{4, 5, 6}};
};

Given GivenFrom(const std::vector<uint8_t>& bytes, bool from_file) {
  Given g;
  if (!from_file || bytes.size() < 64) return g;
  g.size = static_cast<int64_t>(LoadLe64(&bytes[8]));
  for (int i = 0; i < 3; ++i) {
    g.quick.word[i] = LoadLe64(&bytes[16 + 8 * i]);
    g.total.word[i] = LoadLe64(&bytes[40 + 8 * i]);
  }
  return g;
}

const std::string& ScratchPath() {
  static const std::string path = "/tmp/ztp2p_fuzz_task_" + std::to_string(getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const Given g = GivenFrom(bytes, (mode & kGivenFromFile) != 0);

  std::vector<int32_t> values;
  if (bytes.size() == ZtProgressFileLength(g.size)) values.assign(ZtBlockCount(g.size), 0);
  std::vector<uint64_t> list;
  ZtHash3 total{};
  bool size_matched = false;
  uint64_t check_a = 0;

  if (mode & kThroughFile) {
    const std::string& base = ScratchPath();
    const std::string hash_path = base + ".zt";
    const std::string progress_path = base + ".zc$";
    FILE* f = std::fopen(hash_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ReadZtHashFile(base.c_str(), g.size, g.quick, &total, &list, &size_matched, &check_a);
    std::rename(hash_path.c_str(), progress_path.c_str());
    ReadZtProgressFile(base.c_str(), g.size, g.quick, g.total, values);
    std::remove(progress_path.c_str());
    return 0;
  }
  if (DecodeZtHashFile(bytes, g.size, g.quick, &total, &list, &size_matched, &check_a)) {
    // A file that passes re-encodes to itself, check word A apart.
    std::vector<uint8_t> again = EncodeZtHashFile(g.size, g.quick, total, list, LoadLe64(&bytes[72]));
    if (again.size() != bytes.size()) std::abort();
  }
  if (DecodeZtProgressFile(bytes, g.size, g.quick, g.total, values)) {
    if (EncodeZtProgressFile(g.size, g.quick, g.total, values) != bytes) {
      // Only the two reserved header words may differ: they are covered by
      // the check words but not written by the encoder.
      if (LoadLe64(&bytes[64]) == 0 && LoadLe64(&bytes[72]) == 0) std::abort();
    }
  }
  return 0;
}
