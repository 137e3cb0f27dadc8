#include "base/KX_LogFile.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_helpers.h"
#include "base/time_text.h"

namespace {

constexpr char kTimeSeparator[] = " : ";
constexpr size_t kTimeSeparatorLength = sizeof(kTimeSeparator) - 1;

// The time text of a record, made before the lock is taken.
size_t MakeRecordTime(int time_kind, char* out, size_t out_size) {
  if (time_kind < 0) return 0;
  if (time_kind == 0) return static_cast<size_t>(FormatCurrentTimeText(out, out_size, false, ' '));
  return static_cast<size_t>(FormatCurrentTimeLine(out, out_size));
}

}  // namespace

KX_LogFile::~KX_LogFile() {
  Flush();
  Close();
}

uint64_t KX_LogFile::GetSizeCap() const {
  KX_LockGuard hold(lock_);
  return size_cap_;
}

bool KX_LogFile::Open(const char* path, uint64_t size_cap, uint64_t buffer_size, bool seek_to_end) {
  if (path == nullptr) return false;
  KX_LockGuard hold(lock_);
  if (open_.load(std::memory_order_relaxed)) return false;
  size_cap_ = size_cap > kSmallestRefusedCap ? size_cap : kDefaultSizeCap;
  if (buffer_size < kMinBufferBytes || buffer_size > kMaxBufferBytes) buffer_size = kFallbackBufferBytes;
  seek_to_end_ = seek_to_end;
  if (!buffer_.Alloc(buffer_size)) return false;
  held_.store(0, std::memory_order_relaxed);
  std::unique_ptr<FILE, CloseFile> file(OpenFileUtf8(path, "at+"));
  if (!file) {
    buffer_.Free();
    return false;
  }
  // The log's own buffer collects the records; a second buffer in the
  // stream would only split each block into more writes.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (seek_to_end_) std::fseek(file.get(), 0, SEEK_END);
  file_ = std::move(file);
  buffer_size_.store(buffer_size, std::memory_order_relaxed);
  open_.store(true, std::memory_order_relaxed);
  return true;
}

bool KX_LogFile::Open() { return Open(kServerDumpPath, kServerDumpSizeCap, kDefaultBufferBytes, true); }

bool KX_LogFile::Write(const char* message, int64_t length, int time_kind, bool line_end) {
  if (!open_.load(std::memory_order_relaxed) || message == nullptr) return false;
  const uint64_t message_length = length <= 0 ? std::strlen(message) : static_cast<uint64_t>(length);
  if (message_length == 0) return true;
  if (message_length + kRecordReserve >= buffer_size_.load(std::memory_order_relaxed)) return true;
  char time_text[kTimeTextBytes];
  const size_t time_length = MakeRecordTime(time_kind, time_text, sizeof(time_text));

  KX_LockGuard hold(lock_);
  // Closed (or reopened with a smaller buffer) since the first look.
  if (!open_.load(std::memory_order_relaxed)) return false;
  const uint64_t size = buffer_size_.load(std::memory_order_relaxed);
  if (message_length + kRecordReserve >= size) return true;
  if (message_length + kRecordReserve >= size - held_.load(std::memory_order_relaxed)) FlushBuffer();

  uint8_t* out = buffer_.GetData() + held_.load(std::memory_order_relaxed);
  const uint8_t* start = out;
  if (time_kind >= 0) {
    std::memcpy(out, time_text, time_length);
    out += time_length;
    std::memcpy(out, kTimeSeparator, kTimeSeparatorLength);
    out += kTimeSeparatorLength;
  }
  std::memcpy(out, message, static_cast<size_t>(message_length));
  out += message_length;
  if (line_end) *out++ = '\n';
  held_.fetch_add(static_cast<uint64_t>(out - start), std::memory_order_relaxed);
  return true;
}

void KX_LogFile::RestartFileAtCap(uint64_t held) {
  struct stat st;
  const int fd = fileno(file_.get());
  if (fstat(fd, &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) + held <= size_cap_) return;
  // The log starts over rather than grow past its cap: appending writes
  // always go to the end, so only emptying the file keeps it bounded.
  if (ftruncate(fd, 0) == 0) std::fseek(file_.get(), 0, SEEK_SET);
}

bool KX_LogFile::FlushBuffer() {
  const uint64_t held = held_.load(std::memory_order_relaxed);
  if (held == 0 || !file_) return true;
  RestartFileAtCap(held);
  const size_t written = std::fwrite(buffer_.GetData(), 1, static_cast<size_t>(held), file_.get());
  held_.store(0, std::memory_order_relaxed);
  return written == held;
}

bool KX_LogFile::Flush() {
  if (!open_.load(std::memory_order_relaxed) || held_.load(std::memory_order_relaxed) == 0) return false;
  KX_LockGuard hold(lock_);
  if (!open_.load(std::memory_order_relaxed)) return false;
  FlushBuffer();
  std::fflush(file_.get());
  return true;
}

void KX_LogFile::Close() {
  KX_LockGuard hold(lock_);
  if (!open_.load(std::memory_order_relaxed)) return;
  FlushBuffer();
  file_.reset();
  buffer_.Free();
  open_.store(false, std::memory_order_relaxed);
  held_.store(0, std::memory_order_relaxed);
}
