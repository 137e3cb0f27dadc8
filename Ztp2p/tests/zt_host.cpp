#include "zt_host.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>

#include "Ztp2p/zt_hash.h"
#include "transfer_formats/zt_link.h"
#include "Ztp2p/zt_task_files.h"
#include "base/text_numbers.h"

namespace zt_host {

using namespace ztp2p;

namespace {
constexpr size_t kLinkBytes = 4096;
constexpr int kHashWorkers = 2;
}  // namespace

std::string MakeSeedFiles(const std::string& path) {
  ZtHash3 quick{};
  int64_t size = 0;
  if (!ZtQuickHashOfFile(path.c_str(), &quick, &size)) return {};
  std::vector<uint64_t> list;
  uint32_t block_size = 0, blocks = 0;
  int64_t hashed_size = 0;
  if (!ZtMakeBlockHashList(path.c_str(), &list, &block_size, &hashed_size, kHashWorkers, &blocks, nullptr, nullptr))
    return {};
  ZtHash3 total{};
  uint64_t fold = 0;
  ZtTotalHashOfList(list, &total, &fold);
  if (!WriteZtHashFile((path + ".zt").c_str(), size, quick, total, list)) return {};
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char link[kLinkBytes];
  ZtLinkPara para;
  if (MakeZtlText(name.c_str(), size, 0, quick, total, 0, false, link, sizeof(link), true, true) <= 0 ||
      !SplitZtlText(link, &para))
    return {};
  return link;
}

bool StartCore(KX_ZtCore2& core, const std::string& link, const std::string& folder, bool seed,
               const CoreOptions& options) {
  if (!core.SetTaskByUrl(link.c_str(), folder.c_str(), seed)) return false;
  core.SetParaForSocket(options.basePort, 0, 0, 48, 40, 40, 200, 800, options.family == 6, 0, 0, 1, 0, 1, 1);
  core.SetParaForChannel(options.portChannels, 10, 3, 0, 18, 12);
  core.compressionMode = options.compression;
  core.autoRename = options.autoRename ? 1 : 0;
  core.udpOffload = options.udpOffload ? 1 : 0;
  core.files.SetProgressSaveInterval(options.saveInterval);
  if (!core.SetTransferKey(options.transferKey)) return false;
  int32_t status = 0;
  return core.StartCore(&status) && status == kZtStartRunning;
}

bool ReadTransferKeyFile(const std::string& path, uint8_t key[32]) {
  std::ifstream in(path);
  std::string text;
  // One word, read as the whole content: anything after it is refused.
  if (!(in >> text) || text.size() != 64) return false;
  std::string rest;
  if (in >> rest) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int high = DigitValue(text[2 * i]), low = DigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool ParseEndpoint(const std::string& text, Endpoint* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    uint8_t a[16];
    if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
    *out = Endpoint::V6(a, static_cast<uint16_t>(port));
    return true;
  }
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  *out = Endpoint::V4(ntohl(a.s_addr), static_cast<uint16_t>(port));
  return true;
}

void AddSeeds(KX_ZtCore2& core, const std::vector<Endpoint>& seeds) {
  for (const Endpoint& s : seeds) core.peers.AddSeed(s, -1);
  core.taskState.kick = 1;
}

bool CorruptEveryBlock(const std::string& path, int64_t size) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  bool ok = true;
  for (int64_t off = 0; off < size && ok; off += kZtBlockSize) {
    const int64_t at = off + (size - off > 1000 ? 1000 : 0);
    int c = 0;
    ok = fseeko(f, at, SEEK_SET) == 0 && (c = std::fgetc(f)) != EOF && fseeko(f, at, SEEK_SET) == 0 &&
         std::fputc(c ^ 0x5A, f) != EOF;
  }
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace zt_host
