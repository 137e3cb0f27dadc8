#include "Nimbsvr/NimbFileTable.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>
#include <unordered_map>

#include "Nimbsvr/nimb_list_file.h"
#include "Nimbsvr/nimb_log.h"
#include "Ztp2p/zt_link.h"
#include "Ztp2p/zt_text_hash.h"

namespace {

constexpr int32_t kLoadLogLevel = 2;

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Files already served, found by size and path (ASCII case ignored).
class ServedPaths {
 public:
  explicit ServedPaths(size_t expected) { by_key_.reserve(expected); }
  void Add(const ServedFile& file) { by_key_.emplace(Key(file.size, file.path_hash), &file); }
  bool Contains(int64_t size, uint64_t path_hash, std::string_view path) const {
    const auto [first, last] = by_key_.equal_range(Key(size, path_hash));
    for (auto it = first; it != last; ++it) {
      if (it->second->size == size && EqualNoCase(it->second->path, path)) return true;
    }
    return false;
  }

 private:
  static uint64_t Key(int64_t size, uint64_t path_hash) {
    return path_hash ^ (static_cast<uint64_t>(size) * 0x9E3779B97F4A7C15ULL);
  }
  std::unordered_multimap<uint64_t, const ServedFile*> by_key_;
};

// The file of one list line, or null (logged) when its link does not split
// or its path is too long. A file made takes the line's path.
std::shared_ptr<ServedFile> MakeServedFile(KX_ZtListTask& list, size_t line) {
  ztp2p::ZtLinkPara para;
  const std::string& path = list.paths[line];
  const std::string& link = list.links[line];
  if (!ztp2p::SplitZtlText(link.c_str(), &para)) {
    NimbLog(kLoadLogLevel, "Load nimb list error: failed to spilit ztl ->%s :%s\n", path.c_str(), link.c_str());
    return nullptr;
  }
  if (path.size() >= kFileTaskPathLimit) {
    NimbLog(kLoadLogLevel, "Load nimb list error: Path too long ->%s :%s\n", path.c_str(), link.c_str());
    return nullptr;
  }
  auto file = std::make_shared<ServedFile>();
  file->size = para.file_size;
  file->reserved = para.reserved1;
  file->stamp = list.stamps[line];
  file->quick = para.quick_hash;
  file->total = para.total_hash;
  if (para.file_name.size() > kFileTaskNameMaxBytes) para.file_name.resize(kFileTaskNameMaxBytes);
  file->name = std::move(para.file_name);
  file->name_hash = ztp2p::HashStringNoCase(file->name);
  file->path_hash = list.path_hashes[line];
  file->path = std::move(list.paths[line]);
  return file;
}

void BuildSizeIndex(NimbFileView& view) {
  view.by_size.clear();
  view.by_size.reserve((view.files.size() / 512 + 1) * 512);
  for (size_t i = 0; i < view.files.size(); ++i) {
    const ServedFile* file = view.files[i].get();
    if (file != nullptr && file->size >= 0) view.by_size.push_back({file->size, static_cast<int32_t>(i)});
  }
  std::stable_sort(view.by_size.begin(), view.by_size.end(),
                   [](const ResSortDataClass& a, const ResSortDataClass& b) { return a.size < b.size; });
}

void ResetForNewFile(NimbFileTask& entry, int64_t now) {
  entry.load_time = now;
  entry.hand_out_time = 0;
  std::atomic_ref<int64_t>(entry.bytes_sent).store(0, std::memory_order_relaxed);
  entry.download_requests = 0;
  entry.work_slot = -1;
  entry.work_slot_token = 0;
}

}  // namespace

bool NimbFileTable::Allocate(int32_t count, bool ipv6) {
  Free();
  if (count <= 0) return false;
  entries_.reset(new (std::nothrow) NimbFileTask[count]);
  if (!entries_) return false;
  size_ = count;
  ipv6_ = ipv6;
  for (int32_t i = 0; i < count; ++i) InitNimbFileTask(entries_[i], i, ipv6);
  auto view = std::make_shared<NimbFileView>();
  view->files.resize(static_cast<size_t>(count));
  KX_LockGuard hold(lock_);
  view->generation = generation_.load() + 1;
  view_ = std::move(view);
  generation_.store(view_->generation, std::memory_order_release);
  return true;
}

void NimbFileTable::Free() {
  {
    KX_LockGuard hold(lock_);
    view_.reset();
  }
  entries_.reset();
  size_ = 0;
}

std::shared_ptr<const NimbFileView> NimbFileTable::View() const {
  KX_LockGuard hold(lock_);
  return view_;
}

bool NimbFileTable::Refresh(std::shared_ptr<const NimbFileView>& held) const {
  if (held && held->generation == Generation()) return false;
  held = View();
  return true;
}

const ServedFile* NimbFileTable::FileOf(const NimbFileView& view, int32_t index) const {
  if (index < 0 || index >= size_ || static_cast<size_t>(index) >= view.files.size()) return nullptr;
  const ServedFile* file = view.files[static_cast<size_t>(index)].get();
  if (file == nullptr || entries_[index].live.load(std::memory_order_acquire) != file) return nullptr;
  return file;
}

std::shared_ptr<const ServedFile> NimbFileTable::SharedFileOf(const NimbFileView& view, int32_t index) const {
  return FileOf(view, index) != nullptr ? view.files[static_cast<size_t>(index)] : nullptr;
}

int32_t NimbFileTable::LoadNimbList(const char* path, int64_t now) {
  if (!Allocated()) return 0;
  KX_ZtListTask list;
  if (!list.LoadFile(path)) return 0;
  KX_LockGuard hold(lock_);
  auto fresh = std::make_shared<NimbFileView>();
  fresh->files.resize(static_cast<size_t>(size_));
  ServedPaths served(static_cast<size_t>(size_));
  for (int32_t i = 0; i < size_; ++i) {
    if (FileOf(*view_, i) == nullptr) continue;
    fresh->files[static_cast<size_t>(i)] = view_->files[static_cast<size_t>(i)];
    served.Add(*fresh->files[static_cast<size_t>(i)]);
  }
  std::vector<int32_t> added;
  int32_t free_at = 0;
  for (size_t line = 0; line < list.Count(); ++line) {
    if (served.Contains(list.sizes[line], list.path_hashes[line], list.paths[line])) continue;
    while (free_at < size_ && fresh->files[static_cast<size_t>(free_at)] != nullptr) ++free_at;
    if (free_at == size_) {
      NimbLog(kLoadLogLevel, "Load nimb list error: Found no new slot for insert ->%s :%s\n",
              list.paths[line].c_str(), list.links[line].c_str());
      break;
    }
    std::shared_ptr<ServedFile> file = MakeServedFile(list, line);
    if (!file) continue;
    served.Add(*file);
    fresh->files[static_cast<size_t>(free_at)] = std::move(file);
    added.push_back(free_at);
  }
  BuildSizeIndex(*fresh);
  // The new files go live before the view that holds them is published: a
  // reader of the old view finds none of them (an entry it held as freed
  // names another file now), a reader of the new view finds them all.
  for (int32_t index : added) {
    NimbFileTask& entry = entries_[index];
    ResetForNewFile(entry, now);
    entry.live.store(fresh->files[static_cast<size_t>(index)].get(), std::memory_order_release);
  }
  fresh->generation = view_->generation + 1;
  view_ = std::move(fresh);
  generation_.store(view_->generation, std::memory_order_release);
  return static_cast<int32_t>(added.size());
}

void NimbFileTable::FreeEntry(int32_t index) {
  if (index >= 0 && index < size_) entries_[index].live.store(nullptr, std::memory_order_release);
}

int32_t NimbFileTable::CountInUse() const {
  int32_t count = 0;
  for (int32_t i = 0; i < size_; ++i) count += entries_[i].InUse() ? 1 : 0;
  return count;
}

namespace {

std::vector<ResSortDataClass>::const_iterator FirstOfSize(const NimbFileView& view, int64_t size) {
  return std::lower_bound(view.by_size.begin(), view.by_size.end(), size,
                          [](const ResSortDataClass& e, int64_t s) { return e.size < s; });
}

// The first candidate of that size that serves a file and passes `match`.
template <typename Match>
int32_t FindBySizeWhere(const NimbFileTable& table, const NimbFileView& view, int64_t size, Match match) {
  for (auto it = FirstOfSize(view, size); it != view.by_size.end() && it->size == size; ++it) {
    const ServedFile* file = table.FileOf(view, it->index);
    if (file != nullptr && match(*file)) return it->index;
  }
  return -1;
}

uint64_t XorOf(const ztp2p::ZtHash3& hash) { return hash.word[0] ^ hash.word[1] ^ hash.word[2]; }

}  // namespace

int32_t FindFileTasksBySize(const NimbFileView& view, int64_t size, std::vector<int32_t>* out) {
  out->clear();
  for (auto it = FirstOfSize(view, size); it != view.by_size.end() && it->size == size; ++it)
    out->push_back(it->index);
  return static_cast<int32_t>(out->size());
}

int32_t FindFileTaskForRequest(const NimbFileTable& table, const NimbFileView& view, uint64_t name_hash,
                               int64_t size, const ztp2p::ZtHash3& quick, const ztp2p::ZtHash3& total,
                               std::string_view name) {
  return FindBySizeWhere(table, view, size, [&](const ServedFile& f) {
    return f.name_hash == name_hash && f.quick == quick && f.total == total && f.name == name;
  });
}

int32_t FindFileTaskForLink(const NimbFileTable& table, const NimbFileView& view, int64_t size, uint64_t name_hash,
                            uint64_t quick_xor, uint64_t total_word, std::string_view name, ztp2p::ZtHash3* quick,
                            int64_t* reserved, ztp2p::ZtHash3* total) {
  const int32_t found = FindBySizeWhere(table, view, size, [&](const ServedFile& f) {
    return f.name_hash == name_hash && XorOf(f.quick) == quick_xor && f.total.word[2] == total_word &&
           name.size() >= f.name.size() && strncasecmp(f.name.data(), name.data(), f.name.size()) == 0;
  });
  if (found < 0) return -1;
  const ServedFile& file = *table.FileOf(view, found);
  if (quick != nullptr) *quick = file.quick;
  if (reserved != nullptr) *reserved = file.reserved;
  if (total != nullptr) *total = file.total;
  return found;
}

int32_t FindFileTaskForPeer(const NimbFileTable& table, const NimbFileView& view, int64_t size,
                            const ztp2p::ZtHash3& quick, const ztp2p::ZtHash3& total, std::string_view name,
                            uint8_t* out1, uint8_t* out2) {
  const int32_t found = FindBySizeWhere(
      table, view, size, [&](const ServedFile& f) { return f.quick == quick && f.total == total && f.name == name; });
  if (found >= 0) {
    if (out1 != nullptr) std::memset(out1, 0, 16);
    if (out2 != nullptr) std::memset(out2, 0, 16);
  }
  return found;
}

int32_t FindFileTaskForZtLink(const NimbFileTable& table, const NimbFileView& view, int64_t size,
                              const ztp2p::ZtHash3& quick, const ztp2p::ZtHash3& total, std::string_view name) {
  return FindBySizeWhere(table, view, size, [&](const ServedFile& f) {
    return f.quick == quick && f.total == total && EqualNoCase(f.name, name);
  });
}

int32_t FindFileTaskBySizeName(const NimbFileTable& table, const NimbFileView& view, int64_t size,
                               std::string_view name) {
  return FindBySizeWhere(table, view, size, [&](const ServedFile& f) { return EqualNoCase(f.name, name); });
}
