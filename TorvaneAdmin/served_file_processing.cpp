#include "TorvaneAdmin/served_file_processing.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <system_error>

#include "share/share_links.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/KX_JfileUrlClass.h"
#include "base/file_helpers.h"

namespace {

constexpr int64_t kHashBlockBytes = 512 * 1024;
constexpr size_t kZtLinkBuffer = 4000;
constexpr size_t kZtNameBuffer = 512;

bool CurrentSize(const KX_ResData& item, int64_t* size) {
  uint64_t bytes = 0;
  if (!GetFileSizeUtf8(item.FullPath().c_str(), &bytes)) return false;
  *size = static_cast<int64_t>(bytes);
  return true;
}

void DeleteHashFile(const KX_ResData& item) { DeleteFileUtf8(item.HashFilePath().c_str()); }

void Reset(KX_ResData& item) {
  item.bad = kResGood;
  item.state = kResWaiting;
  item.link.clear();
  item.nimb_link.clear();
}

void MarkMissing(KX_ResData& item) {
  item.bad = kResMissing;
  item.link.clear();
  item.nimb_link.clear();
}

// A waiting Zt record whose hash file is already there and matches takes
// it over from the quick hash alone; a hash file that does not match is
// deleted. True when the record got its link.
bool TakeOverHashFile(KX_ResData& item) {
  const std::string path = item.FullPath();
  if (!FileExistsUtf8(item.HashFilePath().c_str())) return false;
  ZtHash3 quick{}, total{};
  if (!TZT2_Get3QuickHashFromFile2(path.c_str(), &quick)) return false;
  uint8_t size_matched = 0;
  if (!TZT2_LoadHashListFromFile(item.HashFilePath().c_str(), item.size, &quick, &total, &size_matched)) {
    DeleteHashFile(item);
    return false;
  }
  char link[kZtLinkBuffer] = {};
  TZT2_MakeZtlByPara(item.name.c_str(), item.size, 0, &quick, &total, 0, 0, link, 1, 1);
  // A name the library cannot put in a link gives a refusal text instead.
  if (strncasecmp(link, "zt:", 3) != 0) return false;
  item.link = link;
  item.state = kResMade;
  item.bad = kResGood;
  return true;
}

void VerifyJfileRecord(KX_ResData& item, int64_t current) {
  if (current != item.size) {
    item.size = current;
    Reset(item);
  } else {
    std::string name;
    uint64_t size = 0, hash1 = 0, hash2 = 0, extra = 0;
    if (KX_JfileUrlClass().ParseUrl(item.link.c_str(), name, &size, &hash1, &hash2, &extra) &&
        static_cast<int64_t>(size) == item.size && name == item.name) {
      item.bad = kResGood;
      item.state = kResMade;
    } else {
      Reset(item);
    }
  }
  if (item.state == kResWaiting && current >= 1) item.jfile_only = 0;
}

void VerifyZtRecord(KX_ResData& item, int64_t current) {
  if (current != item.size) {
    DeleteHashFile(item);
    item.size = current;
    Reset(item);
    item.jfile_only = current < 1 ? 1 : 0;
    return;
  }
  if (item.link.empty() || !FileExistsUtf8(item.HashFilePath().c_str())) return Reset(item);
  char name[kZtNameBuffer] = {};
  ZtHash3 quick{}, total{};
  int64_t size = 0, reserved1 = 0;
  uint64_t reserved2 = 0;
  if (!TZT2_SPilitZtlToPara2(item.link.c_str(), name, &quick, &total, &size, &reserved1, &reserved2))
    return Reset(item);
  if (std::strncmp(name, item.name.c_str(), item.name.size()) != 0 || size != item.size) {
    Reset(item);
    DeleteHashFile(item);
    return;
  }
  item.state = kResMade;
}

// The record checked against its file as it is now.
void VerifyAgainstFile(KX_ResData& item) {
  int64_t current = 0;
  if (!CurrentSize(item, &current)) return MarkMissing(item);
  if (item.jfile_only)
    VerifyJfileRecord(item, current);
  else
    VerifyZtRecord(item, current);
}

void Post(ProcWaitJob& job, uint32_t message, uint32_t made, uint64_t index) {
  if (!job.post) return;
  const KX_ResData& item = (*job.list)[index];
  job.post(ProcItemNote{message, made, index, job.item_count.load(), item.FullPath(), item.size});
}

bool MakeJfileLink(KX_ResData& item) {
  JfileQuickHash hash;
  if (!ComputeJfileQuickHash(item.FullPath().c_str(), hash)) return false;
  if (hash.size != item.size) item.size = hash.size;
  std::string link;
  if (!KX_JfileUrlClass().MakeUrl(item.name.c_str(), static_cast<uint64_t>(item.size), hash.word1, hash.word2, false,
                                  link))
    return false;
  item.link = std::move(link);
  return true;
}

// The block counters shown for the record about to be made.
void ShowBlocksOf(ProcWaitJob& job, const KX_ResData& item) {
  const bool hashed = item.state == kResWaiting && !item.jfile_only;
  job.total_blocks.store(hashed ? static_cast<uint32_t>((item.size + kHashBlockBytes - 1) / kHashBlockBytes) : 0);
  std::atomic_ref<int32_t>(*job.DoneBlockCounter()).store(0);
}

bool MakeZtLink(ProcWaitJob& job, KX_ResData& item) {
  uint32_t blocks = 0;  // the library's own count, on this thread only
  char link[kZtLinkBuffer] = {};
  const bool made = TZT2_MakeLocalFileForZtWithZtlAndProcess(item.FullPath().c_str(), link, kProcHashThreads, &blocks,
                                                             job.DoneBlockCounter(), job.StopFlag());
  if (!made) return false;
  char name[kZtNameBuffer] = {};
  ZtHash3 quick{}, total{};
  int64_t size = 0, reserved1 = 0;
  uint64_t reserved2 = 0;
  // The link tells the size that was hashed.
  if (TZT2_SPilitZtlToPara2(link, name, &quick, &total, &size, &reserved1, &reserved2)) item.size = size;
  item.link = link;
  return true;
}

void CheckPass(ProcWaitJob& job) {
  for (KX_ResData& item : *job.list) {
    if (job.StopRequested()) return;
    CheckResourceAgainstFiles(item);
  }
}

void RemovalPass(ProcWaitJob& job) {
  if (job.StopRequested()) return;
  std::erase_if(*job.list, [](const KX_ResData& item) { return item.bad != kResGood; });
}

void MakingPass(ProcWaitJob& job) {
  std::vector<KX_ResData>& list = *job.list;
  if (job.StopRequested() || list.empty()) return;
  job.item_count.store(list.size());
  for (uint64_t i = 0; i < list.size(); ++i) {
    job.current_index.store(i);
    ShowBlocksOf(job, list[i]);
    Post(job, WM_PROC_ITEM_START, 0, i);
    if (job.StopRequested()) return;
    KX_ResData& item = list[i];
    if (item.state != kResWaiting) continue;
    if (job.before_making) {
      job.before_making(job, i);
      if (job.StopRequested()) return;
    }
    const bool made = item.jfile_only ? MakeJfileLink(item) : MakeZtLink(job, item);
    if (!made && !item.jfile_only && job.StopRequested()) return;  // stays waiting, links empty
    if (made) {
      item.bad = kResGood;
      item.state = kResMade;
    } else {
      item.bad = kResMissing;
    }
    Post(job, WM_PROC_ITEM_DONE, made ? 1 : 0, i);
  }
}

}  // namespace

void CheckResourceAgainstFiles(KX_ResData& item) {
  if (item.bad == kResMissing) return;
  if (item.state == kResWaiting) {
    if (item.jfile_only) return;
    if (!item.link.empty()) item.nimb_link.clear();
    int64_t current = 0;
    if (!CurrentSize(item, &current)) {
      item.bad = kResMissing;
      return;
    }
    if (current < 1) {
      item.jfile_only = 1;
      return;
    }
    item.size = current;
    if (!TakeOverHashFile(item)) return;
  } else if (item.bad == kResSizeChanged) {
    int64_t current = 0;
    if (!CurrentSize(item, &current)) {
      MarkMissing(item);
      DeleteHashFile(item);
      return;
    }
    DeleteHashFile(item);
    item.size = current;
    Reset(item);
    if (current < 1) item.jfile_only = 1;
  }
  VerifyAgainstFile(item);
}

void RunProcWaitJob(ProcWaitJob& job) {
  job.running.store(1);
  job.started.store(1);
  if (job.list != nullptr) {
    CheckPass(job);
    RemovalPass(job);
    MakingPass(job);
  }
  job.running.store(0);
}

ProcWaitWorker::~ProcWaitWorker() { Cancel(); }

bool ProcWaitWorker::Start(ProcWaitJob& job) {
  if (thread_.joinable()) return false;
  job_ = &job;
  // Running from here on, so that a view polling the job never sees the run
  // as ended before the thread got going.
  job.running.store(1);
  try {
    thread_ = std::thread([&job] { RunProcWaitJob(job); });
  } catch (const std::system_error&) {
    job.RequestStop();
    job.running.store(0);
    return false;
  }
  return true;
}

void ProcWaitWorker::Cancel() {
  if (job_ != nullptr) job_->RequestStop();
  Join();
}

void ProcWaitWorker::Join() {
  if (thread_.joinable()) thread_.join();
}
