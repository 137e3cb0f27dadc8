// One file (data on tmpfs) moved to one downloading client from 1, 2 and 4
// seeding clients, each a torvane_headless process in a namespace of its
// own on one bridge of the test rig, and the same transfers made directly
// with the transfer library's host tool (ztseed_tool) between the same
// namespaces. For each it prints the goodput (from the command that queued
// the download to the finished file, and from the moment data flows), and the
// CPU seconds per GiB of the downloading end and of the seeding ends
// together. Every download is compared with the source. Needs root
// (network namespaces).
//
// Usage: client_transfer [MiB (default 1024)] [time-out seconds per
//        download (default 300)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TorvaneP2p/tests/tool/tool_session.h"
#include "base/JQUpnp.h"
#include "tests/rig/net_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSeedCounts[] = {1, 2, 4};
constexpr int kMostSeeds = 4;
constexpr uint16_t kToolSeedPort = 47300;
constexpr uint16_t kToolGetPort = 47400;
constexpr int64_t kMiB = 1048576;
constexpr double kGiB = 1073741824.0;
constexpr auto kProgressPoll = 100ms;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// User and system CPU seconds of a process so far, -1 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += CpuSeconds(p);
  return total;
}

bool MakeFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(20261215);
  std::vector<uint64_t> chunk(kMiB / 8);
  for (int64_t left = size; left > 0 && out; left -= kMiB) {
    for (uint64_t& word : chunk) word = random();
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(std::min(left, kMiB)));
  }
  return static_cast<bool>(out);
}

bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(4 * kMiB), bb(4 * kMiB);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
    if (fa.gcount() == 0) return true;
  }
}

std::string Last(const std::vector<std::string>& lines) { return lines.empty() ? std::string("(none)") : lines.back(); }

// The text after `key` in the first line of a file that begins with `key`.
std::string LineAfter(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

bool WaitLineAfter(const std::string& path, const std::string& key, std::string* value, std::chrono::seconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    *value = LineAfter(path, key);
    if (!value->empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The number after `key` in a line of words.
double Field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string word;
  while (in >> word)
    if (word == key && in >> word) return std::atof(word.c_str());
  return -1;
}

struct Figures {
  double seconds = 0;           // from the start of the download to the finished file
  double transfer_seconds = 0;  // from the first data on (the client's progress, read every 100 ms)
  double downloader_cpu = 0;
  double seeds_cpu = 0;
  bool same = false;
};

void Print(const char* who, int seeds, int64_t bytes, const Figures& f, double reference_mib_s) {
  const double mib = static_cast<double>(bytes) / kMiB;
  const double gib = static_cast<double>(bytes) / kGiB;
  std::printf("%-6s %d seed%s %8.1f MiB/s (%7.2f s)", who, seeds, seeds == 1 ? " " : "s", mib / f.seconds,
              f.seconds);
  if (f.transfer_seconds > 0) std::printf(", from the first data %8.1f MiB/s", mib / f.transfer_seconds);
  if (reference_mib_s > 0) std::printf(", %3.0f%% of the tool", 100.0 * (mib / f.seconds) / reference_mib_s);
  std::printf("; CPU s/GiB downloader %.2f, seeds %.2f%s\n", f.downloader_cpu / gib, f.seeds_cpu / gib,
              f.same ? "" : "  DOWNLOAD DIFFERS");
  std::fflush(stdout);
}

class Bench {
 public:
  Bench(rig::NetRig& rig, fs::path work, int64_t bytes, int timeout)
      : rig_(rig), work_(std::move(work)), bytes_(bytes), timeout_(timeout) {}

  bool Prepare() {
    source_ = (work_ / "src" / "bench file.bin").string();
    fs::create_directories(work_ / "src");
    if (!MakeFile(source_, bytes_)) return Fail("the source file could not be written");
    std::string out;
    if (rig_.RunProgramIn(0, {ZTSEED_TOOL_PATH, "hash", source_}, &out) != 0) return Fail("hashing failed: " + out);
    const size_t at = out.find("LINK ");
    if (at == std::string::npos) return Fail("no link from the tool: " + out);
    link_ = out.substr(at + 5, out.find('\n', at) - at - 5);
    return true;
  }

  // The transfer library's host tool: seeds in hosts 1..4, the download in
  // host 0.
  bool RunTool(std::vector<Figures>* out) {
    std::vector<std::unique_ptr<rig::NsProcess>> seeds;
    std::vector<std::string> endpoints;
    std::vector<pid_t> pids;
    for (int host = 1; host <= kMostSeeds; ++host) {
      const fs::path folder = work_ / ("tool-seed" + std::to_string(host));
      fs::create_directories(folder);
      fs::create_hard_link(source_, folder / "bench file.bin");
      fs::create_hard_link(source_ + ".zt", folder / "bench file.bin.zt");
      const std::string log = (work_ / ("tool-seed" + std::to_string(host) + ".log")).string();
      seeds.push_back(std::make_unique<rig::NsProcess>());
      std::string why;
      if (!rig_.StartProgramIn(host, *seeds.back(),
                               {ZTSEED_TOOL_PATH, "seed", folder.string() + "/", link_, "--port",
                                std::to_string(kToolSeedPort)},
                               log, &why))
        return Fail("a tool seed did not start: " + why);
      std::string port;
      if (!WaitLineAfter(log, "READY ", &port, 30s)) return Fail("a tool seed never got ready");
      endpoints.push_back(rig::NetRig::Ipv4Text(host) + ":" + port);
      pids.push_back(seeds.back()->pid());
    }
    for (int n : kSeedCounts) {
      const fs::path folder = work_ / ("tool-get" + std::to_string(n));
      fs::create_directories(folder);
      std::vector<std::string> argv = {ZTSEED_TOOL_PATH, "get", folder.string() + "/", link_};
      argv.insert(argv.end(), endpoints.begin(), endpoints.begin() + n);
      argv.push_back("--port");
      argv.push_back(std::to_string(kToolGetPort));
      const std::vector<pid_t> used(pids.begin(), pids.begin() + n);
      const double seeds_before = CpuSeconds(used);
      std::string printed;
      const int status = rig_.RunProgramIn(0, argv, &printed);
      Figures f;
      f.seeds_cpu = CpuSeconds(used) - seeds_before;
      const size_t done = printed.find("DONE ");
      if (status != 0 || done == std::string::npos) return Fail("the tool's download failed: " + printed);
      const std::string line = printed.substr(done, printed.find('\n', done) - done);
      f.seconds = Field(line, "seconds");
      f.downloader_cpu = Field(line, "CPU");
      f.same = SameContent(source_, (folder / "bench file.bin").string());
      fs::remove_all(folder);
      out->push_back(f);
    }
    return true;
  }

  // Seeding clients in hosts 1..4 share the file; for each count a fresh
  // downloading client in host 0 knows only that many of them.
  bool RunClients(std::vector<Figures>* out) {
    std::vector<std::unique_ptr<headless::ToolSession>> seeds;
    std::vector<pid_t> pids;
    for (int host = 1; host <= kMostSeeds; ++host) {
      const std::string name = "seed" + std::to_string(host);
      const fs::path folder = work_ / name;
      fs::create_directories(folder / "user");
      fs::create_directories(folder / "files");
      const std::string shared = (folder / "files" / "bench file.bin").string();
      fs::create_hard_link(source_, shared);
      seeds.push_back(std::make_unique<headless::ToolSession>());
      if (!StartClient(*seeds.back(), host, name, {}, folder)) return false;
      const std::string shared_link = Last(seeds.back()->Command("share " + shared, 600s));
      if (shared_link != "ok " + link_) return Fail(name + " shared the file with another link: " + shared_link);
      pids.push_back(seeds.back()->pid());
    }
    for (int n : kSeedCounts) {
      const std::string name = "get" + std::to_string(n);
      const fs::path folder = work_ / name;
      fs::create_directories(folder / "user");
      std::vector<int> peers;
      for (int host = 1; host <= n; ++host) peers.push_back(host);
      headless::ToolSession downloader;
      if (!StartClient(downloader, 0, name, peers, folder)) return false;
      const std::string nodes = Last(downloader.Command("wait-nodes " + std::to_string(n) + " 60", 70s));
      if (nodes != "ok " + std::to_string(n)) return Fail("the downloader logged in with too few seeds: " + nodes);
      const std::vector<pid_t> used(pids.begin(), pids.begin() + n);
      Figures f;
      const double own_before = CpuSeconds(downloader.pid());
      const double seeds_before = CpuSeconds(used);
      const Clock::time_point begin = Clock::now();
      const std::string queued = Last(downloader.Command("download " + link_, 10s));
      if (queued != "ok queued") return Fail("the download was not queued: " + queued);
      Clock::time_point first_block{};
      bool done = false;
      while (!done && Seconds(begin) < timeout_) {
        for (const std::string& line : downloader.Command("tasks", 10s)) {
          if (line.rfind("task 0|", 0) != 0) continue;
          // "task <i>|<state>|<paused>|<percent>|..."
          std::vector<std::string> f2;
          std::stringstream in(line.substr(5));
          for (std::string part; std::getline(in, part, '|');) f2.push_back(part);
          if (f2.size() < 4) continue;
          // Data flows once the transfer core has a channel (stage 7) or a
          // block is in.
          const bool flowing = line.find(" stage 7 ") != std::string::npos || std::atoi(f2[3].c_str()) > 0;
          if (first_block == Clock::time_point{} && flowing) first_block = Clock::now();
          done = f2[1] == "2";
        }
        if (!done) std::this_thread::sleep_for(kProgressPoll);
      }
      f.seconds = Seconds(begin);
      if (first_block != Clock::time_point{}) f.transfer_seconds = Seconds(first_block);
      f.downloader_cpu = CpuSeconds(downloader.pid()) - own_before;
      f.seeds_cpu = CpuSeconds(used) - seeds_before;
      if (!done) return Fail("the client's download did not finish in time");
      f.same = SameContent(source_, (folder / "user" / "TorvaneP2p" / "download" / "bench file.bin").string());
      downloader.Quit();
      fs::remove_all(folder);
      out->push_back(f);
    }
    return true;
  }

 private:
  bool StartClient(headless::ToolSession& s, int host, const std::string& name, const std::vector<int>& peers,
                   const fs::path& folder) {
    std::vector<std::string> args = {"--user-folder", (folder / "user").string(), "--program-folder",
                                     TORVANEP2P_SHIPPED_DIR, "--name", name, "--download-slots", "1"};
    for (int p : peers) {
      args.push_back("--peer");
      args.push_back(rig::NetRig::Ipv4Text(p) + " 65108");
    }
    std::string why;
    if (!s.Start(rig_, host, TORVANE_HEADLESS_PATH, args, folder.string(), &why))
      return Fail(name + " did not start: " + why);
    const std::string started = Last(s.Command("start", 60s));
    return started == "ok started" || Fail(name + ": " + started);
  }

  bool Fail(const std::string& text) {
    std::fprintf(stderr, "client_transfer: %s\n", text.c_str());
    return false;
  }

  rig::NetRig& rig_;
  fs::path work_;
  int64_t bytes_;
  int timeout_;
  std::string source_;
  std::string link_;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int timeout = argc > 2 ? std::atoi(argv[2]) : 300;
  if (mib < 1) {
    std::fprintf(stderr, "usage: client_transfer [MiB] [time-out seconds]\n");
    return 2;
  }
  std::string why;
  if (!rig::NetRig::Available(&why)) {
    std::fprintf(stderr, "client_transfer: no network namespaces: %s\n", why.c_str());
    return 1;
  }
  JQUpnp::SetDiscoveryAllowed(false);
  rig::RigOptions options;
  options.hosts = 1 + kMostSeeds;
  std::unique_ptr<rig::NetRig> rig = rig::NetRig::Create(options, &why);
  if (!rig) {
    std::fprintf(stderr, "client_transfer: the rig did not come up: %s\n", why.c_str());
    return 1;
  }
  const fs::path work = fs::path("/dev/shm") / ("client_transfer_" + std::to_string(getpid()));
  fs::create_directories(work);
  const int64_t bytes = mib * kMiB;
  Bench bench(*rig, work, bytes, timeout);
  std::vector<Figures> tool, clients;
  bool ok = bench.Prepare();
  if (ok) std::printf("%lld MiB on tmpfs, one downloader in its own namespace\n", static_cast<long long>(mib));
  ok = ok && bench.RunTool(&tool);
  for (size_t i = 0; i < tool.size(); ++i) Print("tool", kSeedCounts[i], bytes, tool[i], 0);
  ok = ok && bench.RunClients(&clients);
  for (size_t i = 0; i < clients.size(); ++i)
    Print("client", kSeedCounts[i], bytes, clients[i], i < tool.size() ? static_cast<double>(bytes) / kMiB / tool[i].seconds : 0);
  rig.reset();
  fs::remove_all(work);
  return ok ? 0 : 1;
}
