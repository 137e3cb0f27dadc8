#include "Ztp2p/zt_hash.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sched.h>

#include "Ztp2p/Gx_File64.h"
#include "Ztp2p/zt_thread_wait.h"
#include "base/byte_order.h"
#include "platform/library_log.h"
#include "base/file_helpers.h"
#include "platform/threads.h"

namespace ztp2p {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// The block hash feeds byte i into state byte i mod 5, so its bytes repeat
// their roles every 5 bytes and a 64-bit lane every 8: 160 bytes hold whole
// groups of both and fold as 20 independent 64-bit XOR lanes.
constexpr size_t kPeriod = 5;
constexpr size_t kStripeBytes = 160;
constexpr size_t kStripeWords = kStripeBytes / 8;

// Quick hash of a small file.
constexpr int64_t kQuickSmallFileMax = 0x300000;
constexpr uint32_t kQuickSmallBytes = 1024000;
constexpr uint32_t kQuickIndexMod = 200;
constexpr uint32_t kQuickStateBytes = 15;
// Quick hash of a large file: three windows of this size.
constexpr uint32_t kQuickWindowBytes = 1048576;

// The kernel copies page-cached data into a 64-byte aligned buffer several
// times faster than into a fresh allocation that is not (seen at a third of
// cat's speed in the first hashing of a process).
constexpr size_t kBlockBufferAlign = 64;
static_assert(kZtBlockSize % kBlockBufferAlign == 0);

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using BlockBuffer = std::unique_ptr<uint8_t[], AlignedFree>;

BlockBuffer NewBlockBuffer() {
  return BlockBuffer(static_cast<uint8_t*>(std::aligned_alloc(kBlockBufferAlign, kZtBlockSize)));
}

constexpr int kMaxWorkers = 4;
constexpr int kDefaultWorkers = 2;
constexpr size_t kWorkerStackBytes = 128 * 1024;
// Cadences of the coordinator's checks while its workers start and run.
constexpr auto kStartPoll = std::chrono::milliseconds(10);
constexpr uint32_t kStopPollMs = 10;
constexpr auto kRunPoll = std::chrono::milliseconds(50);

uint8_t ParityMask(uint64_t count) { return (count & 1) ? 0xFF : 0x00; }

// Each state byte is the XOR of its input bytes, complemented once per
// input byte: the XOR of the bytes, complemented when their count is odd.
uint64_t BlockHashFromResidues(const uint8_t x[kPeriod], uint32_t length) {
  uint64_t n[kPeriod];
  for (size_t r = 0; r < kPeriod; ++r) n[r] = length / kPeriod + (r < length % kPeriod ? 1 : 0);
  uint8_t s[8];
  for (size_t r = 0; r < kPeriod; ++r) s[r] = x[r] ^ ParityMask(n[r]);
  s[5] = x[1] ^ x[4] ^ ParityMask(n[1] + n[4]);
  s[6] = x[0] ^ x[2] ^ x[3] ^ ParityMask(n[0] + n[2] + n[3]);
  s[7] = x[0] ^ x[1] ^ x[2] ^ x[3] ^ x[4] ^ ParityMask(length);
  uint64_t value = LoadLe64(s);
  return value == 0 ? kAllOnes : value;
}

uint64_t WindowValue(const uint8_t* data, uint32_t length) {
  uint8_t t[8] = {};
  uint32_t sum = 0;
  uint32_t p = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t c = data[i];
    t[p] = static_cast<uint8_t>(~(t[p] ^ c));
    sum += t[p];
    t[5] = static_cast<uint8_t>(~(t[5] ^ c));
    if (++p == kPeriod) p = 0;
  }
  t[6] = static_cast<uint8_t>(sum);
  t[7] = static_cast<uint8_t>(sum >> 8);
  uint64_t value = ~LoadLe64(t);
  return value == 0 ? 1 : value;
}

void SmallFileQuickHash(const uint8_t* data, uint32_t length, ZtHash3* quick) {
  uint8_t q[16] = {};
  uint32_t mod15 = 0, mod200 = 0, mod3 = 0, mod4 = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    q[mod15] ^= static_cast<uint8_t>(b ^ mod200);
    q[15] = static_cast<uint8_t>(~(q[15] ^ b));
    if (mod3 == 0) {
      uint8_t* word = q + 4 * mod4;
      StoreLe32(word, Rotl32(LoadLe32(word), mod15));
    }
    if (++mod15 == kQuickStateBytes) mod15 = 0;
    if (++mod200 == kQuickIndexMod) mod200 = 0;
    if (++mod3 == 3) mod3 = 0;
    if (++mod4 == 4) mod4 = 0;
  }
  quick->word[0] = LoadLe64(q);
  quick->word[1] = LoadLe64(q + 8);
  quick->word[2] = 0;
}

bool ReadAt(FILE* file, int64_t offset, uint8_t* buffer, size_t length) {
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buffer, 1, length, file) == length;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

int ClampWorkers(int workers) {
  if (workers <= 0) return kDefaultWorkers;
  return workers > kMaxWorkers ? kMaxWorkers : workers;
}

bool AbortSet(uint8_t* abort) {
  return abort != nullptr && std::atomic_ref<uint8_t>(*abort).load(std::memory_order_relaxed) != 0;
}

}  // namespace

uint64_t ZtBlockHash(const void* data, uint32_t length) {
  if (data == nullptr) return 0;
  if (length == 0) return kAllOnes;
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t lanes[kStripeWords] = {};
  const size_t stripes = length / kStripeBytes;
  for (size_t s = 0; s < stripes; ++s, p += kStripeBytes) {
    for (size_t k = 0; k < kStripeWords; ++k) lanes[k] ^= LoadNative64(p + 8 * k);
  }
  uint8_t x[kPeriod] = {};
  for (size_t j = 0; j < kStripeBytes; ++j) x[j % kPeriod] ^= NativeLaneByte(lanes[j / 8], static_cast<int>(j % 8));
  // A stripe is a whole number of periods, so the tail starts at residue 0.
  const size_t tail = length - stripes * kStripeBytes;
  for (size_t i = 0; i < tail; ++i) x[i % kPeriod] ^= p[i];
  return BlockHashFromResidues(x, length);
}

uint8_t ZtFoldCheckByte(uint64_t value) {
  uint8_t c = 0;
  for (int i = 1; i < 8; ++i) c ^= static_cast<uint8_t>(value >> (8 * i));
  c = static_cast<uint8_t>(~c);
  return c == 0 ? 0xFF : c;
}

void ZtTotalHashOfBlocks(const uint64_t* hashes, uint32_t count, ZtHash3* total, uint64_t* fold_check) {
  ZtHash3 words{};
  uint64_t a = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t h = hashes[i];
    words.word[i % 3] ^= h;
    a ^= h;
    a = Rotl64(a, (i % 60) + 1);
  }
  if (total) *total = words;
  if (fold_check) *fold_check = (a & ~uint64_t{0xFF}) | ZtFoldCheckByte(a);
}

void ZtTotalHashOfList(const std::vector<uint64_t>& list, ZtHash3* total, uint64_t* fold_check) {
  ZtTotalHashOfBlocks(list.data(), static_cast<uint32_t>(list.size()), total, fold_check);
}

bool ZtQuickHashOfFile(const char* path, ZtHash3* quick, int64_t* size) {
  if (path == nullptr || quick == nullptr || std::strlen(path) > kZtMaxPathBytes) return false;
  std::unique_ptr<FILE, FileCloser> file(OpenFileUtf8(path, "rb"));
  if (!file) return false;
  *quick = ZtHash3{};
  if (fseeko(file.get(), 0, SEEK_END) != 0) return false;
  const int64_t length = ftello(file.get());
  if (length <= 0) return false;
  if (size) *size = length;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kQuickWindowBytes]);
  if (!buffer) return false;
  if (length <= kQuickSmallFileMax) {
    const uint32_t n = length < kQuickSmallBytes ? static_cast<uint32_t>(length) : kQuickSmallBytes;
    if (!ReadAt(file.get(), 0, buffer.get(), n)) return false;
    SmallFileQuickHash(buffer.get(), n, quick);
    return true;
  }
  const int64_t offsets[3] = {0, length / 2, length - kQuickWindowBytes};
  for (int w = 0; w < 3; ++w) {
    if (!ReadAt(file.get(), offsets[w], buffer.get(), kQuickWindowBytes)) return false;
    quick->word[w] = WindowValue(buffer.get(), kQuickWindowBytes);
  }
  return true;
}

void ZtHashSignal::Notify() {
  { std::lock_guard<std::mutex> guard(mutex); }
  changed.notify_all();
}

void ZtBlockHashThread(ZtHashWorker& worker) {
  auto finish = [&](int32_t result) {
    worker.result.store(result);
    worker.running.store(0);
    if (worker.signal) worker.signal->Notify();
  };
  worker.running.store(1);
  if (worker.signal) worker.signal->Notify();
  if (worker.stop.load()) return finish(kHashWorkerNotStarted);
  sched_yield();
  BlockBuffer buffer = NewBlockBuffer();
  if (!buffer) return finish(kHashWorkerNoMemory);
  Gx_File64 file;
  if (!file.OpenRead(worker.path.c_str(), true)) return finish(kHashWorkerOpenFailed);
  if (file.GetLength() != worker.expected_size) return finish(kHashWorkerSizeChanged);
  std::vector<uint64_t>& list = *worker.list;
  const uint64_t count = list.size();
  for (uint64_t i = worker.first_block; i < count; i += worker.stride) {
    if (worker.stop.load(std::memory_order_relaxed)) break;
    if (!file.Seek(static_cast<int64_t>(i * kZtBlockSize))) return finish(kHashWorkerSeekFailed);
    const uint32_t length = ZtBlockLength(worker.expected_size, i);
    if (file.Read(buffer.get(), static_cast<int32_t>(length)) != static_cast<int32_t>(length)) {
      return finish(kHashWorkerShortRead);
    }
    list[i] = ZtBlockHash(buffer.get(), length);
    if (worker.progress) std::atomic_ref<int32_t>(*worker.progress).fetch_add(1);
  }
  finish(kHashWorkerDone);
}

bool ZtMakeBlockHashList(const char* path, std::vector<uint64_t>* list, uint32_t* block_size, int64_t* file_size,
                         int workers, uint32_t* block_count, int32_t* progress, uint8_t* abort) {
  std::vector<uint64_t> private_list;
  std::vector<uint64_t>& hashes = list ? *list : private_list;
  hashes.clear();
  if (path == nullptr || std::strlen(path) > kZtMaxPathBytes) return false;
  int64_t length = 0;
  {
    Gx_File64 file;
    if (!file.OpenRead(path, true)) return false;
    length = file.GetLength();
  }
  if (file_size) *file_size = length;
  if (length < 1) return false;
  const uint64_t count = ZtBlockCount(length);
  if (count > UINT32_MAX) return false;
  if (block_size) *block_size = kZtBlockSize;
  if (block_count) *block_count = static_cast<uint32_t>(count);
  try {
    hashes.assign(count, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }

  const int used = ClampWorkers(workers);
  ZtHashSignal signal;
  std::array<ZtHashWorker, kMaxWorkers> records;
  std::array<PlatformThread, kMaxWorkers> threads;
  for (int k = 0; k < kMaxWorkers; ++k) {
    ZtHashWorker& r = records[k];
    r.stride = static_cast<uint32_t>(used);
    r.first_block = static_cast<uint32_t>(k);
    r.expected_size = length;
    r.list = &hashes;
    r.path = path;
    r.progress = progress;
    r.signal = &signal;
  }
  for (int k = 0; k < used; ++k) {
    ZtHashWorker* r = &records[k];
    if (!threads[k].Start(kWorkerStackBytes, [r] { ZtBlockHashThread(*r); })) {
      r->stop.store(1);
      r->result.store(kHashWorkerNotStarted);
    }
    sched_yield();
  }

  auto all = [&](auto predicate) {
    for (int k = 0; k < used; ++k) {
      if (!predicate(records[k])) return false;
    }
    return true;
  };
  auto started = [](ZtHashWorker& r) { return r.running.load() != 0 || r.result.load() != 0; };
  auto ended = [](ZtHashWorker& r) { return r.running.load() == 0 && r.result.load() != 0; };
  bool began = true;
  {
    std::unique_lock<std::mutex> lock(signal.mutex);
    const auto start_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kZtThreadDeadlineMs);
    while (!all(started) && std::chrono::steady_clock::now() < start_deadline)
      signal.changed.wait_for(lock, kStartPoll);
    began = all(started);
    // The hashing itself takes as long as the file needs; the caller's
    // abort flag bounds it.
    while (began && !all(ended) && !AbortSet(abort)) signal.changed.wait_for(lock, kRunPoll);
  }
  if (!began) LibraryLog("Error: hash workers did not begin within %u ms; the hashing fails", kZtThreadDeadlineMs);
  for (auto& r : records) r.stop.store(1);
  // Every worker looks at its stop flag before each block.
  const uint64_t waited = ZtWaitForEnd([&] { return all(ended); }, kZtThreadDeadlineMs, kStopPollMs, {},
                                       [](uint64_t ms) {
                                         LibraryLog("Error: hash workers have not ended %llu ms after their stop; "
                                                    "waiting for them",
                                                    static_cast<unsigned long long>(ms));
                                       });
  if (waited != 0)
    LibraryLog("Warning: hash workers ended %llu ms after their stop", static_cast<unsigned long long>(waited));
  for (auto& t : threads) t.Join();

  bool ok = began && !AbortSet(abort);
  for (int k = 0; k < used; ++k) ok = ok && records[k].result.load() >= 0;
  for (uint64_t h : hashes) ok = ok && h != 0;
  return ok;
}

}  // namespace ztp2p
