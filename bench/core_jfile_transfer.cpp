// Jfile transfers between two real cores, each in a namespace of the test
// rig, over two paths: directly, and through a UDP relay in a third
// namespace that holds every datagram a while each way. The sub-data layer
// is stop-and-wait, so its ceiling is one packet's payload (1400 bytes) per
// round trip. For each path it prints the goodput, the measured round trip
// (of a small datagram, and of a datagram shaped like the layer's exchange:
// 1432 bytes out, 32 back), that ceiling and the share of it reached, and
// CPU seconds per GiB of each core's threads. The file and the received copy
// live on tmpfs. Needs root (network namespaces).
//
// Usage: core_jfile_transfer [MiB (default 64)] [relay delay ms each way
//        (default 1)] [block KiB (default 1024)]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_subchannel.h"
#include "TorvaneCore/tests/core_jfile_support.h"
#include "base/JQUpnp.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/net_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSender = 0;
constexpr int kReceiver = 1;
constexpr int kRelayHost = 2;
constexpr uint16_t kEchoPort = 5002;
constexpr size_t kPacketDatagram = 1432;  // a full block packet
constexpr size_t kAckDatagram = 32;       // its acknowledgement
constexpr double kPayloadPerPacket = 1400;
constexpr int kPings = 1000;

double Since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::set<int> Tasks() {
  std::set<int> tasks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    tasks.insert(std::atoi(entry.path().filename().c_str()));
  return tasks;
}

// User and system CPU seconds of these threads of this process.
double CpuSeconds(const std::set<int>& tasks) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int task : tasks) {
    std::ifstream in("/proc/self/task/" + std::to_string(task) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    total += static_cast<double>(utime + stime) / ticks;
  }
  return total;
}

// Answers every datagram with its first 32 bytes (or all of a shorter one).
class Echo {
 public:
  explicit Echo(rig::NetRig& rig) {
    thread_ = rig.StartIn(kReceiver, [this] {
      OwnedSocket s(CreateSocketV4(false));
      if (!s.valid() || !BindSocketV4(s.get(), kEchoPort)) return;
      uint8_t buffer[2048];
      while (!stop_.load()) {
        pollfd p{s.get(), POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(s.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0)
          sendto(s.get(), buffer, std::min<size_t>(static_cast<size_t>(n), kAckDatagram), 0,
                 reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~Echo() {
    stop_.store(true);
    thread_.Join();
  }

 private:
  std::atomic<bool> stop_{false};
  rig::NsThread thread_;
};

// Mean round trip in ms of `size`-byte datagrams from the sender's host.
double MeasureRtt(rig::NetRig& rig, const Endpoint& to, size_t size) {
  double mean_ms = -1;
  rig.RunIn(kSender, [&] {
    OwnedSocket s(CreateSocketV4(false));
    sockaddr_storage address;
    socklen_t length = 0;
    to.ToSockaddr(&address, &length);
    if (!s.valid() || connect(s.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    std::vector<uint8_t> out(size), back(2048);
    double total = 0;
    int answered = 0;
    for (int i = 0; i < kPings; ++i) {
      out[0] = static_cast<uint8_t>(i);
      const auto start = Clock::now();
      if (send(s.get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) continue;
      pollfd p{s.get(), POLLIN, 0};
      while (poll(&p, 1, 200) == 1) {
        if (recv(s.get(), back.data(), back.size(), 0) > 0 && back[0] == out[0]) {
          total += Since(start) * 1000;
          ++answered;
          break;
        }
      }
    }
    if (answered > 0) mean_ms = total / answered;
  });
  return mean_ms;
}

bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto start = Clock::now();
  while (!done()) {
    if (Since(start) > seconds) return false;
    SleepMs(1);
  }
  return true;
}

struct Path {
  const char* name;
  int32_t port_slot;
  Endpoint to;  // the receiver's core, or the relay before it
  Endpoint echo;
};

bool RunPath(rig::NetRig& rig, KXNcNetCore& sender, KXNcNetCore& receiver, const std::set<int>& sender_tasks,
             const std::set<int>& receiver_tasks, const Path& path, const jfiletest::Transfer& base) {
  CorePortChannel& slot = sender.PortChannels()[path.port_slot];
  if (!FillPortChannel(slot, -1, false, path.to.address, path.to.port, 0, GetTimeOfDay()) ||
      !WaitFor([&] { return sender.TryGetPortChannelLoginState(path.port_slot, nullptr, nullptr) == 0; }, 20)) {
    std::fprintf(stderr, "%s: no session\n", path.name);
    return false;
  }
  const auto ends = jfiletest::HostsLogIn(sender, receiver, path.port_slot,
                                          [](const std::function<bool()>& done) { return WaitFor(done, 20); });
  if (!ends) {
    std::fprintf(stderr, "%s: the hosts could not log in\n", path.name);
    return false;
  }
  // The round trips are taken before and after the transfer, and averaged.
  double rtt_small = MeasureRtt(rig, path.echo, 4);
  double rtt_packet = MeasureRtt(rig, path.echo, kPacketDatagram);

  jfiletest::Transfer t = base;
  t.target = base.target + "." + path.name;
  const double cpu_sender = CpuSeconds(sender_tasks), cpu_receiver = CpuSeconds(receiver_tasks);
  const auto start = Clock::now();
  const auto [sent, received] = jfiletest::OpenTransfer(ends->first, ends->second, t);
  int32_t status = 0;
  WaitFor([&] { return (status = receiver.TryGetJfileSubChannelStatus(received, nullptr)) != 0; }, 3600);
  const double seconds = Since(start);
  rtt_small = (rtt_small + MeasureRtt(rig, path.echo, 4)) / 2;
  rtt_packet = (rtt_packet + MeasureRtt(rig, path.echo, kPacketDatagram)) / 2;
  const double gib = static_cast<double>(t.end - t.start) / (1 << 30);
  const double sender_cpu = (CpuSeconds(sender_tasks) - cpu_sender) / gib;
  const double receiver_cpu = (CpuSeconds(receiver_tasks) - cpu_receiver) / gib;
  const bool exact = status == kJfileEndCode && jfiletest::RangeArrived(t);
  sender.TryFreeJfileSubChannel(sent);
  receiver.TryFreeJfileSubChannel(received);
  std::filesystem::remove(t.target + kJfileTempSuffix);

  const double mib_s = static_cast<double>(t.end - t.start) / (1 << 20) / seconds;
  const double ceiling = kPayloadPerPacket / (rtt_packet / 1000) / (1 << 20);
  const double ceiling_small = kPayloadPerPacket / (rtt_small / 1000) / (1 << 20);
  std::printf("%-7s %s: %7.2f MiB/s in %6.2f s | RTT %.3f ms small, %.3f ms packet-shaped | ceiling %.2f MiB/s "
              "(%.2f from the small RTT) | %3.0f%% of ceiling (%3.0f%%) | CPU/GiB sender %.2f s, receiver %.2f s\n",
              path.name, exact ? "bit-exact" : "FAILED", mib_s, seconds, rtt_small, rtt_packet, ceiling,
              ceiling_small, 100 * mib_s / ceiling, 100 * mib_s / ceiling_small, sender_cpu, receiver_cpu);
  return exact;
}

bool StartCore(rig::NetRig& rig, int host, KXNcNetCore& core, const std::string& ini, std::set<int>& tasks) {
  const std::set<int> before = Tasks();
  bool started = false;
  char error[kCoreStartErrorSize] = {};
  rig.RunIn(host, [&] { started = core.Start(ini.c_str(), nullptr, nullptr, nullptr, nullptr, error); });
  if (!started) std::fprintf(stderr, "core in host %d did not start: %s %s\n", host, error, core.ErrorText());
  for (int task : Tasks())
    if (before.count(task) == 0) tasks.insert(task);
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 64;
  const uint32_t delay_ms = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1;
  const int32_t block = (argc > 3 ? std::atoi(argv[3]) : 1024) * 1024;
  std::string why;
  if (!rig::NetRig::Available(&why)) {
    std::fprintf(stderr, "no network namespaces: %s\n", why.c_str());
    return 1;
  }
  JQUpnp::SetDiscoveryAllowed(false);
  rig::RigOptions options;
  options.hosts = 3;
  std::unique_ptr<rig::NetRig> rig = rig::NetRig::Create(options, &why);
  if (!rig) {
    std::fprintf(stderr, "the rig did not come up: %s\n", why.c_str());
    return 1;
  }
  const std::filesystem::path dir = std::filesystem::path("/dev/shm") / ("core_jfile_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ini = (dir / "core.ini").string();
  std::ofstream(ini) << "[Torvane_p2p_program]\nAcceptPeerType=1\nMaxUploadChannel=2\nMaxDownloadChannel=2\n";

  jfiletest::Transfer t;
  t.source = (dir / "data.bin").string();
  t.target = (dir / "received").string();
  t.end = mib << 20;
  t.block_size = std::clamp(block, kJfileMinBlockSize, kJfileMaxBlockSize);
  jfiletest::WriteRandomFile(t.source, static_cast<size_t>(t.end), 7);

  KXNcNetCore sender, receiver;
  std::set<int> sender_tasks, receiver_tasks;
  bool ok = StartCore(*rig, kSender, sender, ini, sender_tasks) &&
            StartCore(*rig, kReceiver, receiver, ini, receiver_tasks);
  if (ok) {
    Echo echo(*rig);
    rig::LossProfile hold;
    hold.delay_ms = delay_ms;
    rig::LossyUdpRelay to_core, to_echo;
    const rig::UdpEndpoint relay_at = rig::UdpEndpoint::V4(rig::NetRig::Ipv4(kRelayHost), 0);
    const uint32_t receiver_ip = rig::NetRig::Ipv4(kReceiver);
    ok = to_core.Start(rig->HostNs(kRelayHost), relay_at, rig::UdpEndpoint::V4(receiver_ip, receiver.BoundPort()),
                       hold, &why) &&
         to_echo.Start(rig->HostNs(kRelayHost), relay_at, rig::UdpEndpoint::V4(receiver_ip, kEchoPort), hold, &why);
    if (!ok) std::fprintf(stderr, "relay: %s\n", why.c_str());
    std::printf("%lld MiB, blocks of %d KiB, relay holds each datagram %u ms each way; ceiling = 1400 B / RTT\n",
                static_cast<long long>(mib), t.block_size / 1024, delay_ms);
    const Path direct{"direct", 0, Endpoint::V4(receiver_ip, receiver.BoundPort()),
                      Endpoint::V4(receiver_ip, kEchoPort)};
    const Path relayed{"relay", 1, Endpoint::V4(to_core.listen_endpoint().ipv4, to_core.listen_endpoint().port),
                       Endpoint::V4(to_echo.listen_endpoint().ipv4, to_echo.listen_endpoint().port)};
    ok = ok && RunPath(*rig, sender, receiver, sender_tasks, receiver_tasks, direct, t);
    ok = ok && RunPath(*rig, sender, receiver, sender_tasks, receiver_tasks, relayed, t);
    to_core.Stop();
    to_echo.Stop();
  }
  rig->RunIn(kSender, [&] { sender.Stop(); });
  rig->RunIn(kReceiver, [&] { receiver.Stop(); });
  std::filesystem::remove_all(dir);
  return ok ? 0 : 2;
}
