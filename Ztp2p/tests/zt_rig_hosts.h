// What the transfer library's rig tests share: a data folder of their own,
// test files and their comparison, and runs of the host tool (seeds and
// downloaders) in the hosts of the test rig, read through their logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/rig/net_rig.h"

namespace zt_rig {

inline constexpr int64_t kMiB = 1048576;

// A folder of its own under `root`, removed with everything in it.
class DataDir {
 public:
  explicit DataDir(const std::string& root);
  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
  // A sub-folder, made on first use, with its trailing "/".
  std::string Folder(const std::string& name) const;
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Deterministic content in 1 MiB chunks, different per chunk.
bool MakeFile(const std::string& path, int64_t size, uint32_t seed);
// Empty when equal, else where they differ.
std::string Compare(const std::string& a, const std::string& b);
bool Exists(const std::string& path);
std::string ReadText(const std::string& path);
// "10.0.0.<host+1>:port" of a rig host.
std::string EndpointText(int host, uint16_t port);

// One run of the host tool in a rig host, with its log.
class ToolRun {
 public:
  ToolRun(rig::NetRig& r, int host, std::string log) : rig_(r), host_(host), log_(std::move(log)) {}

  bool Start(const std::vector<std::string>& args);
  // The rest of the last line that begins with `prefix`, once there is one.
  bool WaitLine(const std::string& prefix, std::string* rest, std::chrono::milliseconds timeout);
  bool FindLine(const std::string& prefix, std::string* rest);
  // Waits for the tool to end; its exit status, or -2 when it did not end.
  int Wait(std::chrono::milliseconds timeout);
  // The same for as long as its log grows (a download prints its progress):
  // -2 once the log has stood still for `stall` with the tool still running.
  int WaitWhileMoving(std::chrono::milliseconds stall);
  void Kill();
  void Stop() { process_.Stop(); }
  std::string Log() const { return ReadText(log_); }
  // The length of its log: it grows while a download gets on.
  uintmax_t LogSize() const;

 private:
  rig::NetRig& rig_;
  int host_;
  std::string log_;
  rig::NsProcess process_;
};

// A seed tool in `host` serving a copy of `source` (and its hash file) from
// its own folder.
struct SeedRun {
  SeedRun(rig::NetRig& r, int host, const DataDir& data, const std::string& source, const std::string& name);
  bool Start(const std::string& link, uint16_t port, std::vector<std::string> extra = {});
  // Sent payload bytes, reported when it stops.
  int64_t StopAndSent();

  std::string folder;
  ToolRun run;
  int boundPort = 0;
};

}  // namespace zt_rig
