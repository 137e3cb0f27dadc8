#include "share/share_processing.h"

#include <cstring>
#include <string_view>
#include <system_error>

#include "base/text_no_case.h"
#include "share/share_links.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_link.h"
#include "transfer_formats/zt_types.h"
#include "base/KX_JfileUrlClass.h"
#include "base/file_helpers.h"

namespace {

constexpr char kZtLinkPrefix[] = "Zt:|";

std::string DataPath(const KX_UResourceClass& share) { return share.folder + share.name; }
std::string HashPath(const KX_UResourceClass& share) { return DataPath(share) + ztp2p::kZtHashExt; }

void MarkFailed(ShareProcessBlock& block, KX_UResourceClass& share, int16_t code) {
  block.failed.fetch_add(1);
  share.result_code = code;
  share.pending = 0;
}

void MarkFailedNoLink(ShareProcessBlock& block, KX_UResourceClass& share, int16_t code) {
  MarkFailed(block, share, code);
  // A moved-in temporary: assigning the literal draws a false -Wrestrict
  // from GCC 12 inside the string code.
  share.link = std::string(kShareFailedLink);
}

bool FileSize(const std::string& path, int64_t* size) {
  uint64_t length = 0;
  if (!GetFileSizeUtf8(path.c_str(), &length)) return false;
  *size = static_cast<int64_t>(length);
  return true;
}

// Same length and equal without regard to ASCII case.

// The Zt link of a record's file in the stored form (plain UTF-8 name);
// false when the library refused the name and wrote a refusal text instead.
bool MakeStoredZtLink(const std::string& name, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                      std::string& link) {
  char text[ztp2p::kZtLinkBufferBytes] = {};
  const int length = ztp2p::MakeZtlText(name.c_str(), size, 0, quick, total, 0, false, text, sizeof text, true, true);
  link.assign(text, length > 0 ? static_cast<size_t>(length) : 0);
  return link.compare(0, sizeof kZtLinkPrefix - 1, kZtLinkPrefix) == 0;
}

// The library hashes every block of the record's file and writes its hash
// file only once all blocks are hashed: a stopped run leaves the old hash
// file (or none). A hash file cut short by a failed write is never reused:
// it does not load, so the next run hashes again.
void HashRecord(ShareProcessBlock& block, KX_UResourceClass& share) {
  const std::string path = DataPath(share);
  int64_t expected = 0;
  if (!FileSize(path, &expected)) return MarkFailedNoLink(block, share, kShareZtFailed);
  block.total_blocks.store(static_cast<uint32_t>(ztp2p::ZtBlockCount(expected)));
  char link[ztp2p::kZtLinkBufferBytes] = {};
  int64_t size = 0;
  uint32_t block_count = 0;
  const bool made = TZT2_DirectMakeZtFromFile(path.c_str(), link, &size, &block_count, block.DoneBlockCounter(),
                                              block.StopFlag(), kShareHashWorkers, 0);
  // The library also answers true when the name makes no link (it writes a
  // refusal text in its place).
  if (!made || std::strncmp(link, kZtLinkPrefix, sizeof kZtLinkPrefix - 1) != 0) {
    return MarkFailedNoLink(block, share, kShareZtFailed);
  }
  share.link = link;
  share.size = size;
  share.pending = 0;
  HideFileUtf8(HashPath(share).c_str());
}

// A hash file that already matches the data file gives the link without
// hashing a block.
bool ReuseHashFile(KX_UResourceClass& share, int64_t file_size) {
  const std::string hash_path = HashPath(share);
  if (!FileExistsUtf8(hash_path.c_str()) || file_size != share.size) return false;
  ZtHash3 quick{}, total{};
  int64_t quick_size = 0;
  if (!TZT2_Get3QuickHashFromFile(DataPath(share).c_str(), &quick, &quick_size) || quick_size != file_size) {
    return false;
  }
  if (!TZT2_LoadHashListFromFile(hash_path.c_str(), file_size, &quick, &total, nullptr)) return false;
  std::string link;
  if (!MakeStoredZtLink(share.name, file_size, quick, total, link)) return false;
  share.result_code = 0;
  share.link = link;
  share.pending = 0;
  HideFileUtf8(hash_path.c_str());
  return true;
}

bool ZtRecordBasicsFail(ShareProcessBlock& block, KX_UResourceClass& share) {
  if (share.name.size() > ztp2p::kZtMaxNameBytes) {
    MarkFailedNoLink(block, share, kShareZtFailed);
    return true;
  }
  if (share.size < 1) {
    MarkFailedNoLink(block, share, kShareZtEmpty);
    return true;
  }
  return false;
}

void ProcessPendingZt(ShareProcessBlock& block, KX_UResourceClass& share) {
  if (ZtRecordBasicsFail(block, share)) return;
  int64_t file_size = 0;
  if (!FileSize(DataPath(share), &file_size)) return MarkFailedNoLink(block, share, kShareZtFailed);
  if (!ReuseHashFile(share, file_size)) HashRecord(block, share);
}

// Every test of a processed record against its file, cheapest first; the
// hash file is read last.
bool ZtRecordStillMatches(const KX_UResourceClass& share, int64_t file_size) {
  const std::string hash_path = HashPath(share);
  if (!FileExistsUtf8(hash_path.c_str()) || file_size != share.size) return false;
  ztp2p::ZtLinkPara para;
  if (!ztp2p::SplitZtlText(share.link.c_str(), &para) || para.file_size != file_size) return false;
  if (!EqualsNoCase(para.file_name, share.name)) return false;
  ZtHash3 quick{}, total{};
  int64_t quick_size = 0;
  if (!TZT2_Get3QuickHashFromFile(DataPath(share).c_str(), &quick, &quick_size) || quick != para.quick_hash) {
    return false;
  }
  return TZT2_LoadHashListFromFile(hash_path.c_str(), file_size, &para.quick_hash, &total, nullptr) &&
         total == para.total_hash;
}

void ProcessDoneZt(ShareProcessBlock& block, KX_UResourceClass& share) {
  if (ZtRecordBasicsFail(block, share)) return;
  int64_t file_size = 0;
  const bool readable = FileSize(DataPath(share), &file_size);
  if (block.check_mode == 0) {
    if (!readable || file_size != share.size) MarkFailed(block, share, kShareZtFailed);
    return;
  }
  if (!readable) return MarkFailed(block, share, kShareZtFailed);
  if (!ZtRecordStillMatches(share, file_size)) HashRecord(block, share);
}

// Builds the record's Jfile link from its file; false when the fingerprint
// cannot be taken.
bool BuildJfileLink(KX_UResourceClass& share, bool* built) {
  JfileQuickHash hash;
  if (!ComputeJfileQuickHash(DataPath(share).c_str(), hash)) return false;
  share.link.clear();
  share.size = hash.size;
  *built = KX_JfileUrlClass().MakeUrl(share.name.c_str(), static_cast<uint64_t>(hash.size), hash.word1, hash.word2,
                                      false, share.link);
  return true;
}

void ProcessPendingJfile(ShareProcessBlock& block, KX_UResourceClass& share) {
  bool built = false;
  if (!BuildJfileLink(share, &built)) {
    share.link = std::string(kShareFailedLink);
    share.size = 0;
    return MarkFailed(block, share, kShareJfileUnreadable);
  }
  if (!built) {
    share.link = std::string(kShareFailedLink);
    share.size = 0;
    return MarkFailed(block, share, kShareJfileChanged);
  }
  share.pending = 0;
  share.result_code = 0;
}

void ProcessDoneJfile(ShareProcessBlock& block, KX_UResourceClass& share) {
  if (block.check_mode == 0) {
    int64_t file_size = 0;
    if (!FileSize(DataPath(share), &file_size)) return MarkFailed(block, share, kShareJfileUnreadable);
    if (file_size != share.size) MarkFailed(block, share, kShareJfileChanged);
    return;
  }
  // A check rebuilds the link from the file as it is now; a name the link
  // refuses leaves it empty.
  bool built = false;
  if (!BuildJfileLink(share, &built)) MarkFailed(block, share, kShareJfileUnreadable);
}

}  // namespace

void ProcessShareRecord(ShareProcessBlock& block, KX_UResourceClass& share) {
  if (share.result_code != 0) return;
  const bool zt = share.type == kShareTypeZt;
  if (share.pending != 0) {
    zt ? ProcessPendingZt(block, share) : ProcessPendingJfile(block, share);
  } else {
    zt ? ProcessDoneZt(block, share) : ProcessDoneJfile(block, share);
  }
}

KX_UResourceClass ShareOneZtFile(const std::string& folder, const std::string& name) {
  KX_UResourceClass share;
  share.folder = folder;
  share.name = name;
  share.type = kShareTypeZt;
  share.pending = 1;
  int64_t size = 0;
  if (FileSize(DataPath(share), &size)) share.size = size;
  ShareProcessBlock block;
  ProcessShareRecord(block, share);
  return share;
}

void RunShareProcessing(ShareProcessBlock& block, const std::function<void(uint64_t)>& on_record) {
  block.started.store(1);
  for (uint64_t i = 0; block.shares != nullptr && i < block.shares->size(); ++i) {
    block.visited.fetch_add(1);
    if (block.StopRequested()) break;
    KX_UResourceClass& share = (*block.shares)[i];
    if (share.result_code != 0) continue;
    block.current.store(i);
    block.ResetBlocks();
    if (on_record) on_record(i);
    ProcessShareRecord(block, share);
  }
  block.ResetBlocks();
  block.running.store(0);
}

ShareProcessWorker::~ShareProcessWorker() { Stop(); }

bool ShareProcessWorker::Start(ShareProcessBlock& block, std::function<void(uint64_t)> on_record) {
  if (thread_.joinable()) {
    if (Running()) return false;
    thread_.join();
  }
  block.visited.store(0);
  block.failed.store(0);
  block.current.store(0);
  block.started.store(0);
  block.ResetBlocks();
  std::atomic_ref<uint8_t>(*block.StopFlag()).store(0);
  block.running.store(1);
  block_ = &block;
  try {
    thread_ = std::thread([&block, on_record = std::move(on_record)] { RunShareProcessing(block, on_record); });
  } catch (const std::system_error&) {
    block.running.store(0);
    block.started.store(1);
    return false;
  }
  return true;
}

bool ShareProcessWorker::Running() const { return block_ != nullptr && block_->running.load() != 0; }

void ShareProcessWorker::Stop() {
  if (block_ != nullptr) block_->RequestStop();
  Join();
}

void ShareProcessWorker::Join() {
  if (thread_.joinable()) thread_.join();
}
