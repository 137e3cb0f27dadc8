// Temporary folders and files for the library's tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "Ztp2p/ZtHandshake.h"
#include "Ztp2p/ZtPacket.h"
#include "platform/library_log.h"

namespace ztp2p_test {

// A folder of its own under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ztp2p-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool Ok() const { return !path_.empty(); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Root() const { return path_; }

 private:
  std::string path_;
};

// A session request datagram as a port channel sends it.
inline std::vector<uint8_t> SessionRequestDatagram(const ztp2p::ZtSessionRequest& r) {
  const std::string text = ztp2p::ZtFormatSessionRequest(r);
  std::vector<uint8_t> d(ztp2p::kZtHeaderBytes + text.size());
  const std::span<uint8_t> payload = std::span<uint8_t>(d).subspan(ztp2p::kZtHeaderBytes);
  std::copy(text.begin(), text.end(), payload.begin());
  ztp2p::ZtPacketHeader h;
  h.type = ztp2p::kZtTypeHandshake;
  h.half = 1;
  h.sequence = static_cast<uint16_t>(text.size());
  h.payloadCheck = ztp2p::ZtPayloadChecksum(payload);
  h.flag = ztp2p::kZtHandshakeRequest;
  h.Encode(d.data());
  ztp2p::ZtXorWithText(payload);
  ztp2p::ZtSealDatagram(d, ztp2p::kZtMarkerPort);
  return d;
}

// Deterministic bytes that differ per seed.
inline std::vector<uint8_t> PatternBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    bytes[i] = static_cast<uint8_t>(state >> 56);
  }
  return bytes;
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` at `offset` of an existing file (or creates it).
inline bool WriteAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

inline bool SetLength(const std::string& path, uint64_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(length)) == 0;
  close(fd);
  return ok;
}

inline bool ReadAt(const std::string& path, uint64_t offset, size_t length, std::vector<uint8_t>& out) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out.assign(length, 0);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(done);
  return done == length;
}

// The library's log lines while a test runs (one capture at a time).
class LogCapture {
 public:
  LogCapture() { SetLibraryLogSink(&LogCapture::Take); }
  ~LogCapture() {
    SetLibraryLogSink(nullptr);
    std::lock_guard<std::mutex> g(mutex_);
    text_.clear();
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> g(mutex_);
    return text_.find(part) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(mutex_);
    return text_;
  }

 private:
  static void Take(const char* line) {
    std::lock_guard<std::mutex> g(mutex_);
    text_ += line;
    text_ += '\n';
  }
  static inline std::mutex mutex_;
  static inline std::string text_;
};

}  // namespace ztp2p_test
