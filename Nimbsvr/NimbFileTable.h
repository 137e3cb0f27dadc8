// The served-file table: a fixed array of entries (NimbFileTask) and the
// published view of which file each entry serves, with the index of the
// files by size through which every request finds its file.
//
// Loading "nimb8.txt" only adds files: a line whose size and path (ASCII
// case ignored) an entry already serves is skipped, and each new file takes
// the lowest free entry. A load builds a whole new view beside the current
// one and swaps it in under the table's lock, so a reader holds either the
// view before the load or the one after it, never a half-loaded table.
// Entries freed after a view was made (FreeEntry) read as free in every
// view: an entry serves the file of a view only while its `live` pointer
// still names that file.
//
// The files a load adds live in one block with their texts (one allocation
// for the files and one for their texts, however many lines the list has);
// a view holds a file through its block. A block that no view or reader
// holds any more is kept and filled again by the next load that adds files,
// as are the load's working buffers.
//
// Each reading thread keeps its own view and takes the current one at the
// top of its loop when the table's generation has moved on (its index is
// then "dirty"); views are shared and never change once published.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Nimbsvr/NimbFileTask.h"
#include "served_list/nimb_list_file.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_Lock.h"

// One entry of the size index: a file's size and its table index.
struct ResSortDataClass {
  int64_t size = 0;
  int32_t index = 0;
};

struct NimbFileView {
  uint64_t generation = 0;
  // By table index; null where no file was loaded.
  std::vector<std::shared_ptr<const ServedFile>> files;
  // The entries that served a file when the view was made, sorted by size;
  // entries of equal size in table order.
  std::vector<ResSortDataClass> by_size;
};

class NimbFileTable {
 public:
  NimbFileTable() = default;
  NimbFileTable(const NimbFileTable&) = delete;
  NimbFileTable& operator=(const NimbFileTable&) = delete;

  // `count` free entries and an empty view; false when memory ran out.
  bool Allocate(int32_t count, bool ipv6);
  void Free();
  int32_t Size() const { return size_; }
  bool Allocated() const { return entries_ != nullptr; }
  NimbFileTask& Entry(int32_t index) { return entries_[index]; }
  const NimbFileTask& Entry(int32_t index) const { return entries_[index]; }

  // The current view (never null once allocated) and its generation.
  std::shared_ptr<const NimbFileView> View() const;
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Keeps `held` current: takes the table's view when a load published a
  // newer one. True when it changed.
  bool Refresh(std::shared_ptr<const NimbFileView>& held) const;

  // The file entry `index` serves in `view`; null when the entry is free or
  // the index lies outside the table.
  const ServedFile* FileOf(const NimbFileView& view, int32_t index) const;
  // The same with ownership, for a thread that keeps using the file.
  std::shared_ptr<const ServedFile> SharedFileOf(const NimbFileView& view, int32_t index) const;

  // Reads the list file and adds its new files (see above); the number of
  // entries filled. A file that cannot be read adds nothing. `now` is the
  // load time given to new entries.
  int32_t LoadNimbList(const char* path, int64_t now);
  // The entry no longer serves its file (it stays free until a load fills
  // it again); a work thread seeding it ends its transfer.
  void FreeEntry(int32_t index);
  // Entries that serve a file.
  int32_t CountInUse() const;

 private:
  // The files one load added and their texts, NUL-terminated.
  struct FileBlock {
    std::vector<ServedFile> files;
    std::string texts;
  };
  // Files served by size and path (ASCII case ignored), open addressing;
  // kept for the next load. A slot names a file the load keeps by its entry
  // in the new view, or a file it adds by its place in the new block, whose
  // texts may still move: such a path is found by its offset there.
  class ServedPaths {
   public:
    void Reset(size_t expected);
    void AddKept(const ServedFile& file, int32_t entry);
    void AddNew(const ServedFile& file, size_t new_file);
    bool Contains(int64_t size, uint64_t path_hash, std::string_view path, const NimbFileView& view,
                  const FileBlock& block, const std::vector<size_t>& path_at) const;

   private:
    struct Slot {
      int32_t code = -1;  // entry, or -2 - new file; -1 free
      uint32_t tag = 0;   // a part of the file's key the slot does not tell
    };
    void Add(const ServedFile& file, int32_t code);
    std::vector<Slot> slots_;
  };

  std::shared_ptr<FileBlock> TakeBlock();
  // The file of one list line, appended to `block` (its texts too); false
  // (logged) when its link does not split or its path is too long.
  bool AddFile(const NimbListFields& line, FileBlock& block);

  std::unique_ptr<NimbFileTask[]> entries_;
  int32_t size_ = 0;
  bool ipv6_ = false;
  // Guards view_ and makes loads one at a time; taken by the thread that
  // loads (start, daemon, command thread) and briefly by every thread that
  // takes the view.
  mutable KX_Lock lock_;
  std::shared_ptr<const NimbFileView> view_;
  std::atomic<uint64_t> generation_{0};
  // The buffers of the load that holds `lock_`, kept for the next one.
  NimbListReader reader_;
  ztp2p::ZtLinkPara para_;
  ServedPaths served_;
  std::vector<int32_t> added_;       // the entries of the new files, in block order
  std::vector<size_t> added_path_;    // their paths' offsets in the block's texts
  std::vector<std::shared_ptr<FileBlock>> blocks_;
};

// ---- Look-ups; each searches the view of the thread that calls it ----

// The table indexes of every entry of that size, in table order.
int32_t FindFileTasksBySize(const NimbFileView& view, int64_t size, std::vector<int32_t>* out);
// A file request: size, name hash, all six hash words and the display name
// byte for byte. -1 when none matches.
int32_t FindFileTaskForRequest(const NimbFileTable& table, const NimbFileView& view, uint64_t name_hash,
                               int64_t size, const ztp2p::ZtHash3& quick, const ztp2p::ZtHash3& total,
                               std::string_view name);
// A short link: size, name hash, the XOR of the quick-hash words, the third
// total-hash word, and the display name compared without case over the
// display name's length (the given name may be longer). On a hit the
// outputs (may be null) get the file's hashes and reserved number.
int32_t FindFileTaskForLink(const NimbFileTable& table, const NimbFileView& view, int64_t size, uint64_t name_hash,
                            uint64_t quick_xor, uint64_t total_word, std::string_view name, ztp2p::ZtHash3* quick,
                            int64_t* reserved, ztp2p::ZtHash3* total);
// An overlay peer's request: size, all six hash words and the display name
// byte for byte; on a hit the two 16-byte outputs (may be null) are zeroed.
int32_t FindFileTaskForPeer(const NimbFileTable& table, const NimbFileView& view, int64_t size,
                            const ztp2p::ZtHash3& quick, const ztp2p::ZtHash3& total, std::string_view name,
                            uint8_t* out1, uint8_t* out2);
// A Zt link: size, all six hash words and the display name equal without
// regard to ASCII case; the first such entry in table order, or -1.
int32_t FindFileTaskForZtLink(const NimbFileTable& table, const NimbFileView& view, int64_t size,
                              const ztp2p::ZtHash3& quick, const ztp2p::ZtHash3& total, std::string_view name);
// The first entry (table order) serving a file of that size whose display
// name is equal without regard to ASCII case; -1 when none.
int32_t FindFileTaskBySizeName(const NimbFileTable& table, const NimbFileView& view, int64_t size,
                               std::string_view name);
