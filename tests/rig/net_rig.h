// The multi-host test rig: N hosts, each a network namespace of its own with
// a private IPv4 address (10.0.0.x/24) and a site-local IPv6 address
// (fec0::x/64) unless told otherwise, and a unique-local one (fd00::x/64)
// when asked, joined by a bridge that lives in a further "switch"
// namespace. Nothing is added to the namespace the tests start in, so no
// datagram sent inside the rig can leave it.
//
// Namespace names carry the owning process id ("tv<pid>r<k>h<i>"). Every
// namespace is removed by the destructor; when the process dies without it
// (a crash, a kill, a time-out), a watcher process it left behind removes
// them, and each new rig first removes names whose owner has died.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace rig {

inline constexpr int kMaxHosts = 200;

// Waits until `done` holds or the time-out ends, checking every millisecond
// or so. True when it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs a program to its end with an argument vector (argv[0] is looked up
// in PATH); `output` (optional) gets its standard output and error. The
// exit status, or -1 when it could not run or did not exit normally.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// The sum over the interfaces but loopback of column `column` (0: bytes
// received, 8: bytes sent) of a network device table (/proc/.../net/dev;
// /proc/thread-self/net/dev is the calling thread's namespace).
int64_t InterfaceBytes(const std::string& table, int column);

// Moves the calling thread into the named network namespace. Sockets the
// thread makes from then on belong to it, wherever they are used later.
bool EnterNetNamespace(const std::string& name, std::string* why = nullptr);

// A thread that runs its body inside a network namespace; joined on
// destruction. The body does not run when the namespace cannot be entered.
class NsThread {
 public:
  NsThread() = default;
  NsThread(const std::string& ns, std::function<void()> body);
  NsThread(NsThread&&) = default;
  NsThread& operator=(NsThread&&);
  ~NsThread();
  // Joins; true when the body ran inside the namespace.
  bool Join();

 private:
  std::thread thread_;
  std::shared_ptr<bool> entered_ = std::make_shared<bool>(false);
};

// A program running inside a network namespace. Its standard output and
// error go to `log_path` when one is given (else to /dev/null). It is killed
// when this object goes, and by the system when the thread that started it
// ends, so a test that dies cannot leave it running.
class NsProcess {
 public:
  NsProcess() = default;
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;
  ~NsProcess() { Stop(); }

  bool Start(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path,
             std::string* why = nullptr);
  // Gives the next started program `folder` as its /dev/shm (a mount
  // namespace of its own), so that its named shared memory is apart from
  // every other test's and programs given the same folder share it. Empty:
  // the machine's /dev/shm.
  void UseSharedMemoryFolder(const std::string& folder) { shm_folder_ = folder; }
  bool Running();
  // Waits for it to end by itself; true with its exit status (-1 when it
  // died by a signal) when it ended within the time-out.
  bool Wait(std::chrono::milliseconds timeout, int* status);
  // Asks it to end (SIGTERM), then kills it when it does not.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string shm_folder_;
};

struct RigOptions {
  int hosts = 2;
  // Gives every host default routes (IPv4 and IPv6) through a gateway
  // address on the bridge that no host holds: the hosts then have "a way
  // out" to any address, though nothing answers there.
  bool default_routes = false;
  // The hosts' addresses: the private IPv4 one, the site-local IPv6 one
  // (fec0::x) and the unique-local IPv6 one (fd00::x), which IPv6 LANs use
  // today. Without IPv4 the hosts are an IPv6-only LAN.
  bool ipv4 = true;
  bool site_local = true;
  bool unique_local = false;
};

class NetRig {
 public:
  // Whether this machine lets the tests make network namespaces (root, the
  // `ip` tool, a namespace that can be added). Checked once per process;
  // `why` says what is missing.
  static bool Available(std::string* why);

  // Brings the hosts up. Null with the reason on failure.
  static std::unique_ptr<NetRig> Create(const RigOptions& options, std::string* why);
  ~NetRig();
  NetRig(const NetRig&) = delete;
  NetRig& operator=(const NetRig&) = delete;

  int hosts() const { return static_cast<int>(hosts_.size()); }
  const std::string& HostNs(int host) const { return hosts_.at(host); }
  const std::string& SwitchNs() const { return switch_ns_; }

  // The host's own addresses: IPv4 as a host-order u32, IPv6 as 16 bytes.
  static uint32_t Ipv4(int host);
  static std::array<uint8_t, 16> Ipv6(int host);
  static std::string Ipv4Text(int host);
  static std::string Ipv6Text(int host);
  // The host's unique-local address (with RigOptions::unique_local).
  static std::string UniqueLocalText(int host);
  // The bridge address that no host holds, used as the default gateway.
  static std::string GatewayIpv4Text();
  static std::string GatewayIpv6Text();

  // Default routes of one host, through `via_host` or through the unheld
  // gateway address when via_host is -1.
  bool SetDefaultRoutes(int host, int via_host = -1, std::string* why = nullptr);
  bool RemoveDefaultRoutes(int host, std::string* why = nullptr);
  // Runs `ip -n <host ns> args...`; false with ip's message in `why`.
  bool Ip(int host, const std::vector<std::string>& args, std::string* why = nullptr);

  // Runs `fn` inside the host's namespace on a thread of its own and waits
  // for it. False when the namespace could not be entered (fn did not run).
  bool RunIn(int host, const std::function<void()>& fn);
  // Starts `fn` inside the host's namespace; the thread is joined when the
  // returned object goes.
  NsThread StartIn(int host, std::function<void()> fn);
  // Runs a program inside the host's namespace to its end (through
  // `ip netns exec`); its exit status, `output` getting what it printed.
  // With `shm_folder`, that folder is the program's /dev/shm, as with
  // NsProcess::UseSharedMemoryFolder.
  int RunProgramIn(int host, const std::vector<std::string>& argv, std::string* output = nullptr,
                   const std::string& shm_folder = "");
  bool StartProgramIn(int host, NsProcess& process, const std::vector<std::string>& argv,
                      const std::string& log_path = "", std::string* why = nullptr);

 private:
  NetRig() = default;
  bool Build(const RigOptions& options, std::string* why);
  bool IpIn(const std::string& ns, const std::vector<std::string>& args, std::string* why);
  void StartWatcher();
  void StopWatcher();

  std::string switch_ns_;
  std::vector<std::string> hosts_;
  std::vector<std::string> made_;  // every namespace this rig added, in order
  pid_t watcher_pid_ = -1;
  int watcher_fd_ = -1;
};

}  // namespace rig
