// A node of a private network under a flood from real addresses, in the
// test rig: one host holds `addresses` addresses of its own (10.77.x.y,
// routed to it from the node's host) and sends from all of them.
//
// "shares": at each of a rising list of rates, and then as fast as the
// sender goes, it offers the node wrong-word connects for a few seconds,
// then keep-alives to no session at the same rate, and prints the share of
// each that the node's receive thread read (the rest the kernel dropped at
// the full socket). A node that reads connects as fast as other datagrams
// reads the same share of both at every rate.
//
// "attack": the sender sends wrong-word connects as fast as it can; while it
// runs, a newcomer given the node in its peer file starts, and a member
// that was logged in is killed and started again on the same endpoint. It
// prints when each of them is logged in with the node again, and the share
// of the flood the node read meanwhile.
//
// Needs root (network namespaces). Figures depend on the machine's load.
//
// Usage: core_flood [shares|attack|both] [seconds per step (default 2)]
//                   [addresses (default 600)] [sender threads (default 2)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_wire.h"
#include "base/JQUpnp.h"
#include "base/OwnedSocket.h"
#include "platform/clock.h"
#include "platform/library_log.h"
#include "tests/rig/net_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNetworkKey = 0x5EC0DE5EC0DE1234ULL;
constexpr int kSender = 0, kNode = 1, kNewcomer = 2, kMember = 3;
constexpr uint16_t kSenderPort = 40000;
constexpr int kPoolSize = 4096;
constexpr unsigned kSendBatch = 16;
constexpr int32_t kPasvSlots = 512;
constexpr const char* kProgram = "AcceptPeerType=1\nMaxPasvChannel=512\nMaxPortChannel=128\n";

// The node's log lines (a few failures a minute whose check word was right
// by chance): counted, not printed.
std::atomic<uint64_t> g_log_lines{0};
void CountLine(const char*) { g_log_lines.fetch_add(1, std::memory_order_relaxed); }

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

uint32_t SenderAddress(int n) { return (10u << 24) | (77u << 16) | static_cast<uint32_t>(n / 250 << 8) | (n % 250 + 1); }

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

// Datagrams of one kind, made once and sent in turn.
std::vector<std::vector<uint8_t>> MakePool(bool connects) {
  std::mt19937 random(connects ? 11 : 12);
  std::vector<std::vector<uint8_t>> pool;
  for (int i = 0; i < kPoolSize; ++i) {
    const auto word = [&] { return static_cast<uint16_t>(random() % 65535 + 1); };
    const CoreHeader h =
        connects ? MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdConnect, word(), static_cast<int32_t>(i % 128), 0,
                                     word(), word(), word())
                 : MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdKeepAlive, word(),
                                     static_cast<int32_t>(i % 128), static_cast<int32_t>(random() % kPasvSlots), 0, 0,
                                     word());
    std::vector<uint8_t> out(kCoreMaxDatagram);
    out.resize(static_cast<size_t>(BuildSessionDatagram(h, {}, false, 0, out)));
    pool.push_back(std::move(out));
  }
  return pool;
}

// The sending host: one socket per address, threads that send the pool's
// datagrams from them in turn at a rate (0: as fast as they go).
class Flood {
 public:
  Flood(rig::NetRig& rig, int addresses, int threads, const sockaddr_in& to)
      : rig_(rig), addresses_(addresses), threads_(threads), to_(to) {}

  bool Open() {
    bool ok = true;
    rig_.RunIn(kSender, [&] {
      for (int i = 0; i < addresses_ && ok; ++i) {
        OwnedSocket s(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kSenderPort);
        at.sin_addr.s_addr = htonl(SenderAddress(i));
        ok = s.valid() && bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        sockets_.push_back(std::move(s));
      }
    });
    return ok;
  }

  // Sends `pool` at `rate` a second (0: flat out) until Stop; the count sent.
  void Start(const std::vector<std::vector<uint8_t>>* pool, double rate) {
    stop_ = false;
    sent_ = 0;
    for (int t = 0; t < threads_; ++t)
      workers_.push_back(rig_.StartIn(kSender, [this, pool, rate, t] { Run(*pool, rate / threads_, t); }));
  }
  uint64_t Stop() {
    stop_ = true;
    for (rig::NsThread& w : workers_) w.Join();
    workers_.clear();
    return sent_.load();
  }
  uint64_t Sent() const { return sent_.load(); }

 private:
  void Run(const std::vector<std::vector<uint8_t>>& pool, double rate, int thread) {
    std::array<mmsghdr, kSendBatch> messages{};
    std::array<iovec, kSendBatch> parts{};
    size_t next = static_cast<size_t>(thread) * 7;
    size_t socket = static_cast<size_t>(thread);
    const Clock::time_point start = Clock::now();
    uint64_t mine = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (rate > 0 && static_cast<double>(mine) >= rate * Seconds(start)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      for (unsigned i = 0; i < kSendBatch; ++i) {
        const std::vector<uint8_t>& d = pool[next++ % pool.size()];
        parts[i] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to_);
        messages[i].msg_hdr.msg_namelen = sizeof to_;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      socket = (socket + static_cast<size_t>(threads_)) % sockets_.size();
      const int went = sendmmsg(sockets_[socket].get(), messages.data(), kSendBatch, 0);
      if (went > 0) {
        mine += static_cast<uint64_t>(went);
        sent_.fetch_add(static_cast<uint64_t>(went), std::memory_order_relaxed);
      }
    }
  }

  rig::NetRig& rig_;
  int addresses_;
  int threads_;
  sockaddr_in to_;
  std::vector<OwnedSocket> sockets_;
  std::vector<rig::NsThread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
};

uint64_t ReadByNode(KXNcNetCore& node) { return node.ThreadContext(kCoreReadIpv4Thread).datagrams_read.load(); }

// Waits until the node's receive thread has read what its socket still holds.
void WaitDrained(KXNcNetCore& node) {
  uint64_t last = ReadByNode(node);
  for (;;) {
    SleepMs(200);
    const uint64_t now = ReadByNode(node);
    if (now == last) return;
    last = now;
  }
}

// Offers one kind at one rate; the share read and the rate reached.
struct Step {
  double share = 0;
  double rate = 0;
};
Step Offer(Flood& flood, KXNcNetCore& node, const std::vector<std::vector<uint8_t>>& pool, double rate,
           double seconds) {
  WaitDrained(node);
  const uint64_t before = ReadByNode(node);
  const Clock::time_point start = Clock::now();
  flood.Start(&pool, rate);
  SleepMs(static_cast<uint32_t>(seconds * 1000));
  const uint64_t sent = flood.Stop();
  const double took = Seconds(start);
  WaitDrained(node);
  Step s;
  s.share = sent == 0 ? 0 : static_cast<double>(ReadByNode(node) - before) / static_cast<double>(sent);
  s.rate = static_cast<double>(sent) / took;
  return s;
}

bool Start(rig::NetRig& rig, int host, KXNcNetCore& core, const std::filesystem::path& dir,
           const std::string& peer_file = "") {
  const std::string ini = (dir / ("core" + std::to_string(host) + ".ini")).string();
  std::ofstream(ini) << "[Torvane_p2p_program]\n" << kProgram << "[Torvane_p2p_network]\n";
  core.SetPrivateModeAndKey(true, kNetworkKey);
  bool started = false;
  char error[kCoreStartErrorSize] = {};
  rig.RunIn(host, [&] {
    started = core.Start(ini.c_str(), nullptr, nullptr, peer_file.empty() ? nullptr : peer_file.c_str(), nullptr,
                         error);
  });
  if (!started) std::fprintf(stderr, "the core of host %d did not start: %s\n", host, error);
  return started;
}

// Whether `core` holds a logged-in outgoing session to the node.
bool LoggedInToNode(KXNcNetCore& core) {
  const uint32_t node = rig::NetRig::Ipv4(kNode);
  for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
    CorePortChannel& slot = core.PortChannels()[i];
    if (slot.used.load() && slot.state.load() == kSlotLoggedIn && slot.address.Ipv4() == node) return true;
  }
  return false;
}

// Kills a core as a crash would: its sessions end without a close.
void Kill(rig::NetRig& rig, int host, KXNcNetCore& core) {
  const auto drop = [](auto& slot) {
    KX_LockGuard guard(slot.lock);
    if (slot.state.load() == kSlotLoggedIn) slot.state.store(kSlotReleased);
  };
  for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) drop(core.PortChannels()[i]);
  for (int32_t i = 0; i < core.Config().PasvSlotCount(); ++i) drop(core.PasvChannels()[i]);
  rig.RunIn(host, [&] { core.Stop(); });
}

void Shares(Flood& flood, KXNcNetCore& node, double seconds) {
  const std::vector<std::vector<uint8_t>> connects = MakePool(true), keep_alives = MakePool(false);
  std::printf("%12s %12s %10s %12s %10s %8s\n", "offered/s", "connects/s", "read", "keep-al./s", "read", "ratio");
  bool held = true;
  for (const double rate : {10'000.0, 25'000.0, 50'000.0, 100'000.0, 200'000.0, 400'000.0, 0.0}) {
    const Step c = Offer(flood, node, connects, rate, seconds);
    const Step k = Offer(flood, node, keep_alives, rate, seconds);
    const double ratio = k.share > 0 ? c.share / k.share : 0;
    held = held && ratio >= 0.8;
    std::printf("%12s %12.0f %10.3f %12.0f %10.3f %8.2f\n", rate > 0 ? std::to_string(static_cast<int>(rate)).c_str() : "flat out",
                c.rate, c.share, k.rate, k.share, ratio);
    std::fflush(stdout);
  }
  std::printf("connects read at least 0.8 of the keep-alives' share at every rate: %s\n", held ? "yes" : "NO");
}

void Attack(rig::NetRig& rig, Flood& flood, KXNcNetCore& node, const std::filesystem::path& dir, int addresses) {
  const std::string peers = (dir / "peers2.txt").string();
  std::ofstream(peers) << rig::NetRig::Ipv4Text(kNode) << " " << node.BoundPort() << " 0 1\n";
  auto newcomer = std::make_unique<KXNcNetCore>();
  auto member = std::make_unique<KXNcNetCore>();
  if (!Start(rig, kMember, *member, dir, peers)) return;
  const Clock::time_point joining = Clock::now();
  while (!LoggedInToNode(*member) && Seconds(joining) < 60) SleepMs(50);
  if (!LoggedInToNode(*member)) {
    std::printf("the member did not log in before the attack\n");
    return;
  }
  std::printf("member logged in before the attack after %.2f s\n", Seconds(joining));

  const std::vector<std::vector<uint8_t>> connects = MakePool(true);
  const uint64_t read_before = ReadByNode(node);
  const Clock::time_point attack = Clock::now();
  flood.Start(&connects, 0);
  SleepMs(5'000);
  Kill(rig, kMember, *member);
  member = std::make_unique<KXNcNetCore>();
  const Clock::time_point restart = Clock::now();
  const bool member_started = Start(rig, kMember, *member, dir, peers);
  const bool newcomer_started = Start(rig, kNewcomer, *newcomer, dir, peers);
  double member_after = -1, newcomer_after = -1;
  constexpr double kLimitSeconds = 360;
  while ((member_after < 0 || newcomer_after < 0) && Seconds(restart) < kLimitSeconds) {
    if (member_after < 0 && member_started && LoggedInToNode(*member)) member_after = Seconds(restart);
    if (newcomer_after < 0 && newcomer_started && LoggedInToNode(*newcomer)) newcomer_after = Seconds(restart);
    SleepMs(20);
  }
  const uint64_t sent = flood.Stop();
  const double took = Seconds(attack);
  WaitDrained(node);
  std::printf("flood: %llu wrong-word connects from %d addresses in %.1f s (%.0f/s), the node read %.3f of them\n",
              static_cast<unsigned long long>(sent), addresses, took, static_cast<double>(sent) / took,
              static_cast<double>(ReadByNode(node) - read_before) / static_cast<double>(sent));
  const auto said = [&](double after) {
    return after >= 0 ? std::to_string(after).substr(0, std::to_string(after).find('.') + 3) + " s"
                      : "not within " + std::to_string(static_cast<int>(kLimitSeconds)) + " s";
  };
  std::printf("restarted member logged in again after: %s\n", said(member_after).c_str());
  std::printf("newcomer logged in after: %s\n", said(newcomer_after).c_str());
  rig.RunIn(kNewcomer, [&] { newcomer->Stop(); });
  rig.RunIn(kMember, [&] { member->Stop(); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int addresses = argc > 3 ? std::atoi(argv[3]) : 600;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
  if ((mode != "shares" && mode != "attack" && mode != "both") || seconds <= 0 || addresses < 1 || threads < 1) {
    std::fprintf(stderr, "usage: core_flood [shares|attack|both] [seconds per step] [addresses] [sender threads]\n");
    return 2;
  }
  std::string why;
  if (!rig::NetRig::Available(&why)) {
    std::fprintf(stderr, "no network namespaces: %s\n", why.c_str());
    return 1;
  }
  JQUpnp::SetDiscoveryAllowed(false);
  SetLibraryLogSink(&CountLine);
  rig::RigOptions options;
  options.hosts = 4;
  options.site_local = false;
  std::unique_ptr<rig::NetRig> rig = rig::NetRig::Create(options, &why);
  if (!rig) {
    std::fprintf(stderr, "the rig did not come up: %s\n", why.c_str());
    return 1;
  }
  // The sender's addresses, routed to it from the node's host.
  bool routed = rig->Ip(kNode, {"route", "add", "10.77.0.0/16", "via", rig::NetRig::Ipv4Text(kSender)}, &why);
  for (int i = 0; i < addresses && routed; ++i)
    routed = rig->Ip(kSender, {"addr", "add", Dotted(SenderAddress(i)) + "/32", "dev", "eth0"}, &why);
  if (!routed) {
    std::fprintf(stderr, "the sender's addresses were not set up: %s\n", why.c_str());
    return 1;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("core_flood_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  KXNcNetCore node;
  if (!Start(*rig, kNode, node, dir)) return 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(node.BoundPort());
  to.sin_addr.s_addr = htonl(rig::NetRig::Ipv4(kNode));
  Flood flood(*rig, addresses, threads, to);
  if (!flood.Open()) {
    std::fprintf(stderr, "the sender's sockets did not open\n");
    return 1;
  }
  std::printf("node %s:%u, private network; %d sending addresses, %d sender threads, %.1f s a step\n",
              rig::NetRig::Ipv4Text(kNode).c_str(), node.BoundPort(), addresses, threads, seconds);
  if (mode != "attack") Shares(flood, node, seconds);
  if (mode != "shares") Attack(*rig, flood, node, dir, addresses);
  rig->RunIn(kNode, [&] { node.Stop(); });
  std::printf("library log lines: %llu\n", static_cast<unsigned long long>(g_log_lines.load()));
  std::filesystem::remove_all(dir);
  return 0;
}
