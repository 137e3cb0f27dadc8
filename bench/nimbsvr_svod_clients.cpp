// Many command-port clients at once against one serving node: each client
// thread, in a loop, makes the transfer library's download call (connect,
// greeting, ULOG, SVOD, QUIT) for a served file; answers per second and the
// latency of a whole call.
//
//   nimbsvr_svod_clients [clients=1000] [seconds=30] [file-MiB=8]
//
// The node runs in this process, in a network namespace of the test rig
// (root), so that its port and the clients' many short connections stay
// there; the namespace gets the full ephemeral port range.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/NimbServer.h"
#include "served_list/nimb_list_file.h"
#include "Ztp2p/nimb_command_client.h"
#include "Ztp2p/zt_hash.h"
#include "transfer_formats/zt_link.h"
#include "Ztp2p/zt_task_files.h"
#include "tests/rig/net_rig.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 2830;
constexpr const char* kName = "served.bin";

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// The served file, its ".zt" and its Zt link.
std::string MakeServedFile(const std::string& path, int64_t size) {
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
      for (size_t i = 0; i < chunk.size(); i += 8) chunk[i] = static_cast<char>((done >> 20) + i);
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(size - done, chunk.size())));
    }
  }
  using namespace ztp2p;
  ZtHash3 quick{}, total{};
  int64_t read_size = 0;
  std::vector<uint64_t> list;
  uint32_t block_size = 0, blocks = 0;
  int64_t hashed = 0;
  uint64_t fold = 0;
  if (!ZtQuickHashOfFile(path.c_str(), &quick, &read_size) ||
      !ZtMakeBlockHashList(path.c_str(), &list, &block_size, &hashed, 2, &blocks, nullptr, nullptr))
    return {};
  ZtTotalHashOfList(list, &total, &fold);
  if (!WriteZtHashFile((path + ".zt").c_str(), size, quick, total, list)) return {};
  char link[kZtLinkBufferBytes];
  return MakeZtlText(kName, size, 0, quick, total, 0, false, link, sizeof link, true, true) > 0 ? link : "";
}

void WidenPortRange() {
  WriteText("/proc/sys/net/ipv4/ip_local_port_range", "1024 65000\n");
  WriteText("/proc/sys/net/ipv4/tcp_tw_reuse", "1\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int64_t size = (argc > 3 ? std::atoll(argv[3]) : 8) << 20;
  std::string why;
  rig::RigOptions options;
  options.hosts = 1;
  std::unique_ptr<rig::NetRig> rig = rig::NetRig::Create(options, &why);
  if (!rig) {
    std::fprintf(stderr, "no test rig: %s\n", why.c_str());
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("nimb_svod_bench_" + std::to_string(getpid()));
  fs::create_directories(home / "Config");
  fs::create_directories(home / "IP");
  const std::string served = (home / kName).string();
  const std::string link = MakeServedFile(served, size);
  if (link.empty()) {
    std::fprintf(stderr, "could not make the served file\n");
    return 1;
  }
  NimbListLine line;
  line.size = size;
  line.path = served;
  line.link = link;
  WriteText(home / "nimb8.txt", "\n" + line.Encode());
  WriteText(home / "Config/server.ini", "[Nimb_Service]\nZt_CmdServicePort=" + std::to_string(kPort) +
                                            "\nMaximum_session=" + std::to_string(clients * 4) +
                                            "\nExtension_session=256\nZt_MaxConnectPerIP=0\n");
  WriteText(home / "Config/torvane.ini", "[Torvane_p2p_program]\nTorvaneDefaultPortNum=47108\nAcceptPeerType=1\n");

  ztp2p::ZtLinkPara para;
  ztp2p::SplitZtlText(link.c_str(), &para);
  NimbServer node;
  bool started = false;
  char error[kServiceErrorBytes] = {};
  rig->RunIn(0, [&] {
    WidenPortRange();
    started = node.NimbServiceStart(home.string(), error, sizeof error);
  });
  if (!started) {
    std::fprintf(stderr, "the node did not start: %s\n", error);
    return 1;
  }

  std::mutex results_lock;  // guards latencies and statuses; taken by each client thread once at its end
  std::vector<double> latencies;
  std::map<int32_t, long> statuses;
  std::atomic<long> with_port{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto start = Clock::now();
  rig->RunIn(0, [&] {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        std::map<int32_t, long> counts;
        uint8_t peer[16];
        while (Clock::now() < deadline) {
          uint16_t port = 0;
          const auto t0 = Clock::now();
          const int32_t status = ztp2p::StartNimbDownload2("127.0.0.1", kPort, false, size, kName, &para.quick_hash,
                                                           &para.total_hash, nullptr, peer, &port, 3);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          ++counts[status];
          if (port != 0) ++with_port;
        }
        std::lock_guard<std::mutex> hold(results_lock);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
        for (const auto& [status, count] : counts) statuses[status] += count;
      });
    }
    for (std::thread& t : threads) t.join();
  });
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  rig->RunIn(0, [&] { node.NimbServiceStop(); });
  fs::remove_all(home);

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  std::printf("%d clients, %.1f s: %zu calls, %.0f answers/s, %ld with a transfer port\n", clients, elapsed,
              latencies.size(), latencies.size() / elapsed, with_port.load());
  std::printf("latency of a whole call: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", at(0.5), at(0.99), at(1.0));
  for (const auto& [status, count] : statuses) std::printf("  status %d: %ld\n", status, count);
  return 0;
}
