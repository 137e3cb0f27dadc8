// A small host of one transfer core, for the rig tests and the benchmark:
//   ztseed_tool hash FILE
//       writes FILE.zt and prints "LINK <link>"
//   ztseed_tool seed FOLDER LINK [--port P] [--ipv6] [--corrupt] [--bad-hash-list] [--compress]
//                    [--key-file KEYFILE]
//       seeds FOLDER/<name>; prints "READY <port>", and at SIGTERM or
//       SIGINT "SENT <bytes> CPU <seconds>" (the bytes sent so far and the
//       process's CPU time; at SIGUSR1 the same line, and it goes on
//       seeding). --corrupt flips a byte of every
//       block of the seeded file and sends them unchecked; --bad-hash-list flips a bit of the first
//       block hash in the list it hands out (the link's total hash then
//       refuses the list)
//   ztseed_tool get FOLDER LINK SEED... [--port P] [--ipv6] [--stream] [--compress]
//                   [--key-file KEYFILE] [--give-up S]
//       downloads into FOLDER from the seeds (a.b.c.d:port or [v6]:port);
//       prints "READY <port>", then "DONE renamed <0|1> bad <n> seconds <s>
//       bytes <b> CPU <seconds> first <s> <blocks> stop <seconds>" and exits 0
//       when the file took its final name; "first" is when the first block of
//       this run was seen finished (-1 when none was) and how many were
//       finished then; "CPU" is the process's CPU time in all, "stop" the
//       part of it spent in the core's stop (which checks the whole finished
//       file before it takes its final name).
//       Also prints "START finished <n> of <count>" (blocks already there
//       from an earlier run) and "PROGRESS <n>" as blocks arrive;
//       --save-interval S records the progress file when more than S
//       seconds have passed (-1: after every block); --give-up S stops a
//       download that has not finished after S seconds (it then prints its
//       DONE line and exits 1).
// --no-offload turns the core's UDP segmentation and receive offloads off.
// --key-file takes a private network's transfer key from KEYFILE (64
// hexadecimal digits, the key's bytes in order); the key is never printed,
// and a file that holds no key ends the tool with "FAILED key".
// Every status line is flushed at once; the tests read them from the log.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "../zt_host.h"
#include "platform/clock.h"

namespace {

using namespace ztp2p;

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_report = 0;
constexpr uint32_t kPollMs = 20;

void OnSignal(int) { g_stop = 1; }
void OnReport(int) { g_report = 1; }

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double MonotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int Usage() {
  std::fprintf(stderr, "usage: ztseed_tool hash FILE | seed FOLDER LINK [opts] | get FOLDER LINK SEED... [opts]\n");
  return 2;
}

struct Args {
  std::string folder, link;
  std::vector<Endpoint> seeds;
  zt_host::CoreOptions options;
  bool corrupt = false;
  bool badHashList = false;
  bool stream = false;
  bool keyFileBad = false;
  double giveUpSeconds = 0;  // 0: wait until done or stopped
};

bool ParseArgs(int argc, char** argv, bool download, Args* a) {
  if (argc < 4) return false;
  a->folder = argv[2];
  if (a->folder.empty() || a->folder.back() != '/') a->folder += '/';
  a->link = argv[3];
  for (int i = 4; i < argc; ++i) {
    const std::string s = argv[i];
    if (s == "--port" && i + 1 < argc) {
      a->options.basePort = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (s == "--ipv6") {
      a->options.family = 6;
    } else if (s == "--corrupt") {
      a->corrupt = true;
    } else if (s == "--bad-hash-list") {
      a->badHashList = true;
    } else if (s == "--compress") {
      a->options.compression = 1;
    } else if (s == "--save-interval" && i + 1 < argc) {
      a->options.saveInterval = std::atoll(argv[++i]);
    } else if (s == "--key-file" && i + 1 < argc) {
      a->keyFileBad = !zt_host::ReadTransferKeyFile(argv[++i], a->options.transferKey);
    } else if (s == "--give-up" && download && i + 1 < argc) {
      a->giveUpSeconds = std::atof(argv[++i]);
    } else if (s == "--no-offload") {
      a->options.udpOffload = false;
    } else if (s == "--stream") {
      a->stream = true;
    } else if (download) {
      Endpoint p;
      if (!zt_host::ParseEndpoint(s, &p)) return false;
      a->seeds.push_back(p);
    } else {
      return false;
    }
  }
  return !download || !a->seeds.empty();
}

int Hash(const char* path) {
  const std::string link = zt_host::MakeSeedFiles(path);
  if (link.empty()) return 1;
  std::printf("LINK %s\n", link.c_str());
  return 0;
}

// The key's bytes are not shown: the line only says the file held none.
bool KeyFileRefused(const Args& a) {
  if (a.keyFileBad) std::printf("FAILED key\n");
  return a.keyFileBad;
}

int Seed(const Args& a) {
  if (KeyFileRefused(a)) return 1;
  KX_ZtCore2 core;
  // The report signal goes to this thread only: the core's threads, started
  // with it blocked, never see a wait cut short by it.
  sigset_t report_signal;
  sigemptyset(&report_signal);
  sigaddset(&report_signal, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &report_signal, nullptr);
  const bool started = zt_host::StartCore(core, a.link, a.folder, true, a.options);
  pthread_sigmask(SIG_UNBLOCK, &report_signal, nullptr);
  if (!started) {
    std::printf("FAILED start\n");
    return 1;
  }
  // A seed of this library would refuse to send the changed blocks.
  if (a.corrupt) core.files.SetServedBlockCheck(false);
  if (a.corrupt && !zt_host::CorruptEveryBlock(core.taskPath, core.fileSize)) {
    std::printf("FAILED corrupt\n");
    core.StopCore();
    return 1;
  }
  // No peer knows this seed before READY, so the list is not being served.
  if (a.badHashList) core.files.HashList()[0] ^= 1;
  std::printf("READY %u\n", core.boundPort);
  std::fflush(stdout);
  auto report = [&](int64_t sent) {
    std::printf("SENT %lld CPU %.3f\n", static_cast<long long>(sent), ProcessCpuSeconds());
    std::fflush(stdout);
  };
  while (!g_stop) {
    SleepMs(kPollMs);
    if (g_report) {
      g_report = 0;
      report(core.net.sentBytes.load());
    }
  }
  const int64_t sent = core.net.sentBytes.load();
  core.StopCore();
  report(sent);
  return 0;
}

bool GaveUp(const Args& a, double start) {
  return a.giveUpSeconds > 0 && MonotonicSeconds() - start > a.giveUpSeconds;
}

int Get(const Args& a) {
  if (KeyFileRefused(a)) return 1;
  KX_ZtCore2 core;
  if (!zt_host::StartCore(core, a.link, a.folder, false, a.options)) {
    std::printf("FAILED start\n");
    return 1;
  }
  KX_BlockTaskMgr& mgr = core.files.BlockMgr();
  std::printf("START finished %u of %u\n", mgr.FinishedCount(), mgr.BlockCount());
  if (a.stream) {
    core.files.BlockMgr().SetOrderMode(1);
    core.files.BlockMgr().SetPosition(0);
  }
  std::printf("READY %u\n", core.boundPort);
  std::fflush(stdout);
  const double start = MonotonicSeconds();
  zt_host::AddSeeds(core, a.seeds);
  uint32_t shown = mgr.FinishedCount();
  double first = -1;
  uint32_t first_blocks = 0;
  while (!g_stop && !mgr.IsAllFinished() && !GaveUp(a, start)) {
    SleepMs(kPollMs);
    if (mgr.FinishedCount() != shown) {
      shown = mgr.FinishedCount();
      if (first < 0) {
        first = MonotonicSeconds() - start;
        first_blocks = shown;
      }
      std::printf("PROGRESS %u\n", shown);
    }
  }
  const double seconds = MonotonicSeconds() - start;
  const int64_t received = core.net.receivedBytes.load();
  const uint32_t bad = core.badBlocks.load();
  const double before_stop = ProcessCpuSeconds();
  core.StopCore();
  const double cpu = ProcessCpuSeconds();
  std::printf("DONE renamed %d bad %u seconds %.3f bytes %lld CPU %.3f first %.3f %u stop %.3f\n",
              core.finishedAndRenamed, bad, seconds, static_cast<long long>(received), cpu, first, first_blocks,
              cpu - before_stop);
  std::fflush(stdout);
  return core.finishedAndRenamed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGUSR1, OnReport);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "hash" && argc == 3) return Hash(argv[2]);
  Args a;
  if (mode == "seed" && ParseArgs(argc, argv, false, &a)) return Seed(a);
  if (mode == "get" && ParseArgs(argc, argv, true, &a)) return Get(a);
  return Usage();
}
