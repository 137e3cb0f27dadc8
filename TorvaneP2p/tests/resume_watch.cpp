#include "TorvaneP2p/tests/resume_watch.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace client_test {
namespace {

constexpr int64_t kBlockBytes = 524288;
// Datagram, IP and UDP headers on a full 1400-byte transfer payload are
// under 3 %; the rest is the overlay's own chatter.
constexpr int64_t kHeaderShareDivisor = 20;
// Blocks that may arrive twice: in flight to the killed process, and the
// last ones asked of several channels at once.
constexpr int64_t kSpareBlocks = 8;

int64_t NamespaceReceivedBytes() { return rig::InterfaceBytes("/proc/thread-self/net/dev", 0); }

}  // namespace

int64_t HostReceivedBytes(rig::NetRig& rig, int host) {
  int64_t bytes = -1;
  rig.RunIn(host, [&] { bytes = NamespaceReceivedBytes(); });
  return bytes;
}

KillOnReceived::KillOnReceived(rig::NetRig& rig, int host, pid_t pid, int64_t bytes) : pid_(pid), bytes_(bytes) {
  thread_ = rig.StartIn(host, [this] { Watch(); });
}

KillOnReceived::~KillOnReceived() {
  stop_ = true;
  thread_.Join();
}

void KillOnReceived::Watch() {
  const int64_t base = NamespaceReceivedBytes();
  while (!stop_.load()) {
    if (NamespaceReceivedBytes() - base >= bytes_) {
      killed_ = kill(pid_, SIGKILL) == 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int64_t MissingBytes(const std::string& source, const std::string& target) {
  namespace fs = std::filesystem;
  const std::string held = fs::exists(target) ? target : target + ".zt$";
  std::ifstream want(source, std::ios::binary);
  std::ifstream have(held, std::ios::binary);
  const int64_t size = static_cast<int64_t>(fs::file_size(source));
  if (!have) return size;
  int64_t missing = 0;
  std::vector<char> a(kBlockBytes), b(kBlockBytes);
  for (int64_t offset = 0; offset < size; offset += kBlockBytes) {
    const std::streamsize length = static_cast<std::streamsize>(std::min(kBlockBytes, size - offset));
    want.read(a.data(), length);
    have.read(b.data(), length);
    if (have.gcount() != length || !std::equal(a.begin(), a.begin() + length, b.begin())) missing += length;
  }
  return missing;
}

int64_t ResumeAllowance(int64_t missing) {
  return missing + missing / kHeaderShareDivisor + kSpareBlocks * kBlockBytes;
}

}  // namespace client_test
