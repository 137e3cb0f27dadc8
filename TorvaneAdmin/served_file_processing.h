// Processing of the served-file list: every record is checked against its
// files, records whose data file is gone are removed, and the records still
// waiting get their ".zt" hash file and Zt link (or their Jfile link) made.
// One run is one ProcWaitWorker thread over the list; the window that shows
// it learns what happens only from the notes the worker posts and from the
// job's atomic counters, never by reading the list while the worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TorvaneAdmin/served_file_list.h"

// The worker's window messages: a record is started (wParam 0) or done
// (wParam 1 when its links were made, 0 when that failed); lParam its index.
inline constexpr uint32_t WM_PROC_ITEM_DONE = 0x45A;
inline constexpr uint32_t WM_PROC_ITEM_START = 0x45B;
// Hashing threads per file.
inline constexpr int32_t kProcHashThreads = 2;

// What a posted message tells, with a copy of what the view shows of the
// record, so that the window needs nothing of the list.
struct ProcItemNote {
  uint32_t message = 0;
  uint32_t made = 0;
  uint64_t index = 0;
  uint64_t count = 0;  // records in the making pass
  std::string full_path;
  int64_t size = 0;
};

// The parameter block of one run. The list is handed over for the run: no
// other thread touches it until the worker ended (Running() false).
class ProcWaitJob {
 public:
  std::vector<KX_ResData>* list = nullptr;
  std::function<void(const ProcItemNote&)> post;
  // Called on the worker before it makes a waiting record (index given);
  // tests hold the run there.
  std::function<void(const ProcWaitJob&, uint64_t)> before_making;

  // Written by the worker, read by the window.
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> started{0};
  std::atomic<uint64_t> current_index{0};
  std::atomic<uint64_t> item_count{0};
  std::atomic<uint32_t> total_blocks{0};  // 512 KB blocks of the file being hashed

  // Set by the window; the hashing threads watch it too.
  void RequestStop() { std::atomic_ref<uint8_t>(stop_).store(1); }
  bool StopRequested() const { return std::atomic_ref<uint8_t>(stop_).load() != 0; }
  // Raised by the hashing threads.
  uint32_t DoneBlocks() const { return static_cast<uint32_t>(std::atomic_ref<int32_t>(done_blocks_).load()); }

  uint8_t* StopFlag() { return &stop_; }
  int32_t* DoneBlockCounter() { return &done_blocks_; }

 private:
  // The hashing library takes plain pointers and uses them atomically; this
  // side reads and writes them only through atomic_ref.
  alignas(std::atomic_ref<uint8_t>::required_alignment) mutable uint8_t stop_ = 0;
  alignas(std::atomic_ref<int32_t>::required_alignment) mutable int32_t done_blocks_ = 0;
};

// One whole run on the caller's thread (the worker's body): the check pass,
// the removal pass and the making pass. Sets started and running first and
// clears running last.
void RunProcWaitJob(ProcWaitJob& job);

// The check of one record against its files (the check pass).
void CheckResourceAgainstFiles(KX_ResData& item);

// The worker thread of one run.
class ProcWaitWorker {
 public:
  ProcWaitWorker() = default;
  ProcWaitWorker(const ProcWaitWorker&) = delete;
  ProcWaitWorker& operator=(const ProcWaitWorker&) = delete;
  // Stops and joins a run still going, so the thread never outlives the job.
  ~ProcWaitWorker();

  // Starts the run; false when the thread cannot be started (the job then
  // reads as ended and nothing was changed).
  bool Start(ProcWaitJob& job);
  // Asks the run to stop (the file being hashed stops at its next block and
  // keeps waiting) and waits for the thread.
  void Cancel();
  // Waits for the run to end by itself.
  void Join();

 private:
  ProcWaitJob* job_ = nullptr;  // window thread only
  std::thread thread_;          // started and joined by the window thread
};
