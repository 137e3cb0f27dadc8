#include "base/Jq_LogFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_helpers.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

constexpr size_t kDateColumn = 10;
constexpr size_t kClockDateLength = 8;  // "hh:mm:ss" or "MM/DD/YY"
constexpr size_t kFormatBytes = 32;
constexpr int kCenturyYears = 100;

// A read-only file would refuse the append; the log takes it back.
void MakeWritable(const char* path) {
  if (std::strlen(path) > kMaxPathBytes) return;
  const std::string native = ToNativePath(path);
  struct stat st;
  if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & S_IWUSR) == 0) chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

}  // namespace

Jq_LogFile::Jq_LogFile() {
  std::memset(stamp_, ' ', kStampLength);
  stamp_[kStampLength] = '\0';
}

Jq_LogFile::~Jq_LogFile() {
  KX_LockGuard hold(lock_);
  if (file_) WriteHeld();
  file_.reset();
}

bool Jq_LogFile::SetLogSizeLimit() {
  KX_LockGuard hold(lock_);
  size_limit_ = kServerSizeLimit;
  return true;
}

bool Jq_LogFile::OpenNimbLog(const char* path) {
  if (path == nullptr) return false;
  KX_LockGuard hold(lock_);
  if (file_) {
    // Records already taken are kept in the old file rather than dropped.
    WriteHeld();
    file_.reset();
  }
  record_limit_ = kOpenRecordLimit;
  if (!buffer_.Alloc(kOpenRecordLimit)) return false;
  MakeWritable(path);
  path_ = path;
  failing_ = false;
  std::unique_ptr<FILE, CloseFile> file(OpenFileUtf8(path, "at+"));
  if (!file) {
    const int error = errno;
    buffer_.Free();
    std::fprintf(stderr, "Error: the log %s cannot be opened (%s): its lines are lost\n", path, std::strerror(error));
    std::fflush(stderr);
    failing_ = true;
    return false;
  }
  // The log's buffer collects the records; the stream keeps none of its own.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (seek_to_end_) std::fseek(file.get(), 0, SEEK_END);
  file_ = std::move(file);
  return true;
}

void Jq_LogFile::MakeLogTimeStamp() {
  std::tm local{};
  if (!GetLocalTimeOfDay(&local)) return;
  char clock[kFormatBytes], date[kFormatBytes];
  std::snprintf(clock, sizeof(clock), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  std::snprintf(date, sizeof(date), "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year % kCenturyYears);
  std::memset(stamp_, ' ', kStampLength);
  std::memcpy(stamp_, clock, std::min(std::strlen(clock), kClockDateLength));
  std::memcpy(stamp_ + kDateColumn, date, std::min(std::strlen(date), kClockDateLength));
}

void Jq_LogFile::RestartFileAtLimit(uint64_t held) {
  struct stat st;
  const int fd = fileno(file_.get());
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) + held <= size_limit_) return;
  // Appending writes always go to the end, so the log starts over to stay
  // within its limit.
  if (ftruncate(fd, 0) == 0) std::fseek(file_.get(), 0, SEEK_SET);
}

void Jq_LogFile::WriteHeld() {
  const uint64_t held = buffer_.GetLength();
  if (held == 0 || !file_) return;
  RestartFileAtLimit(held);
  size_t written = 0;
  if (unlocked_write_) {
    written = fwrite_unlocked(buffer_.GetData(), 1, static_cast<size_t>(held), file_.get());
  } else {
    written = std::fwrite(buffer_.GetData(), 1, static_cast<size_t>(held), file_.get());
  }
  NoteWriteResult(written == held, errno);
  buffer_.Clear();
}

// A node whose home is full would otherwise lose every line unseen; one
// line on the console for each time the log stops being written.
void Jq_LogFile::NoteWriteResult(bool written, int error) {
  if (written == !failing_) return;
  failing_ = !written;
  if (failing_)
    std::fprintf(stderr, "Error: the log %s cannot be written (%s): its lines are lost until it can be\n",
                 path_.c_str(), std::strerror(error));
  else
    std::fprintf(stderr, "Info: the log %s is written again\n", path_.c_str());
  std::fflush(stderr);
}

bool Jq_LogFile::WriteLogText(const char* text, uint64_t length) {
  if (text == nullptr || !file_ || length == 0 || length + kStampLength >= record_limit_) return false;
  if (buffer_.FreeRoom() < length + kStampLength) WriteHeld();
  MakeLogTimeStamp();
  buffer_.Append(stamp_, kStampLength);
  return buffer_.Append(text, length);
}

bool Jq_LogFile::WriteLogString(const char* text) {
  if (text == nullptr) return false;
  return WriteLogText(text, std::strlen(text));
}

bool Jq_LogFile::LockedWriteLogText(const char* text, uint64_t length) {
  KX_LockGuard hold(lock_);
  return WriteLogText(text, length);
}

bool Jq_LogFile::LockedWriteLogString(const char* text) {
  KX_LockGuard hold(lock_);
  return WriteLogString(text);
}

void Jq_LogFile::FlushLog() {
  KX_LockGuard hold(lock_);
  if (!file_) return;
  WriteHeld();
  // Under the lock: a writer's unlocked block write must not meet the flush.
  std::fflush(file_.get());
}

uint64_t Jq_LogFile::GetLogFilePosition() {
  KX_LockGuard hold(lock_);
  if (!file_) return 0;
  const long position = std::ftell(file_.get());
  return position < 0 ? 0 : static_cast<uint64_t>(position);
}

bool Jq_LogFile::RewindLog() {
  KX_LockGuard hold(lock_);
  if (file_) std::fseek(file_.get(), 0, SEEK_SET);
  return true;
}
