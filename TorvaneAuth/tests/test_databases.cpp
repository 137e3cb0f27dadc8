#include "TorvaneAuth/tests/test_databases.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <glob.h>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TorvaneAuth/KX_SqlBase.h"
#include "TorvaneAuth/tests/auth_test_support.h"

namespace auth_test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kMissingPrefix = "PostgreSQL server package not installed";
constexpr auto kStartDeadline = std::chrono::seconds(30);

// The folder of the newest installed server's programs, "" when none.
std::string ServerBinaries() {
  glob_t found{};
  std::string folder;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    folder = fs::path(found.gl_pathv[found.gl_pathc - 1]).parent_path().string();
  }
  globfree(&found);
  return folder;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(s);
  return port;
}

class PostgresServer {
 public:
  ~PostgresServer() { Stop(); }

  bool Start(std::string* why) {
    const std::string bin = ServerBinaries();
    if (bin.empty()) {
      *why = std::string(kMissingPrefix) + " (no /usr/lib/postgresql/*/bin/initdb)";
      return false;
    }
    if (!PickUser(why)) return false;
    folder_ = fs::temp_directory_path() / ("torvaneauth_pg_" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
      *why = "cannot hand the PostgreSQL folder to its user";
      return false;
    }
    const std::string data = (folder_ / "data").string();
    const std::string log = (folder_ / "log.txt").string();
    if (Run({bin + "/initdb", "-D", data, "-A", "trust", "-U", "torvane", "-E", "UTF8", "--no-sync",
             "--no-instructions"},
            log) != 0) {
      *why = "initdb failed:\n" + ReadFile(log);
      return false;
    }
    port_ = FreePort();
    pid_ = Spawn({bin + "/postgres", "-D", data, "-k", folder_.string(), "-h", "127.0.0.1", "-p",
                  std::to_string(port_), "-F", "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                  "max_connections=200"},
                 log);
    if (pid_ <= 0 || !WaitReady()) {
      *why = "the PostgreSQL server did not start:\n" + ReadFile(log);
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);  // fast shutdown
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
      folder_.clear();
    }
  }

  std::string Connection() const {
    return "Driver=PostgreSQL Unicode;Servername=127.0.0.1;Port=" + std::to_string(port_) +
           ";Database=postgres;Uid=torvane;Pwd=unused";
  }

 private:
  // PostgreSQL refuses to run as root: then it runs as "postgres" or
  // "nobody".
  bool PickUser(std::string* why) {
    uid_ = getuid();
    gid_ = getgid();
    if (uid_ != 0) return true;
    for (const char* name : {"postgres", "nobody"}) {
      if (const passwd* user = getpwnam(name)) {
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
        return true;
      }
    }
    *why = "no unprivileged user to run PostgreSQL as";
    return false;
  }

  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }

  int Run(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = Spawn(argv, log);
    int status = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      KX_SqlBase probe;
      if (probe.DriverConnect(Connection().c_str(), 0)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path folder_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

std::string PostgresConnection(std::string* why) {
  static std::string reason;
  static const std::unique_ptr<PostgresServer> server = [] {
    auto made = std::make_unique<PostgresServer>();
    if (!made->Start(&reason)) made.reset();
    return made;
  }();
  if (!server) {
    *why = reason;
    return "";
  }
  return server->Connection();
}

bool PostgresMissing(const std::string& why) { return why.starts_with(kMissingPrefix); }

std::string ShippedSchema() { return ReadFile(std::string(TORVANEAUTH_SAMPLES_DIR) + "/Config/torvaneauth_schema.sql"); }

}  // namespace auth_test
