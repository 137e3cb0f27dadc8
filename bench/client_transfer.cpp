// One file (data on tmpfs) moved to one downloading client from 1, 2 and 4
// seeding clients, each a torvane_headless process in a namespace of its
// own on one bridge of the test rig, and the same transfers made directly
// with the transfer library's host tool (ztseed_tool) between the same
// namespaces.
//
// The "client" rows are downloads from seeds that share the file: a seed
// that serves no transfer of it does not answer "ASKS" and is asked with
// "STZT" only about Task_TotalWaitZtStartTimeOut (40 s at least) after
// "QFND" (README), so the first client row waits that long, and in those of 2
// and 4 seeds only seed 1 serves (its upload for the row before still
// runs): a download that takes less than that never uses the other seeds.
// The "auto" rows then repeat the downloads after every seed has made the
// file its auto-share file, so that each seed answers "ASKS" at once and
// all of them serve: they show how the client's data path scales with
// seeds. For each it prints the goodput from the command that queued
// the download to the finished file, the wait before data (the first MiB in
// the downloader's namespace) and the rate while data flows (from that MiB
// until the namespace received as many bytes as the file has: the same
// measure for both), and the CPU seconds per GiB of the downloading end and
// of the seeding ends together; medians of the rounds. Below each line of
// more than one seed, the MiB that each seed's namespace sent during the
// download (the last round's), which shows whether every seed served.
// Every download is compared with the source. Needs root (network
// namespaces).
//
// Usage: client_transfer [MiB (default 1024)] [time-out seconds per
//        download (default 300)] [rounds (default 3)]
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  double seconds = 0;       // from the start of the download to the finished file
  double wait_seconds = 0;  // from the start to the first MiB received
  double flow_seconds = 0;  // from the first MiB received to as many bytes as the file has
  double downloader_cpu = 0;
  double seeds_cpu = 0;
  std::vector<double> seed_mib;  // sent by each seed's namespace
  bool same = true;
};

// Bytes received by the interfaces of the namespace of the calling thread.
int64_t ReceivedBytes() { return rig::InterfaceBytes("/proc/thread-self/net/dev", 0); }

// Bytes sent by the interfaces of the namespace of process `pid`.
int64_t SentBytes(pid_t pid) { return rig::InterfaceBytes("/proc/" + std::to_string(pid) + "/net/dev", 8); }

std::vector<int64_t> SentBytes(const std::vector<pid_t>& pids) {
  std::vector<int64_t> sent;
  for (pid_t p : pids) sent.push_back(SentBytes(p));
  return sent;
}

std::vector<double> SentMiBSince(const std::vector<pid_t>& pids, const std::vector<int64_t>& before) {
  std::vector<double> mib;
  const std::vector<int64_t> now = SentBytes(pids);
  for (size_t i = 0; i < now.size(); ++i) mib.push_back(static_cast<double>(now[i] - before[i]) / kMiB);
  return mib;
}

// Watches what the downloader's namespace receives, from a thread inside it,
// the same way for the tool and the client: when the first MiB is in and
// when as many bytes as the file has are (headers count too, so this is a
// little before the last payload byte).
class ReceiveWatch {
 public:
  ReceiveWatch(rig::NetRig& rig, int host, int64_t bytes) : bytes_(bytes) {
    thread_ = rig.StartIn(host, [this] { Watch(); });
  }
  ~ReceiveWatch() {
    stop_ = true;
    thread_.Join();
  }
  // Seconds since `begin` to the first MiB, and from there to the file's
  // size; 0 when not reached.
  double WaitSince(Clock::time_point begin) const {
    return first_ == Clock::time_point{} ? 0 : std::chrono::duration<double>(first_ - begin).count();
  }
  double FlowSeconds() const {
    return all_ == Clock::time_point{} || first_ == Clock::time_point{}
               ? 0
               : std::chrono::duration<double>(all_ - first_).count();
  }

 private:
  void Watch() {
    const int64_t base = ReceivedBytes();
    while (!stop_ && all_ == Clock::time_point{}) {
      const int64_t got = ReceivedBytes() - base;
      const Clock::time_point now = Clock::now();
      if (first_ == Clock::time_point{} && got >= kMiB) first_ = now;
      if (got >= bytes_) all_ = now;
      std::this_thread::sleep_for(2ms);
    }
  }
  const int64_t bytes_;
  std::atomic<bool> stop_{false};
  Clock::time_point first_{}, all_{};
  rig::NsThread thread_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of each figure over the rounds.
Figures MedianOf(const std::vector<Figures>& rounds) {
  Figures m;
  auto of = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(f.*field);
    return Median(v);
  };
  m.seconds = of(&Figures::seconds);
  m.wait_seconds = of(&Figures::wait_seconds);
  m.flow_seconds = of(&Figures::flow_seconds);
  m.downloader_cpu = of(&Figures::downloader_cpu);
  m.seeds_cpu = of(&Figures::seeds_cpu);
  for (const Figures& f : rounds) m.same = m.same && f.same;
  if (!rounds.empty()) m.seed_mib = rounds.back().seed_mib;
  return m;
}

void Print(const char* who, int seeds, int64_t bytes, const Figures& f, const Figures* tool) {
  const double mib = static_cast<double>(bytes) / kMiB;
  const double gib = static_cast<double>(bytes) / kGiB;
  const double flow = f.flow_seconds > 0 ? (mib - 1) / f.flow_seconds : 0;
  std::printf("%-6s %d seed%s whole %7.1f MiB/s (%6.2f s), before data %5.2f s, data flow %7.1f MiB/s", who, seeds,
              seeds == 1 ? " " : "s", mib / f.seconds, f.seconds, f.wait_seconds, flow);
  if (tool != nullptr && tool->flow_seconds > 0 && f.flow_seconds > 0)
    std::printf(" (%3.0f%% of the tool's)", 100.0 * tool->flow_seconds / f.flow_seconds);
  std::printf("; CPU s/GiB downloader %.2f, seeds %.2f%s\n", f.downloader_cpu / gib, f.seeds_cpu / gib,
              f.same ? "" : "  DOWNLOAD DIFFERS");
  if (f.seed_mib.size() > 1) {
    std::printf("%-6s   MiB sent by each seed:", "");
    for (double m : f.seed_mib) std::printf(" %.1f", m);
    std::printf("\n");
  }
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
      fs::remove_all(folder);  // an earlier round's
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
      const std::vector<int64_t> sent_before = SentBytes(used);
      std::string printed;
      Figures f;
      int status = 0;
      {
        ReceiveWatch watch(rig_, 0, bytes_);
        const Clock::time_point begin = Clock::now();
        status = rig_.RunProgramIn(0, argv, &printed);
        f.seconds = Seconds(begin);
        f.wait_seconds = watch.WaitSince(begin);
        f.flow_seconds = watch.FlowSeconds();
      }
      f.seeds_cpu = CpuSeconds(used) - seeds_before;
      f.seed_mib = SentMiBSince(used, sent_before);
      const size_t done = printed.find("DONE ");
      if (status != 0 || done == std::string::npos) return Fail("the tool's download failed: " + printed);
      const std::string line = printed.substr(done, printed.find('\n', done) - done);
      f.downloader_cpu = Field(line, "CPU");
      f.same = SameContent(source_, (folder / "bench file.bin").string());
      fs::remove_all(folder);
      out->push_back(f);
    }
    return true;
  }

  // Seeding clients in hosts 1..4 share the file; for each count a fresh
  // downloading client in host 0 knows only that many of them. The seeds
  // stay for RunAutoShared.
  bool RunClients(std::vector<Figures>* out) {
    StopSeeds();
    for (int host = 1; host <= kMostSeeds; ++host) {
      const std::string name = "seed" + std::to_string(host);
      const fs::path folder = work_ / name;
      fs::remove_all(folder);  // an earlier round's
      fs::create_directories(folder / "user");
      fs::create_directories(folder / "files");
      const std::string shared = (folder / "files" / "bench file.bin").string();
      fs::create_hard_link(source_, shared);
      seeds_.push_back(std::make_unique<headless::ToolSession>());
      if (!StartClient(*seeds_.back(), host, name, {}, folder)) return false;
      const std::string shared_link = Last(seeds_.back()->Command("share " + shared, 600s));
      if (shared_link != "ok " + link_) return Fail(name + " shared the file with another link: " + shared_link);
      seed_pids_.push_back(seeds_.back()->pid());
      shared_paths_.push_back(shared);
    }
    return Downloads("get", out);
  }

  // The same downloads once every seeding client serves the file as its
  // auto-share file (after RunClients, from the same seeds).
  bool RunAutoShared(std::vector<Figures>* out) {
    for (size_t i = 0; i < seeds_.size(); ++i) {
      const std::string chosen = Last(seeds_[i]->Command("autoshare " + shared_paths_[i] + " 0", 600s));
      if (chosen != "ok " + link_) return Fail("seed" + std::to_string(i + 1) + " did not auto-share: " + chosen);
    }
    const bool ok = Downloads("auto", out);
    StopSeeds();
    return ok;
  }

  // Ends the seeding clients (before the rig goes).
  void StopSeeds() {
    seeds_.clear();
    seed_pids_.clear();
    shared_paths_.clear();
  }

 private:
  // For each count a fresh downloading client in host 0 that knows only
  // that many of the seeds.
  bool Downloads(const std::string& prefix, std::vector<Figures>* out) {
    const std::vector<pid_t>& pids = seed_pids_;
    for (int n : kSeedCounts) {
      const std::string name = prefix + std::to_string(n);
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
      const std::vector<int64_t> sent_before = SentBytes(used);
      ReceiveWatch watch(rig_, 0, bytes_);
      const Clock::time_point begin = Clock::now();
      const std::string queued = Last(downloader.Command("download " + link_, 10s));
      if (queued != "ok queued") return Fail("the download was not queued: " + queued);
      bool done = false;
      while (!done && Seconds(begin) < timeout_) {
        for (const std::string& line : downloader.Command("tasks", 10s)) {
          if (line.rfind("task 0|", 0) != 0) continue;
          // "task <i>|<state>|<paused>|<percent>|..."
          std::vector<std::string> f2;
          std::stringstream in(line.substr(5));
          for (std::string part; std::getline(in, part, '|');) f2.push_back(part);
          if (f2.size() < 4) continue;
          done = f2[1] == "2";
        }
        if (!done) std::this_thread::sleep_for(kProgressPoll);
      }
      f.seconds = Seconds(begin);
      f.wait_seconds = watch.WaitSince(begin);
      f.flow_seconds = watch.FlowSeconds();
      f.downloader_cpu = CpuSeconds(downloader.pid()) - own_before;
      f.seeds_cpu = CpuSeconds(used) - seeds_before;
      f.seed_mib = SentMiBSince(used, sent_before);
      if (!done) return Fail("the client's download did not finish in time");
      f.same = SameContent(source_, (folder / "user" / "TorvaneP2p" / "download" / "bench file.bin").string());
      downloader.Quit();
      fs::remove_all(folder);
      out->push_back(f);
    }
    return true;
  }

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
  std::vector<std::unique_ptr<headless::ToolSession>> seeds_;
  std::vector<pid_t> seed_pids_;
  std::vector<std::string> shared_paths_;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int timeout = argc > 2 ? std::atoi(argv[2]) : 300;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (mib < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: client_transfer [MiB] [time-out seconds] [rounds]\n");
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
  bool ok = bench.Prepare();
  if (ok)
    std::printf("%lld MiB on tmpfs, one downloader in its own namespace; medians of %d rounds\n",
                static_cast<long long>(mib), rounds);
  std::vector<std::vector<Figures>> tool(std::size(kSeedCounts)), clients(std::size(kSeedCounts)),
      auto_shared(std::size(kSeedCounts));
  for (int round = 0; round < rounds && ok; ++round) {
    std::vector<Figures> t, c, a;
    ok = bench.RunTool(&t) && bench.RunClients(&c) && bench.RunAutoShared(&a);
    for (size_t i = 0; ok && i < std::size(kSeedCounts); ++i) {
      tool[i].push_back(t[i]);
      clients[i].push_back(c[i]);
      auto_shared[i].push_back(a[i]);
    }
  }
  for (size_t i = 0; ok && i < tool.size(); ++i) Print("tool", kSeedCounts[i], bytes, MedianOf(tool[i]), nullptr);
  for (size_t i = 0; ok && i < clients.size(); ++i) {
    const Figures reference = MedianOf(tool[i]);
    Print("client", kSeedCounts[i], bytes, MedianOf(clients[i]), &reference);
  }
  for (size_t i = 0; ok && i < auto_shared.size(); ++i) {
    const Figures reference = MedianOf(tool[i]);
    Print("auto", kSeedCounts[i], bytes, MedianOf(auto_shared[i]), &reference);
  }
  bench.StopSeeds();
  rig.reset();
  fs::remove_all(work);
  return ok ? 0 : 1;
}
