// The serving node holding many idle command-port sessions: how fast it
// accepts them (against a minimal epoll accept loop measured the same way in
// the same run), then its CPU use and resident memory while they stay idle.
//
//   nimbsvr_idle_sessions [connections=10000] [hold-seconds=60] [port=2829]
//
// Starts build/<preset>/Nimbsvr/Nimbsvr (found beside this program's folder)
// in console form in a temporary home on 127.0.0.1 and raises the open-file
// limit for both. "Accepted" means: every connect() has completed and the
// listen socket's accept queue is empty again (read from /proc/net/tcp).
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void RaiseFileLimit(size_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < needed) limit.rlim_max = needed;  // works as root
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < needed)
    std::fprintf(stderr, "warning: open-file limit %llu is below the %zu needed\n",
                 static_cast<unsigned long long>(limit.rlim_cur), needed);
}

// The accept queue of the IPv4 listen socket on `port`, -1 when not found.
long ListenQueue(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    char local[64];
    if (std::sscanf(line.c_str(), " %*d: %63[^:]:%X %*s %X %lX:%lX", local, &local_port, &state, &tx, &rx) == 5 &&
        local_port == port && state == 0x0A)
      return static_cast<long>(rx);
  }
  return -1;
}

// Connects `count` clients one after the other and waits until the listener
// has taken them all. The seconds it took, or -1.
double ConnectAll(uint16_t port, size_t count, std::vector<int>& clients) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      if (fd >= 0) close(fd);
      return -1;
    }
    clients.push_back(fd);
  }
  while (ListenQueue(port) != 0) {
    if (SecondsSince(start) > 120) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return SecondsSince(start);
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// The smallest server that accepts and holds connections, in a process of
// its own (each side of 10,000 connections needs its own descriptors).
pid_t StartMinimalAcceptLoop(uint16_t port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 65535) != 0) {
    std::perror("minimal loop listen");
    return -1;
  }
  const pid_t pid = fork();
  if (pid != 0) {
    close(listener);
    return pid;
  }
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::vector<int> accepted;
  for (;;) {
    if (epoll_wait(epoll, &event, 1, -1) <= 0) continue;
    for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) accepted.push_back(fd);
  }
}

// utime + stime of a process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

std::string StatusLine(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
  }
  return "?";
}

pid_t StartNode(const fs::path& program, const fs::path& home) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string output = (home / "console.txt").string();
    freopen("/dev/null", "r", stdin);
    freopen(output.c_str(), "w", stdout);
    freopen(output.c_str(), "a", stderr);
    setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
    execl(program.c_str(), program.c_str(), "w", "--home", home.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool WaitStarted(const fs::path& home, pid_t pid) {
  const auto start = Clock::now();
  while (SecondsSince(start) < 60) {
    std::ifstream console(home / "console.txt");
    const std::string text((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
    if (text.find("Success to start nimb service") != std::string::npos) return true;
    if (text.find("Failed to start") != std::string::npos || waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the node did not start:\n%s\n", text.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int hold_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const uint16_t port = static_cast<uint16_t>(argc > 3 ? std::atoi(argv[3]) : 2829);
  const fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "Nimbsvr/Nimbsvr";
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no program at %s\n", program.c_str());
    return 1;
  }
  RaiseFileLimit(count + 4096);

  std::vector<int> clients;
  const pid_t loop = StartMinimalAcceptLoop(static_cast<uint16_t>(port + 1));
  if (loop < 0) return 1;
  const double baseline = ConnectAll(static_cast<uint16_t>(port + 1), count, clients);
  CloseAll(clients);
  kill(loop, SIGKILL);
  waitpid(loop, nullptr, 0);

  const fs::path home = fs::temp_directory_path() / ("nimbsvr_bench_" + std::to_string(getpid()));
  fs::create_directories(home / "Config");
  std::ofstream(home / "Config/server.ini") << "[Nimb_Service]\nZt_CmdServicePort=" << port
                                             << "\nMaximum_session=18000\nExtension_session=256\nLogNimb=0\n";
  std::ofstream(home / "Config/torvane.ini") << "[Torvane_p2p_program]\nTorvaneDefaultPortNum=" << port + 2 << "\n";
  const pid_t node = StartNode(program, home);
  if (!WaitStarted(home, node)) {
    kill(node, SIGKILL);
    return 1;
  }
  const std::string rss_before = StatusLine(node, "VmRSS:");
  const double accepted = ConnectAll(port, count, clients);

  const long long ticks_start = CpuTicks(node);
  std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
  const long long ticks_end = CpuTicks(node);
  const double cpu = 100.0 * static_cast<double>(ticks_end - ticks_start) /
                     (static_cast<double>(sysconf(_SC_CLK_TCK)) * hold_seconds);
  const std::string rss = StatusLine(node, "VmRSS:");
  const std::string threads = StatusLine(node, "Threads:");
  CloseAll(clients);
  kill(node, SIGTERM);
  int status = 0;
  waitpid(node, &status, 0);
  fs::remove_all(home);

  std::printf("connections            %zu on 127.0.0.1\n", count);
  if (accepted > 0 && baseline > 0) {
    std::printf("accept, node           %.3f s  (%.0f connections/s)\n", accepted, count / accepted);
    std::printf("accept, minimal loop   %.3f s  (%.0f connections/s)\n", baseline, count / baseline);
    std::printf("node / minimal         %.2f x the time\n", accepted / baseline);
  } else {
    std::printf("accept                 failed (node %.3f, minimal %.3f)\n", accepted, baseline);
  }
  std::printf("idle %d s, node CPU     %.2f %% of one core (aim: under 2 %%)\n", hold_seconds, cpu);
  std::printf("node resident memory   %s idle with the sessions (%s before them), %s threads\n", rss.c_str(),
              rss_before.c_str(), threads.c_str());
  std::printf("node exit              %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "clean" : "not clean");
  return 0;
}
