#include "Nimbsvr/NimbFileTable.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>

#include "base/huge_pages.h"
#include "served_list/nimb_list_file.h"
#include "Nimbsvr/nimb_log.h"
#include "transfer_formats/zt_link.h"
#include "text_hashes/zt_text_hash.h"

namespace {

constexpr int32_t kLoadLogLevel = 2;

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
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
  KX_LockGuard again(lock_);
  blocks_.clear();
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

namespace {

uint64_t PathKey(int64_t size, uint64_t path_hash) {
  return path_hash ^ (static_cast<uint64_t>(size) * 0x9E3779B97F4A7C15ULL);
}

size_t PathSlot(uint64_t key, size_t slots) { return static_cast<size_t>((key ^ (key >> 29)) & (slots - 1)); }

// Kept in the slot beside the file, so a probe passes over other files
// without reading them.
uint32_t PathTag(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

}  // namespace

void NimbFileTable::ServedPaths::Reset(size_t expected) {
  size_t slots = 16;
  while (slots < expected * 2) slots *= 2;
  if (slots_.size() < slots) {
    slots_.reserve(slots);
    AdviseHugePages(slots_.data(), slots * sizeof(Slot));
    slots_.resize(slots);
  }
  std::fill(slots_.begin(), slots_.end(), Slot{});
}

void NimbFileTable::ServedPaths::Add(const ServedFile& file, int32_t code) {
  // Never more files than the table has entries, so a free slot remains.
  const uint64_t key = PathKey(file.size, file.path_hash);
  size_t slot = PathSlot(key, slots_.size());
  while (slots_[slot].code != -1) slot = (slot + 1) & (slots_.size() - 1);
  slots_[slot] = {code, PathTag(key)};
}

void NimbFileTable::ServedPaths::AddKept(const ServedFile& file, int32_t entry) { Add(file, entry); }

void NimbFileTable::ServedPaths::AddNew(const ServedFile& file, size_t new_file) {
  Add(file, -2 - static_cast<int32_t>(new_file));
}

bool NimbFileTable::ServedPaths::Contains(int64_t size, uint64_t path_hash, std::string_view path,
                                          const NimbFileView& view, const FileBlock& block,
                                          const std::vector<size_t>& path_at) const {
  const uint64_t key = PathKey(size, path_hash);
  const uint32_t tag = PathTag(key);
  for (size_t slot = PathSlot(key, slots_.size()); slots_[slot].code != -1;
       slot = (slot + 1) & (slots_.size() - 1)) {
    if (slots_[slot].tag != tag) continue;
    const int32_t code = slots_[slot].code;
    const size_t new_file = static_cast<size_t>(-2 - code);
    const ServedFile& file = code >= 0 ? *view.files[static_cast<size_t>(code)] : block.files[new_file];
    if (file.size != size || file.path_hash != path_hash) continue;
    const std::string_view served =
        code >= 0 ? std::string_view(file.path) : std::string_view(block.texts.data() + path_at[new_file], file.path.size());
    if (EqualNoCase(served, path)) return true;
  }
  return false;
}

bool NimbFileTable::AddFile(const NimbListFields& line, FileBlock& block) {
  const auto log = [&](const char* what) {
    NimbLog(kLoadLogLevel, "Load nimb list error: %s ->%.*s :%s\n", what, static_cast<int>(line.path.size()),
            line.path.data(), line.link.data());
  };
  if (!ztp2p::SplitZtlText(line.link.data(), &para_)) {
    log("failed to spilit ztl");
    return false;
  }
  if (line.path.size() >= kFileTaskPathLimit) {
    log("Path too long");
    return false;
  }
  ServedFile& file = block.files.emplace_back();
  file.size = para_.file_size;
  file.reserved = para_.reserved1;
  file.stamp = line.stamp;
  file.quick = para_.quick_hash;
  file.total = para_.total_hash;
  file.path_hash = line.path_hash;
  const size_t name_size = std::min(para_.file_name.size(), kFileTaskNameMaxBytes);
  const std::string_view name(para_.file_name.data(), name_size);
  file.name_hash = ztp2p::HashStringNoCase(name);
  // The texts may still move as the load adds files: the views take their
  // places when it is done, and only their sizes count until then.
  block.texts.append(name).push_back('\0');
  block.texts.append(line.path).push_back('\0');
  file.name = ServedText(block.texts.data(), name_size);
  file.path = ServedText(block.texts.data(), line.path.size());
  return true;
}

std::shared_ptr<NimbFileTable::FileBlock> NimbFileTable::TakeBlock() {
  // A block only this table holds serves no view and no reader.
  for (const std::shared_ptr<FileBlock>& block : blocks_) {
    if (block.use_count() == 1) return block;
  }
  blocks_.push_back(std::make_shared<FileBlock>());
  return blocks_.back();
}

int32_t NimbFileTable::LoadNimbList(const char* path, int64_t now) {
  if (!Allocated()) return 0;
  KX_LockGuard hold(lock_);
  if (!reader_.Open(path)) return 0;
  auto fresh = std::make_shared<NimbFileView>();
  fresh->files.reserve(static_cast<size_t>(size_));
  AdviseHugePages(fresh->files.data(), fresh->files.capacity() * sizeof fresh->files[0]);
  fresh->files.resize(static_cast<size_t>(size_));
  served_.Reset(static_cast<size_t>(size_));
  size_t free_entries = 0;
  for (int32_t i = 0; i < size_; ++i) {
    const ServedFile* file = FileOf(*view_, i);
    if (file == nullptr) {
      ++free_entries;
      continue;
    }
    fresh->files[static_cast<size_t>(i)] = view_->files[static_cast<size_t>(i)];
    served_.AddKept(*file, i);
  }
  // Room for a file in every free entry: only the part filled is touched.
  std::shared_ptr<FileBlock> block = TakeBlock();
  block->files.clear();
  block->files.reserve(free_entries);
  block->texts.clear();
  block->texts.reserve(std::min(reader_.FileSize(), free_entries * (kFileTaskNameMaxBytes + kFileTaskPathLimit + 2)));
  AdviseHugePages(block->files.data(), block->files.capacity() * sizeof(ServedFile));
  AdviseHugePages(block->texts.data(), block->texts.capacity());
  added_.clear();
  added_path_.clear();
  int32_t free_at = 0;
  NimbListFields line;
  while (reader_.Next(&line)) {
    if (served_.Contains(line.size, line.path_hash, line.path, *fresh, *block, added_path_)) continue;
    while (free_at < size_ && fresh->files[static_cast<size_t>(free_at)] != nullptr) ++free_at;
    if (free_at == size_) {
      NimbLog(kLoadLogLevel, "Load nimb list error: Found no new slot for insert ->%.*s :%s\n",
              static_cast<int>(line.path.size()), line.path.data(), line.link.data());
      break;
    }
    const size_t text_at = block->texts.size();
    if (!AddFile(line, *block)) continue;
    const ServedFile& file = block->files.back();
    added_path_.push_back(text_at + file.name.size() + 1);
    served_.AddNew(file, added_.size());
    added_.push_back(free_at++);
  }
  reader_.Close();
  // The files' views of their texts, now that these stay where they are.
  size_t at = 0;
  for (size_t k = 0; k < added_.size(); ++k) {
    ServedFile& file = block->files[k];
    file.name = ServedText(block->texts.data() + at, file.name.size());
    at += file.name.size() + 1;
    file.path = ServedText(block->texts.data() + at, file.path.size());
    at += file.path.size() + 1;
    fresh->files[static_cast<size_t>(added_[k])] = std::shared_ptr<const ServedFile>(block, &file);
  }
  block.reset();
  BuildSizeIndex(*fresh);
  // The new files go live before the view that holds them is published: a
  // reader of the old view finds none of them (an entry it held as freed
  // names another file now), a reader of the new view finds them all.
  for (int32_t index : added_) {
    NimbFileTask& entry = entries_[index];
    ResetForNewFile(entry, now);
    entry.live.store(fresh->files[static_cast<size_t>(index)].get(), std::memory_order_release);
  }
  fresh->generation = view_->generation + 1;
  view_ = std::move(fresh);
  generation_.store(view_->generation, std::memory_order_release);
  // One spare block at most stays for the next load.
  bool spare = false;
  std::erase_if(blocks_, [&](const std::shared_ptr<FileBlock>& kept) {
    if (kept.use_count() != 1) return false;
    if (!spare) return !(spare = true);
    return true;
  });
  return static_cast<int32_t>(added_.size());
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
