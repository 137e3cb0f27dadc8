// Share processing: every record of a share list gets, reuses or has checked
// what it needs to be offered to other nodes. A Zt share needs the ".zt"
// hash file beside its data file and a Zt link; a Jfile share needs a Jfile
// link built from the file's quick hash. Records are processed in place.
//
// Who calls what:
// - the share editor (client state, while the client is stopped) runs the
//   whole list on a ShareProcessWorker and shows its ShareProcessBlock;
// - a download thread that shares its finished file calls ShareOneZtFile on
//   its own thread (no list lock held), then appends the record it gets to
//   the share list under the list's lock when its result code is 0;
// - the auto-share thread needs nothing here: its file was processed when
//   it was chosen, and it serves the file by the record's link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "share/share_record.h"

// Private message of the processing view: wParam and lParam both carry the
// index of the record the worker starts on.
inline constexpr uint32_t WM_PROC_PROGRESS = 0x402;

// Result codes the processing writes into a record.
inline constexpr int16_t kShareJfileUnreadable = 1001;  // missing, unreadable or path too long
inline constexpr int16_t kShareJfileChanged = 1002;     // size changed, or the link could not be built
// Zt: name too long, file missing or changed, hashing failed or stopped.
inline constexpr int16_t kShareZtFailed = 10001;
inline constexpr int16_t kShareZtEmpty = 10002;         // the record's size is below 1

// What a failed record's link becomes.
inline constexpr char kShareFailedLink[] = "?";
// Hashing threads per file.
inline constexpr int kShareHashWorkers = 2;

// Shared by the worker and whoever shows its progress. The worker writes the
// counters, the hashing threads raise the done blocks, the viewer only reads
// them and sets the stop flag.
class ShareProcessBlock {
 public:
  // Set before the worker starts; not changed while it runs.
  std::vector<KX_UResourceClass>* shares = nullptr;
  uint8_t check_mode = 0;  // 0 normal processing, 1 check every processed record

  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> started{0};
  std::atomic<uint64_t> visited{0};  // records the loop reached, skipped ones included
  std::atomic<uint64_t> failed{0};   // records marked failed in this run
  std::atomic<uint64_t> current{0};  // index of the record being processed
  std::atomic<uint32_t> total_blocks{0};  // blocks of the file being hashed, 0 when none

  void RequestStop() { std::atomic_ref<uint8_t>(stop_).store(1); }
  bool StopRequested() const { return std::atomic_ref<uint8_t>(stop_).load() != 0; }
  uint32_t DoneBlocks() const { return static_cast<uint32_t>(std::atomic_ref<int32_t>(done_blocks_).load()); }

  // The hashing threads take these as their abort flag and progress counter
  // and use them atomically.
  uint8_t* StopFlag() { return &stop_; }
  int32_t* DoneBlockCounter() { return &done_blocks_; }
  void ResetBlocks() {
    total_blocks.store(0);
    std::atomic_ref<int32_t>(done_blocks_).store(0);
  }

 private:
  // Only ever used through atomic_ref (the hashing threads take plain
  // pointers), so reading them from a const block is still a load.
  alignas(std::atomic_ref<uint8_t>::required_alignment) mutable uint8_t stop_ = 0;
  alignas(std::atomic_ref<int32_t>::required_alignment) mutable int32_t done_blocks_ = 0;
};

// Processes one record by its pending flag and type; a record whose result
// code is not 0 is left as it is. `block` gives the mode, the stop flag and
// the counters (failed, blocks); any thread, one record at a time.
void ProcessShareRecord(ShareProcessBlock& block, KX_UResourceClass& share);

// Builds the hash file and link of one file for a thread that shares a
// finished file: a pending Zt record of `folder` + `name` (folder ends with
// its separator), processed at once on the caller's thread. A matching hash
// file (the one a finished download leaves) is reused without hashing. The
// record is returned whatever happened; its result code tells (0 on
// success, the link then set).
KX_UResourceClass ShareOneZtFile(const std::string& folder, const std::string& name);

// Walks the block's list once, as the worker thread does: the visited,
// current and failed counters, `on_record(index)` before each record it
// processes, the stop flag checked before each record. Sets started at its
// start and clears running at its end.
void RunShareProcessing(ShareProcessBlock& block, const std::function<void(uint64_t)>& on_record);

// The worker thread of one processing run.
class ShareProcessWorker {
 public:
  ShareProcessWorker() = default;
  ShareProcessWorker(const ShareProcessWorker&) = delete;
  ShareProcessWorker& operator=(const ShareProcessWorker&) = delete;
  // Stops and joins a run that is still going.
  ~ShareProcessWorker();

  // Resets the block's counters and starts the run on its own thread; the
  // block and its list must outlive the run. False when a run is going or
  // the thread cannot be started.
  bool Start(ShareProcessBlock& block, std::function<void(uint64_t)> on_record);
  // True until the run ended by itself or was stopped.
  bool Running() const;
  // Sets the stop flag (the file being hashed stops at its next block and
  // its record is marked failed) and waits for the thread.
  void Stop();
  // Waits for the run to end by itself.
  void Join();

 private:
  ShareProcessBlock* block_ = nullptr;  // window thread only
  std::thread thread_;                  // started and joined by the window thread
};
