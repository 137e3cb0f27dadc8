// What the tool's tests share: a temporary folder, a private network and
// shared-memory space for real server programs, and waiting on conditions.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct StatusBlockPlace;

namespace admin_test {

class TempFolder {
 public:
  explicit TempFolder(const std::string& name);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path as text with "/" at its end.
  std::string Folder() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// Moves this test process (and every program it starts from now on) into a
// network namespace of its own with loopback up, and a mount namespace with
// an empty /dev/shm, so that the servers' shipped ports and status-block
// names meet no other test running at the same time. False with the reason
// when the machine does not allow it (not root).
bool IsolateFromOtherTests(std::string* why);

// Polls `condition` until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Reads a status block as user nobody (65534) with `groups` as its groups,
// in a child process: "<BlockAccess as a number>:<detail>".
inline constexpr uid_t kNobody = 65534;
std::string ReadAsNobody(const StatusBlockPlace& place, std::vector<gid_t> groups);
// What user nobody, in no group but its own, gets when it opens `path` for
// reading, tried in a child process: "opened", "refused", or why it could
// not be tried.
std::string OpenAsNobody(const std::filesystem::path& path);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);
// `count` bytes of a pattern that differs by `seed`.
std::string PatternBytes(size_t count, char seed);

}  // namespace admin_test
