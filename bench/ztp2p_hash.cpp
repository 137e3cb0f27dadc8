// Block hashing speed against the speed of reading the same page-cached file
// with cat. Usage: ztp2p_hash [FILE]. Without FILE a 1 GiB file of
// pseudo-random bytes is made in /tmp and removed at the end. Each worker
// count is timed twice: the first call of a fresh process (what sharing a
// file costs a client just started) and the best of three calls in one
// process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Ztp2p/zt_hash.h"

extern char** environ;

namespace {

constexpr uint64_t kDefaultBytes = 1ull << 30;
constexpr size_t kChunk = 8 << 20;
constexpr int kRounds = 3;
constexpr double kMega = 1e6;

using Clock = std::chrono::steady_clock;

bool MakeFile(const std::string& path, uint64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint64_t> chunk(kChunk / sizeof(uint64_t));
  uint64_t state = 0x243F6A8885A308D3ull;
  for (uint64_t done = 0; done < bytes; done += kChunk) {
    for (uint64_t& w : chunk) w = state = state * 6364136223846793005ull + 1442695040888963407ull;
    if (std::fwrite(chunk.data(), 1, kChunk, f) != kChunk) {
      std::fclose(f);
      return false;
    }
  }
  return std::fclose(f) == 0;
}

// Runs `cat path` with its output on /dev/null; seconds taken, < 0 on failure.
double TimeCat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string cat = "cat";
  std::string arg = path;
  char* argv[] = {cat.data(), arg.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double TimeHash(const std::string& path, int workers, std::vector<uint64_t>& list) {
  uint32_t block_size = 0;
  int64_t size = 0;
  const auto start = Clock::now();
  if (!ztp2p::ZtMakeBlockHashList(path.c_str(), &list, &block_size, &size, workers, nullptr, nullptr, nullptr)) {
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first hashing call of a fresh process: this program run again with
// "--first-call WORKERS FILE", which prints the seconds the call took.
double TimeFirstCall(const std::string& path, int workers) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string self = "/proc/self/exe", flag = "--first-call", count = std::to_string(workers), file = path;
  char* argv[] = {self.data(), flag.data(), count.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char buffer[64];
  for (ssize_t n; rc == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(out.c_str());
}

int FirstCallChild(int workers, const std::string& path) {
  std::vector<uint64_t> list;
  const double seconds = TimeHash(path, workers, list);
  if (seconds < 0) return 1;
  std::printf("%.6f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--first-call") return FirstCallChild(std::atoi(argv[2]), argv[3]);
  std::string path;
  bool made = false;
  if (argc > 1) {
    path = argv[1];
  } else {
    path = "/tmp/ztp2p_hash_bench_" + std::to_string(getpid()) + ".bin";
    std::printf("making %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(kDefaultBytes));
    if (!MakeFile(path, kDefaultBytes)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    made = true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const double megabytes = static_cast<double>(st.st_size) / kMega;

  TimeCat(path);  // brings the file into the page cache
  double best_cat = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    const double s = TimeCat(path);
    if (s > 0 && s < best_cat) best_cat = s;
  }
  const double cat_rate = megabytes / best_cat;
  std::printf("cat:       %8.0f MB/s\n", cat_rate);

  std::vector<uint64_t> reference;
  int status = 0;
  for (int workers : {1, 2, 4}) {
    double best = 1e30;
    std::vector<uint64_t> list;
    for (int r = 0; r < kRounds; ++r) {
      const double s = TimeHash(path, workers, list);
      if (s > 0 && s < best) best = s;
    }
    if (reference.empty()) reference = list;
    if (list != reference || list.empty()) {
      std::fprintf(stderr, "hash lists differ between worker counts\n");
      status = 1;
    }
    const double rate = megabytes / best;
    const double first = TimeFirstCall(path, workers);
    const double first_rate = first > 0 ? megabytes / first : 0;
    std::printf("%d worker%s: %8.0f MB/s  (%.0f%% of cat); first call of a fresh process: %8.0f MB/s  "
                "(%.0f%% of cat)\n",
                workers, workers == 1 ? " " : "s", rate, 100.0 * rate / cat_rate, first_rate,
                100.0 * first_rate / cat_rate);
    if (first <= 0) status = 1;
  }
  if (made) unlink(path.c_str());
  return status;
}
