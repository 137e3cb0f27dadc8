#include "tests/rig/net_rig.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rig {
namespace {

constexpr const char* kNetnsDir = "/var/run/netns";
constexpr const char* kBridge = "br0";
constexpr const char* kHostLink = "eth0";
constexpr int kGatewayOctet = 254;
constexpr int kGatewayIpv6Group = 0xfe;
constexpr auto kStopGrace = std::chrono::seconds(3);
// The byte that tells the watcher the rig went away in order.
constexpr char kWatcherDone = 'k';

std::atomic<int> g_rig_counter{0};

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The full path of a program: as given when it holds a "/", else the first
// match in PATH, then in the system folders where root's tools live.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && Executable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

std::vector<char*> ArgPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool PidAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The process id in a rig's namespace name "tv<pid>r<k>" followed by "s",
// "h<i>" or "probe"; 0 for any other name.
pid_t OwnerOfRigName(const std::string& name) {
  if (name.rfind("tv", 0) != 0) return 0;
  size_t r = name.find('r', 2);
  if (r == std::string::npos || !AllDigits(name.substr(2, r - 2)) || r - 2 > 9) return 0;
  size_t tail = name.find_first_not_of("0123456789", r + 1);
  if (tail == std::string::npos || tail == r + 1) return 0;
  std::string rest = name.substr(tail);
  bool known = rest == "s" || rest == "probe" || (rest[0] == 'h' && AllDigits(rest.substr(1)));
  return known ? static_cast<pid_t>(std::stol(name.substr(2, r - 2))) : 0;
}

int ExitStatus(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// Removes namespaces of earlier rigs whose process has died without removing
// them (and whose watcher could not either).
void RemoveStaleNamespaces() {
  static std::once_flag once;
  std::call_once(once, [] {
    DIR* dir = opendir(kNetnsDir);
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
      pid_t pid = OwnerOfRigName(e->d_name);
      if (pid > 0 && pid != getpid() && !PidAlive(pid)) stale.push_back(e->d_name);
    }
    closedir(dir);
    for (const auto& name : stale) RunProgram({"ip", "netns", "del", name});
  });
}

std::string NamePrefix(int rig_index) {
  return "tv" + std::to_string(getpid()) + "r" + std::to_string(rig_index);
}

bool CheckAvailable(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root; running as uid " + std::to_string(geteuid());
    return false;
  }
  if (FindProgram("ip").empty()) {
    *why = "the ip tool of iproute2 is not installed";
    return false;
  }
  RemoveStaleNamespaces();
  std::string probe = NamePrefix(0) + "probe";
  std::string out;
  RunProgram({"ip", "netns", "del", probe});
  if (RunProgram({"ip", "netns", "add", probe}, &out) != 0) {
    *why = "this machine cannot add a network namespace: " + out;
    return false;
  }
  RunProgram({"ip", "netns", "del", probe});
  return true;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (output != nullptr) output->clear();
  if (argv.empty()) return -1;
  std::string path = FindProgram(argv[0]);
  if (path.empty()) {
    if (output != nullptr) *output = argv[0] + " not found";
    return -1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args = ArgPointers(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (output != nullptr) output->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitStatus(status);
}

int64_t InterfaceBytes(const std::string& table, int column) {
  std::ifstream in(table);
  int64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string interface;
    name >> interface;
    if (interface == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    int64_t value = 0;
    for (int i = 0; i <= column && fields >> value; ++i) {
    }
    total += value;
  }
  return total;
}

bool EnterNetNamespace(const std::string& name, std::string* why) {
  std::string path = std::string(kNetnsDir) + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why != nullptr) *why = ErrnoText(("open " + path).c_str());
    return false;
  }
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  if (!ok && why != nullptr) *why = ErrnoText("setns");
  close(fd);
  return ok;
}

NsThread::NsThread(const std::string& ns, std::function<void()> body) {
  auto entered = entered_;
  thread_ = std::thread([ns, body = std::move(body), entered] {
    if (!EnterNetNamespace(ns)) return;
    *entered = true;
    body();
  });
}

NsThread& NsThread::operator=(NsThread&& other) {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
    entered_ = std::move(other.entered_);
    other.entered_ = std::make_shared<bool>(false);
  }
  return *this;
}

NsThread::~NsThread() { Join(); }

bool NsThread::Join() {
  if (thread_.joinable()) thread_.join();
  return *entered_;
}

bool NsProcess::Start(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path,
                      std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  Stop();
  if (argv.empty()) return fail("no program given");
  std::string path = FindProgram(argv[0]);
  if (path.empty()) return fail(argv[0] + " not found");
  std::string ns_path = std::string(kNetnsDir) + "/" + ns;

  // Everything the child needs is made before fork: after it, the child
  // (one thread of a threaded process) only calls what is safe there.
  int ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return fail(ErrnoText(("open " + ns_path).c_str()));
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int log_fd = log_path.empty() ? dup(null_fd)
                                : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int report[2] = {-1, -1};
  if (null_fd < 0 || log_fd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    std::string text = ErrnoText("cannot prepare the child's files");
    for (int fd : {ns_fd, null_fd, log_fd, report[0], report[1]})
      if (fd >= 0) close(fd);
    return fail(text);
  }
  std::vector<char*> args = ArgPointers(argv);
  const char* shm_folder = shm_folder_.empty() ? nullptr : shm_folder_.c_str();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    const bool shm_failed = shm_folder != nullptr &&
                         (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          mount(shm_folder, "/dev/shm", nullptr, MS_BIND, nullptr) != 0);
    if (shm_failed || setns(ns_fd, CLONE_NEWNET) != 0 || dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 ||
        dup2(log_fd, 2) < 0) {
      err = errno;
    } else {
      execv(path.c_str(), args.data());
      err = errno;
    }
    (void)!write(report[1], &err, sizeof(err));
    _exit(127);
  }
  close(report[1]);
  for (int fd : {ns_fd, null_fd, log_fd}) close(fd);
  if (pid < 0) {
    close(report[0]);
    return fail(ErrnoText("fork"));
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_err, sizeof(child_err));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  pid_ = pid;
  if (n > 0) {
    Stop();
    return fail(argv[0] + " could not start in " + ns + ": " + std::strerror(child_err));
  }
  return true;
}

bool NsProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  status_ = r == pid_ ? ExitStatus(status) : -1;
  pid_ = -1;
  return false;
}

bool NsProcess::Wait(std::chrono::milliseconds timeout, int* status) {
  bool ended = WaitUntil([&] { return !Running(); }, timeout);
  if (ended && status != nullptr) *status = status_;
  return ended;
}

void NsProcess::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  if (Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace), nullptr)) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = -1;
}

bool NetRig::Available(std::string* why) {
  static std::once_flag once;
  static bool available = false;
  static std::string reason;
  std::call_once(once, [] { available = CheckAvailable(&reason); });
  if (why != nullptr) *why = reason;
  return available;
}

std::unique_ptr<NetRig> NetRig::Create(const RigOptions& options, std::string* why) {
  std::string reason;
  if (!Available(&reason)) {
    if (why != nullptr) *why = reason;
    return nullptr;
  }
  if (options.hosts < 1 || options.hosts > kMaxHosts) {
    if (why != nullptr) *why = "a rig holds 1 to " + std::to_string(kMaxHosts) + " hosts";
    return nullptr;
  }
  std::unique_ptr<NetRig> rig(new NetRig());
  if (!rig->Build(options, &reason)) {
    if (why != nullptr) *why = reason;
    return nullptr;  // the destructor removes what was made
  }
  return rig;
}

bool NetRig::Build(const RigOptions& options, std::string* why) {
  std::string prefix = NamePrefix(g_rig_counter.fetch_add(1) + 1);
  switch_ns_ = prefix + "s";
  for (int i = 0; i < options.hosts; ++i) hosts_.push_back(prefix + "h" + std::to_string(i));
  StartWatcher();

  auto add_ns = [&](const std::string& name) {
    std::string out;
    if (RunProgram({"ip", "netns", "add", name}, &out) != 0) {
      *why = "ip netns add " + name + ": " + out;
      return false;
    }
    made_.push_back(name);
    return true;
  };
  if (!add_ns(switch_ns_)) return false;
  // Snooping off: the bridge then floods neighbour discovery like a hub.
  if (!IpIn(switch_ns_, {"link", "add", kBridge, "type", "bridge", "mcast_snooping", "0"}, why) ||
      !IpIn(switch_ns_, {"link", "set", kBridge, "up"}, why)) {
    return false;
  }
  for (int i = 0; i < options.hosts; ++i) {
    const std::string& ns = hosts_[i];
    std::string port = "p" + std::to_string(i);
    if (!add_ns(ns)) return false;
    bool ok = IpIn(switch_ns_, {"link", "add", port, "type", "veth", "peer", "name", kHostLink, "netns", ns}, why) &&
              IpIn(switch_ns_, {"link", "set", port, "master", kBridge}, why) &&
              IpIn(switch_ns_, {"link", "set", port, "up"}, why) &&
              IpIn(ns, {"link", "set", "lo", "up"}, why) &&
              IpIn(ns, {"link", "set", kHostLink, "up"}, why) &&
              (!options.ipv4 || IpIn(ns, {"addr", "add", Ipv4Text(i) + "/24", "dev", kHostLink}, why)) &&
              (!options.site_local ||
               IpIn(ns, {"addr", "add", Ipv6Text(i) + "/64", "dev", kHostLink, "nodad"}, why)) &&
              (!options.unique_local ||
               IpIn(ns, {"addr", "add", UniqueLocalText(i) + "/64", "dev", kHostLink, "nodad"}, why));
    if (!ok) return false;
    if (options.default_routes && !SetDefaultRoutes(i, -1, why)) return false;
  }
  return true;
}

NetRig::~NetRig() {
  // Hosts first: their links' peers on the bridge go with them.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) RunProgram({"ip", "netns", "del", *it});
  StopWatcher();
}

// The watcher: a process of its own session that waits on a pipe. When this
// process ends without the destructor (the write end closes unwritten), it
// removes every namespace name of the rig.
void NetRig::StartWatcher() {
  std::string ip = FindProgram("ip");
  std::vector<std::string> names = hosts_;
  names.push_back(switch_ns_);
  std::vector<std::vector<std::string>> commands;
  for (const auto& n : names) commands.push_back({"ip", "netns", "del", n});
  std::vector<std::vector<char*>> argvs;
  for (const auto& c : commands) argvs.push_back(ArgPointers(c));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    dup2(fds[0], 0);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    close_range(3, ~0U, 0);
    char c = 0;
    ssize_t n;
    do {
      n = read(0, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && c == kWatcherDone) _exit(0);
    for (auto& argv : argvs) {
      pid_t child = fork();
      if (child == 0) {
        execv(ip.c_str(), argv.data());
        _exit(127);
      }
      if (child > 0) waitpid(child, nullptr, 0);
    }
    _exit(0);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return;
  }
  watcher_pid_ = pid;
  watcher_fd_ = fds[1];
}

void NetRig::StopWatcher() {
  if (watcher_fd_ >= 0) {
    (void)!write(watcher_fd_, &kWatcherDone, 1);
    close(watcher_fd_);
    watcher_fd_ = -1;
  }
  if (watcher_pid_ > 0) {
    while (waitpid(watcher_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_pid_ = -1;
  }
}

uint32_t NetRig::Ipv4(int host) { return (10u << 24) | static_cast<uint32_t>(host + 1); }

std::array<uint8_t, 16> NetRig::Ipv6(int host) {
  std::array<uint8_t, 16> a{};
  a[0] = 0xfe;
  a[1] = 0xc0;
  a[15] = static_cast<uint8_t>(host + 1);
  return a;
}

std::string NetRig::Ipv4Text(int host) { return "10.0.0." + std::to_string(host + 1); }

std::string NetRig::Ipv6Text(int host) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "fec0::%x", host + 1);
  return buf;
}

std::string NetRig::UniqueLocalText(int host) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "fd00::%x", host + 1);
  return buf;
}

std::string NetRig::GatewayIpv4Text() { return "10.0.0." + std::to_string(kGatewayOctet); }

std::string NetRig::GatewayIpv6Text() {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "fec0::%x", kGatewayIpv6Group);
  return buf;
}

bool NetRig::SetDefaultRoutes(int host, int via_host, std::string* why) {
  std::string via4 = via_host < 0 ? GatewayIpv4Text() : Ipv4Text(via_host);
  std::string via6 = via_host < 0 ? GatewayIpv6Text() : Ipv6Text(via_host);
  std::string reason;
  bool ok = IpIn(HostNs(host), {"route", "replace", "default", "via", via4, "dev", kHostLink}, &reason) &&
            IpIn(HostNs(host), {"-6", "route", "replace", "default", "via", via6, "dev", kHostLink}, &reason);
  if (!ok && why != nullptr) *why = reason;
  return ok;
}

bool NetRig::RemoveDefaultRoutes(int host, std::string* why) {
  std::string reason;
  bool ok = IpIn(HostNs(host), {"route", "del", "default"}, &reason) &&
            IpIn(HostNs(host), {"-6", "route", "del", "default"}, &reason);
  if (!ok && why != nullptr) *why = reason;
  return ok;
}

bool NetRig::Ip(int host, const std::vector<std::string>& args, std::string* why) {
  std::string reason;
  bool ok = IpIn(HostNs(host), args, &reason);
  if (!ok && why != nullptr) *why = reason;
  return ok;
}

bool NetRig::IpIn(const std::string& ns, const std::vector<std::string>& args, std::string* why) {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunProgram(argv, &out) == 0) return true;
  if (why != nullptr) {
    *why = "ip";
    for (size_t i = 1; i < argv.size(); ++i) *why += " " + argv[i];
    *why += ": " + out;
  }
  return false;
}

bool NetRig::RunIn(int host, const std::function<void()>& fn) {
  NsThread t(HostNs(host), fn);
  return t.Join();
}

NsThread NetRig::StartIn(int host, std::function<void()> fn) { return NsThread(HostNs(host), std::move(fn)); }

int NetRig::RunProgramIn(int host, const std::vector<std::string>& argv, std::string* output,
                         const std::string& shm_folder) {
  std::vector<std::string> full = {"ip", "netns", "exec", HostNs(host)};
  // `ip netns exec` runs the program in a mount namespace of its own, so the
  // bind stays with it.
  if (!shm_folder.empty())
    full.insert(full.end(), {"/bin/sh", "-c", "mount --bind \"$0\" /dev/shm && exec \"$@\"", shm_folder});
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full, output);
}

bool NetRig::StartProgramIn(int host, NsProcess& process, const std::vector<std::string>& argv,
                            const std::string& log_path, std::string* why) {
  return process.Start(HostNs(host), argv, log_path, why);
}

}  // namespace rig
