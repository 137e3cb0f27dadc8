#include "zt_rig_hosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "test_support.h"
#include "tests/rig/progress_deadline.h"

namespace zt_rig {

using namespace std::chrono_literals;

DataDir::DataDir(const std::string& root) {
  std::string pattern = root + "/zt-task-XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
}

DataDir::~DataDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string DataDir::Folder(const std::string& name) const {
  std::filesystem::create_directories(path_ + "/" + name);
  return path_ + "/" + name + "/";
}

bool MakeFile(const std::string& path, int64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> chunk;
  for (int64_t off = 0; off < size && out; off += kMiB) {
    const int64_t n = std::min(kMiB, size - off);
    chunk = ztp2p_test::PatternBytes(static_cast<size_t>(n), seed + static_cast<uint32_t>(off / kMiB));
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
  }
  return static_cast<bool>(out);
}

std::string Compare(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return "cannot open " + std::string(fa ? b : a);
  std::vector<char> ba(kMiB), bb(kMiB);
  for (int64_t off = 0;; off += kMiB) {
    fa.read(ba.data(), kMiB);
    fb.read(bb.data(), kMiB);
    if (fa.gcount() != fb.gcount()) return "lengths differ near offset " + std::to_string(off);
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return "content differs in the MiB at offset " + std::to_string(off);
    if (fa.gcount() < kMiB) return {};
  }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string EndpointText(int host, uint16_t port) { return rig::NetRig::Ipv4Text(host) + ":" + std::to_string(port); }

bool ToolRun::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZTSEED_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string why;
  if (!rig_.StartProgramIn(host_, process_, argv, log_, &why)) {
    ADD_FAILURE() << "the tool did not start: " << why;
    return false;
  }
  return true;
}

bool ToolRun::WaitLine(const std::string& prefix, std::string* rest, std::chrono::milliseconds timeout) {
  return rig::WaitUntil([&] { return FindLine(prefix, rest); }, timeout);
}

bool ToolRun::FindLine(const std::string& prefix, std::string* rest) {
  std::istringstream lines(ReadText(log_));
  std::string line;
  bool found = false;
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) {
      if (rest) *rest = line.substr(prefix.size());
      found = true;
    }
  return found;
}

int ToolRun::Wait(std::chrono::milliseconds timeout) {
  int status = -2;
  return process_.Wait(timeout, &status) ? status : -2;
}

uintmax_t ToolRun::LogSize() const {
  std::error_code ignored;
  return std::filesystem::file_size(log_, ignored);
}

int ToolRun::WaitWhileMoving(std::chrono::milliseconds stall) {
  rig::WaitWhileMoving([&] { return !process_.Running(); }, [&] { return LogSize(); }, stall, 10ms);
  return Wait(0ms);
}

void ToolRun::Kill() { kill(process_.pid(), SIGKILL); }

SeedRun::SeedRun(rig::NetRig& r, int host, const DataDir& data, const std::string& source, const std::string& name)
    : folder(data.Folder("seed" + std::to_string(host))), run(r, host, folder + "log") {
  std::filesystem::copy_file(source, folder + name, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(source + ".zt", folder + name + ".zt", std::filesystem::copy_options::overwrite_existing);
}

bool SeedRun::Start(const std::string& link, uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args{"seed", folder, link, "--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string rest;
  return run.Start(args) && run.WaitLine("READY ", &rest, 60s) && (boundPort = std::stoi(rest)) > 0;
}

int64_t SeedRun::StopAndSent() {
  run.Stop();
  std::string rest;
  return run.FindLine("SENT ", &rest) ? std::stoll(rest) : -1;
}

}  // namespace zt_rig
