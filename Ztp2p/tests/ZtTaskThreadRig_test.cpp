// Whole files moved between transfer cores with their own task threads, in
// the hosts of the test rig: seeds and downloaders run as processes of the
// host tool (so that a downloader can be killed and restarted), or in this
// process where the test watches a core's blocks as they arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ztp2p/KX_ZtCore2.h"
#include "test_support.h"
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/rig_gtest.h"
#include "zt_host.h"

namespace {

using namespace ztp2p;
using namespace std::chrono_literals;

constexpr uint16_t kSeedPort = 47300;
constexpr uint16_t kGetPort = 47400;
constexpr int64_t kMiB = 1048576;

// The big-file test moves this many MiB; TORVANE_ZT_BIG_MIB overrides it
// (the benchmark and a run by hand use 1024).
int64_t BigFileBytes() {
  const char* v = std::getenv("TORVANE_ZT_BIG_MIB");
  const long mib = v ? std::strtol(v, nullptr, 10) : 0;
  return (mib > 0 ? mib : 256) * kMiB;
}

// Test data lives on tmpfs when there is one.
std::string DataRoot() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

class DataDir {
 public:
  DataDir() {
    std::string pattern = DataRoot() + "/zt-task-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~DataDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A sub-folder, made on first use, with its trailing "/".
  std::string Folder(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/" + name);
    return path_ + "/" + name + "/";
  }
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Deterministic content in 1 MiB chunks, different per chunk.
bool MakeFile(const std::string& path, int64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> chunk;
  for (int64_t off = 0; off < size && out; off += kMiB) {
    const int64_t n = std::min(kMiB, size - off);
    chunk = ztp2p_test::PatternBytes(static_cast<size_t>(n), seed + static_cast<uint32_t>(off / kMiB));
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
  }
  return static_cast<bool>(out);
}

// Empty when equal, else where they differ.
std::string Compare(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return "cannot open " + std::string(fa ? b : a);
  std::vector<char> ba(kMiB), bb(kMiB);
  for (int64_t off = 0;; off += kMiB) {
    fa.read(ba.data(), kMiB);
    fb.read(bb.data(), kMiB);
    if (fa.gcount() != fb.gcount()) return "lengths differ near offset " + std::to_string(off);
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return "content differs in the MiB at offset " + std::to_string(off);
    if (fa.gcount() < kMiB) return {};
  }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the host tool in a rig host, with its log.
class ToolRun {
 public:
  ToolRun(rig::NetRig& r, int host, std::string log) : rig_(r), host_(host), log_(std::move(log)) {}

  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZTSEED_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string why;
    if (!rig_.StartProgramIn(host_, process_, argv, log_, &why)) {
      ADD_FAILURE() << "the tool did not start: " << why;
      return false;
    }
    return true;
  }
  // The rest of the last line that begins with `prefix`, once there is one.
  bool WaitLine(const std::string& prefix, std::string* rest, std::chrono::milliseconds timeout) {
    return rig::WaitUntil([&] { return FindLine(prefix, rest); }, timeout);
  }
  bool FindLine(const std::string& prefix, std::string* rest) {
    std::istringstream lines(ReadText(log_));
    std::string line;
    bool found = false;
    while (std::getline(lines, line))
      if (line.rfind(prefix, 0) == 0) {
        if (rest) *rest = line.substr(prefix.size());
        found = true;
      }
    return found;
  }
  // Waits for the tool to end; its exit status, or -2 when it did not end.
  int Wait(std::chrono::milliseconds timeout) {
    int status = -2;
    return process_.Wait(timeout, &status) ? status : -2;
  }
  void Kill() { kill(process_.pid(), SIGKILL); }
  void Stop() { process_.Stop(); }
  std::string Log() const { return ReadText(log_); }

 private:
  rig::NetRig& rig_;
  int host_;
  std::string log_;
  rig::NsProcess process_;
};

std::string Endpoint(int host, uint16_t port) { return rig::NetRig::Ipv4Text(host) + ":" + std::to_string(port); }

// A seed tool in `host` serving a copy of `source` from its own folder.
struct SeedRun {
  SeedRun(rig::NetRig& r, int host, const DataDir& data, const std::string& source, const std::string& name)
      : folder(data.Folder("seed" + std::to_string(host))), run(r, host, folder + "log") {
    std::filesystem::copy_file(source, folder + name, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(source + ".zt", folder + name + ".zt",
                               std::filesystem::copy_options::overwrite_existing);
  }
  bool Start(const std::string& link, uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"seed", folder, link, "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string rest;
    return run.Start(args) && run.WaitLine("READY ", &rest, 60s) && (boundPort = std::stoi(rest)) > 0;
  }
  // Sent payload bytes, reported when it stops.
  int64_t StopAndSent() {
    run.Stop();
    std::string rest;
    return run.FindLine("SENT ", &rest) ? std::stoll(rest) : -1;
  }
  std::string folder;
  ToolRun run;
  int boundPort = 0;
};

class ZtTransferRig : public ::testing::Test {
 protected:
  void MakeSource(int64_t size) {
    ASSERT_TRUE(data_.Ok());
    source_ = data_.Folder("source") + kName;
    ASSERT_TRUE(MakeFile(source_, size, 77)) << "could not write the test file";
    link_ = zt_host::MakeSeedFiles(source_);
    ASSERT_FALSE(link_.empty()) << "no link for the test file";
  }
  // Checks the downloaded file in `folder`: bit-exact under its final name,
  // no data or progress file left.
  void ExpectComplete(const std::string& folder) {
    const std::string path = folder + kName;
    EXPECT_EQ(Compare(source_, path), "") << "the downloaded file is not the seed's";
    EXPECT_FALSE(Exists(path + ".zt$")) << "the data file kept its temporary name";
    EXPECT_FALSE(Exists(path + ".zc$")) << "the progress file was not deleted";
  }

  static constexpr const char* kName = "movie.bin";
  DataDir data_;
  std::string source_, link_;
};

TEST_F(ZtTransferRig, BigFileMovesFromSeedToDownloaderBitExact) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(BigFileBytes());
  SeedRun seed(*r, 0, data_, source_, kName);
  ASSERT_TRUE(seed.Start(link_, kSeedPort)) << seed.run.Log();
  const std::string folder = data_.Folder("get");
  ToolRun get(*r, 1, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, link_, Endpoint(0, seed.boundPort), "--port", std::to_string(kGetPort)}));
  EXPECT_EQ(get.Wait(600s), 0) << "the download did not complete: " << get.Log();
  ExpectComplete(folder);
  EXPECT_GT(seed.StopAndSent(), BigFileBytes() - 1) << "the seed did not send the file";
}

}  // namespace
