// Node discovery at scale: N cores, one namespace each on one bridge of the
// test rig, each given only a broadcast-list range over the bridge's /24.
// Reports the time until every node holds every other node in its peer
// table, the time until every node holds a logged-in session with every
// other node, and the UDP datagrams each node sent until then (from the
// kernel counters of its namespace). Needs root (network namespaces).
//
// Every node probes 254 addresses, and the kernel's neighbour table is one
// for all namespaces: the benchmark raises its size limits (gc_thresh1..3)
// for the run when they are too small for nodes x 254 entries, and puts them
// back at the end. Without that, hellos beyond the limit are dropped.
//
// Usage: core_discovery [nodes (default 50)] [time-out seconds (default 180)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "base/byte_order.h"
#include "base/JQUpnp.h"
#include "platform/clock.h"
#include "tests/rig/net_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPollMs = 100;

// UDP OutDatagrams of the calling thread's network namespace.
long long UdpOutDatagrams() {
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "OutDatagrams") return std::atoll(number.c_str());
  }
  return -1;
}

int PeersKnown(KXNcNetCore& core) {
  KX_LockGuard guard(core.RunState().peer_lock);
  int known = 0;
  for (int32_t i = 0; i < core.Config().MaxPeerNum; ++i) known += core.Peers()[i].used ? 1 : 0;
  return known;
}

// Distinct remote addresses of logged-in sessions, either direction.
int SessionPeers(KXNcNetCore& core) {
  std::set<uint32_t> remotes;
  for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
    CorePortChannel& slot = core.PortChannels()[i];
    if (!slot.used.load() || slot.state.load() != 2) continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used && slot.state == 2) remotes.insert(slot.address.Ipv4());
  }
  for (int32_t i = 0; i < core.Config().PasvSlotCount(); ++i) {
    CorePasvChannel& slot = core.PasvChannels()[i];
    if (!slot.used.load() || slot.state.load() != 2) continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used && slot.state == 2) remotes.insert(slot.address.Ipv4());
  }
  return static_cast<int>(remotes.size());
}

constexpr const char* kNeighbourLimits[] = {"/proc/sys/net/ipv4/neigh/default/gc_thresh1",
                                            "/proc/sys/net/ipv4/neigh/default/gc_thresh2",
                                            "/proc/sys/net/ipv4/neigh/default/gc_thresh3"};

long ReadNumber(const char* path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

void WriteNumber(const char* path, long value) { std::ofstream(path) << value << "\n"; }

// Raises the neighbour table's limits to hold `entries`; restores them when it goes.
class NeighbourLimits {
 public:
  explicit NeighbourLimits(long entries) {
    for (int i = 0; i < 3; ++i) saved_[i] = ReadNumber(kNeighbourLimits[i]);
    if (saved_[2] >= entries) return;
    raised_ = true;
    WriteNumber(kNeighbourLimits[2], entries);
    WriteNumber(kNeighbourLimits[1], entries);
    WriteNumber(kNeighbourLimits[0], entries / 2);
  }
  ~NeighbourLimits() {
    if (!raised_) return;
    for (int i = 0; i < 3; ++i) WriteNumber(kNeighbourLimits[i], saved_[i]);
  }
  bool raised() const { return raised_; }

 private:
  long saved_[3] = {};
  bool raised_ = false;
};

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 50;
  const int timeout_s = argc > 2 ? std::atoi(argv[2]) : 180;
  std::string why;
  if (!rig::NetRig::Available(&why)) {
    std::fprintf(stderr, "no network namespaces: %s\n", why.c_str());
    return 1;
  }
  JQUpnp::SetDiscoveryAllowed(false);
  constexpr long kProbedPerNode = 254;
  NeighbourLimits limits(static_cast<long>(nodes) * kProbedPerNode * 2);
  rig::RigOptions options;
  options.hosts = nodes;
  std::unique_ptr<rig::NetRig> rig = rig::NetRig::Create(options, &why);
  if (!rig) {
    std::fprintf(stderr, "the rig did not come up: %s\n", why.c_str());
    return 1;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("core_discovery_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ini = (dir / "core.ini").string();
  const std::string list = (dir / "broadcast.txt").string();
  std::ofstream(ini) << "[Torvane_p2p_program]\nAcceptPeerType=1\n";
  std::ofstream(list) << "4:0A000001:0:0\n";

  std::vector<std::unique_ptr<KXNcNetCore>> cores;
  std::vector<long long> before(static_cast<size_t>(nodes), 0);
  for (int i = 0; i < nodes; ++i) {
    cores.push_back(std::make_unique<KXNcNetCore>());
    rig->RunIn(i, [&] { before[static_cast<size_t>(i)] = UdpOutDatagrams(); });
  }
  const Clock::time_point start = Clock::now();
  {
    std::vector<rig::NsThread> starters;
    std::vector<char> started(static_cast<size_t>(nodes), 0);
    for (int i = 0; i < nodes; ++i)
      starters.push_back(rig->StartIn(i, [&, i] {
        char error[kCoreStartErrorSize] = {};
        started[static_cast<size_t>(i)] =
            cores[static_cast<size_t>(i)]->Start(ini.c_str(), nullptr, list.c_str(), nullptr, nullptr, error) ? 1 : 0;
      }));
    for (rig::NsThread& t : starters) t.Join();
    for (int i = 0; i < nodes; ++i)
      if (!started[static_cast<size_t>(i)]) std::fprintf(stderr, "core %d did not start\n", i);
  }
  const double started_after = Seconds(start);

  double discovered_after = -1, meshed_after = -1;
  int min_known = 0, min_sessions = 0;
  while (Seconds(start) < timeout_s) {
    min_known = nodes;
    min_sessions = nodes;
    for (auto& core : cores) {
      min_known = std::min(min_known, PeersKnown(*core));
      min_sessions = std::min(min_sessions, SessionPeers(*core));
    }
    if (discovered_after < 0 && min_known >= nodes - 1) discovered_after = Seconds(start);
    if (min_sessions >= nodes - 1) {
      meshed_after = Seconds(start);
      break;
    }
    SleepMs(kPollMs);
  }
  long long total = 0, most = 0;
  for (int i = 0; i < nodes; ++i) {
    long long after = 0;
    rig->RunIn(i, [&] { after = UdpOutDatagrams(); });
    const long long sent = after - before[static_cast<size_t>(i)];
    if (getenv("BENCH_VERBOSE"))
      std::printf("node %d: sent %lld, knows %d, sessions with %d\n", i, sent, PeersKnown(*cores[static_cast<size_t>(i)]),
                  SessionPeers(*cores[static_cast<size_t>(i)]));
    total += sent;
    most = std::max(most, sent);
  }
  std::printf("nodes: %d%s\n", nodes, limits.raised() ? " (neighbour table limits raised for the run)" : "");
  std::printf("all cores started after: %.2f s\n", started_after);
  if (discovered_after >= 0)
    std::printf("every node knows every other after: %.2f s\n", discovered_after);
  else
    std::printf("discovery incomplete after %d s: the least informed node knows %d of %d\n", timeout_s, min_known,
                nodes - 1);
  if (meshed_after >= 0)
    std::printf("full session mesh after: %.2f s\n", meshed_after);
  else
    std::printf("no full session mesh after %d s: the least connected node has sessions with %d of %d\n", timeout_s,
                min_sessions, nodes - 1);
  std::printf("UDP datagrams sent per node until then: mean %.0f, most %lld\n",
              static_cast<double>(total) / nodes, most);

  for (int i = 0; i < nodes; ++i) rig->RunIn(i, [&] { cores[static_cast<size_t>(i)]->Stop(); });
  std::filesystem::remove_all(dir);
  return meshed_after >= 0 ? 0 : 2;
}
