#include "TorvaneP2p/tests/headless_rig_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/JQUpnp.h"
#include "tests/rig/rig_gtest.h"

namespace client_test {

using namespace std::chrono_literals;

std::string PeerAt(int host) { return rig::NetRig::Ipv4Text(host) + " " + std::to_string(kClientCorePort); }

std::string Last(const std::vector<std::string>& lines) { return lines.empty() ? std::string() : lines.back(); }

void MakeFile(const std::string& path, int64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(seed);
  std::vector<uint64_t> chunk(kMiB / 8);
  for (int64_t left = size; left > 0; left -= kMiB) {
    for (uint64_t& word : chunk) word = random();
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(std::min(left, kMiB)));
  }
}

bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(kMiB), bb(kMiB);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

std::vector<TaskRow> Tasks(headless::ToolSession& s) {
  std::vector<TaskRow> rows;
  for (const std::string& line : s.Command("tasks", 10s)) {
    if (line.rfind("task ", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream in(line.substr(5));
    for (std::string part; std::getline(in, part, '|');) f.push_back(part);
    if (f.size() < 6) continue;
    TaskRow row;
    row.index = std::stoi(f[0]);
    row.state = std::stoi(f[1]);
    row.paused = std::stoi(f[2]);
    row.percent = std::stoi(f[3]);
    row.slot = std::stoi(f[4]);
    row.name = f[5];
    row.last_error = f.size() > 6 ? f[6] : "";
    const size_t figures = row.last_error.rfind(" stage ");
    int stage = 0, seeds = 0, channels = 0;
    char rest = 0;
    if (figures != std::string::npos &&
        std::sscanf(row.last_error.c_str() + figures, " stage %d seeds %d channels %d%c", &stage, &seeds, &channels,
                    &rest) == 3) {
      row.stage = stage;
      row.seeds = seeds;
      row.channels = channels;
      row.last_error.erase(figures);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TaskRow FirstTask(headless::ToolSession& s) {
  const std::vector<TaskRow> rows = Tasks(s);
  return rows.empty() ? TaskRow{} : rows.front();
}

std::string TasksText(headless::ToolSession& s) {
  std::string text;
  for (const std::string& line : s.Command("tasks", 10s)) text += line + "\n";
  return text;
}

std::string Dump(headless::ToolSession& s) {
  std::string text = TasksText(s);
  for (const std::string& line : s.Command("log", 10s)) text += line + "\n";
  return text;
}

void HeadlessRigTest::MakeRig(int hosts) {
  JQUpnp::SetDiscoveryAllowed(false);
  rig::RigOptions options;
  options.hosts = hosts;
  TV_MAKE_RIG_OR_SKIP(made, options);
  rig_ = std::move(made);
}

std::string HeadlessRigTest::Work(const std::string& name) {
  const std::string work = folder_.Path() + name;
  std::filesystem::create_directories(work + "/user");
  return work;
}

std::string HeadlessRigTest::DownloadFolder(const std::string& name) {
  return Work(name) + "/user/TorvaneP2p/download/";
}

std::unique_ptr<headless::ToolSession> HeadlessRigTest::StartScoped(int host, const std::string& name,
                                                                    const std::vector<int>& peers) {
  auto s = std::make_unique<headless::ToolSession>();
  const std::string work = Work(name);
  std::vector<std::string> args = {"--user-folder", work + "/user", "--program-folder", ShippedFolder(), "--name",
                                   name, "--hobby", "12,22,32"};
  args.insert(args.end(), client_options_.begin(), client_options_.end());
  for (int p : peers) {
    args.push_back("--peer");
    args.push_back(PeerAt(p));
  }
  std::string why;
  EXPECT_TRUE(s->Start(*rig_, host, TORVANE_HEADLESS_PATH, args, work, &why)) << why;
  EXPECT_EQ(Last(s->Command("start", 30s)), "ok started") << s->Log();
  return s;
}

headless::ToolSession& HeadlessRigTest::Start(int host, const std::string& name, const std::vector<int>& peers) {
  sessions_.push_back(StartScoped(host, name, peers));
  return *sessions_.back();
}

}  // namespace client_test
