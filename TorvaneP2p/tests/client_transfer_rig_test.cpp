// Whole headless client processes with real cores in the hosts of the test
// rig moving files: found by search, downloaded bit-exact through the
// transfer slots, resumed after the downloading process was killed (fetching
// only what was missing, from a seed that kept running), followed at once by
// a fresh download from that seed, served again by the node that downloaded
// them, and handled by the task commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "TorvaneP2p/tests/headless_rig_client.h"
#include "TorvaneP2p/tests/resume_watch.h"
#include "tests/rig/progress_deadline.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The large file: big enough to be seen in the middle of its transfer and to
// take many blocks from each of several channels.
constexpr int64_t kLargeSize = 200 * kMiB;
// The file two seeds serve to one download.
constexpr int64_t kAutoShareSize = 1024 * kMiB;
// The longest a download may stand still, its tasks showing no change at
// all: it asks its first seed only after the settings' shortest wait.
constexpr auto kDownloadStall = 120s;
// A serving slot serves at least this long after its answer.
constexpr auto kServeAtLeast = 120s;
// How far into the large file (by bytes its host received) its download is
// killed.
constexpr int64_t kKillAtPercent = 40;

class ClientTransferRigLong : public HeadlessRigTest {
 protected:
  // Every client downloads through four slots.
  ClientTransferRigLong() { client_options_ = {"--download-slots", "4"}; }

  // Waits until `done` holds for the client's tasks, as long as they move.
  static bool WaitForTasks(headless::ToolSession& s, const std::function<bool()>& done) {
    return rig::WaitWhileMoving(done, [&] { return TasksText(s); }, kDownloadStall, 200ms);
  }

  // Searches until `count` results are listed; their links.
  static std::vector<std::string> SearchAll(headless::ToolSession& s, const std::string& text, size_t count) {
    std::vector<std::string> links;
    rig::WaitUntil(
        [&] {
          s.Command("clear", 5s);
          s.Command("search " + text, 5s);
          std::this_thread::sleep_for(500ms);
          links.clear();
          for (const std::string& line : s.Command("list", 5s))
            if (line.rfind("result ", 0) == 0) links.push_back(line.substr(line.rfind('|') + 1));
          return links.size() >= count;
        },
        30s);
    return links;
  }
};

// The tool's wait for the first task to be done, as long as it moves.
std::string WaitTaskDone() { return "wait-task 0 2 " + std::to_string(kDownloadStall.count()); }

// The fields of a client's upload slots, "slot|busy|sent|name", in slot
// order; the last is the auto-share slot.
std::vector<std::vector<std::string>> UploadRows(headless::ToolSession& s) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : s.Command("uploads", 10s)) {
    if (line.rfind("upload ", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream in(line.substr(7));
    for (std::string part; std::getline(in, part, '|');) f.push_back(part);
    if (f.size() >= 3) rows.push_back(std::move(f));
  }
  return rows;
}

// The upload slots of a client that serve a request (the auto-share slot
// left out).
int BusyServingSlots(headless::ToolSession& s) {
  std::vector<std::vector<std::string>> rows = UploadRows(s);
  if (!rows.empty()) rows.pop_back();
  return static_cast<int>(
      std::count_if(rows.begin(), rows.end(), [](const std::vector<std::string>& f) { return f[1] == "1"; }));
}

std::string UploadsText(headless::ToolSession& s) {
  std::string text;
  for (const std::string& line : s.Command("uploads", 10s)) text += line + "\n";
  return text;
}

bool AllDone(const std::vector<TaskRow>& rows, size_t count) {
  return rows.size() == count && std::all_of(rows.begin(), rows.end(), [](const TaskRow& r) { return r.state == 2; });
}

TEST_F(ClientTransferRigLong, SearchedFilesDownloadBitExactResumeAfterAKillAndObeyTaskCommands) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string shared = Work("a") + "/files/";
  fs::create_directories(shared);
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"rigfile large.bin", kLargeSize}, {"rigfile small.bin", 3 * kMiB + 123}, {"rigfile tiny.txt", 777}};
  headless::ToolSession& a = Start(0, "a", {});
  std::vector<std::string> links;
  for (size_t i = 0; i < files.size(); ++i) {
    MakeFile(shared + files[i].first, files[i].second, static_cast<uint32_t>(i + 1));
    links.push_back(Last(a.Command("share " + shared + files[i].first, 60s)).substr(3));
    EXPECT_EQ(links.back().rfind("Zt:", 0), 0u) << a.Log();
  }
  headless::ToolSession* b = &Start(1, "b", {0});
  ASSERT_EQ(Last(b->Command("wait-nodes 1 30", 40s)), "ok 1") << b->Log();
  ASSERT_EQ(SearchAll(*b, "rigfile", 3).size(), 3u) << b->Log();
  // Killed in the middle of the large file, on real clocks: the transfer
  // library saved its progress once at the first block and the rest arrives
  // faster than its next save is due.
  const std::string target = DownloadFolder("b");
  const std::string large = target + files[0].first;
  {
    KillOnReceived kill_b(*rig_, 1, b->pid(), kLargeSize * kKillAtPercent / 100);
    ASSERT_EQ(Last(b->Command("take 0 1 2", 10s)), "ok added 3");
    ASSERT_TRUE(rig::WaitUntil([&] { return kill_b.Killed(); }, kDownloadStall)) << Dump(*b) << "A:\n" << Dump(a);
  }
  b->Reap();
  ASSERT_FALSE(fs::exists(large)) << "the large file finished before the kill; the test cannot see a resume";
  int64_t missing = 0;
  for (const auto& [name, size] : files) missing += MissingBytes(shared + name, target + name);
  ASSERT_LT(missing, kLargeSize) << "nothing of the large file was on disk at the kill";

  // Started again while A kept running: B is back with A (how long that
  // took is recorded; the bound only ends a wait for a login that never
  // comes, as A's session with B's old run might keep it out), its tasks
  // come back from the task file, paused, and go on when started, fetching
  // only what was missing.
  const int64_t received_before = HostReceivedBytes(*rig_, 1);
  b = &Start(1, "b", {0});
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_EQ(Tasks(*b).size(), 3u);
  ASSERT_EQ(Last(b->Command("wait-nodes 1 60", 70s)), "ok 1")
      << "the restarted client did not log in with the seed that kept running\n" << Dump(*b) << "A:\n" << Dump(a);
  const double back_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  RecordProperty("back_with_seed_seconds", std::to_string(back_seconds));
  std::printf("the restarted client logged in with the seed after %.1f s\n", back_seconds);
  for (int row = 0; row < 3; ++row) EXPECT_EQ(Last(b->Command("task start " + std::to_string(row), 10s)), "ok");
  ASSERT_TRUE(WaitForTasks(*b, [&] { return AllDone(Tasks(*b), 3); })) << Dump(*b);
  for (const auto& [name, size] : files)
    EXPECT_TRUE(SameContent(shared + name, target + name)) << name << " differs from the shared file";
  const int64_t received = HostReceivedBytes(*rig_, 1) - received_before;
  RecordProperty("missing_at_kill", std::to_string(missing));
  RecordProperty("received_after_restart", std::to_string(received));
  EXPECT_LE(received, ResumeAllowance(missing))
      << "after the restart B received " << received << " bytes for " << missing << " missing ones";
  // A fresh download of another file right away: A's three serving slots
  // are all taken by the downloads just done, and free as soon as their
  // channels closed, so A takes the request instead of refusing it.
  const std::string fourth = "rigfile fourth.bin";
  MakeFile(shared + fourth, 2 * kMiB + 5, 4);
  ASSERT_EQ(Last(a.Command("share " + shared + fourth, 60s)).rfind("ok Zt:", 0), 0u) << a.Log();
  ASSERT_EQ(SearchAll(*b, "fourth", 1).size(), 1u) << b->Log();
  ASSERT_EQ(Last(b->Command("take 0", 10s)), "ok added 1");
  ASSERT_EQ(Last(b->Command("wait-task 3 2 " + std::to_string(kDownloadStall.count()), kDownloadStall + 10s)), "ok")
      << "the fresh download got nothing from the seed that served the others\n"
      << Dump(*b) << "A:\n" << UploadsText(a);
  EXPECT_TRUE(SameContent(shared + fourth, target + fourth));
  // With B's downloads done their channels close, and A's serving slots end
  // (at the latest once their first 120 s are over and no channel is open).
  EXPECT_TRUE(rig::WaitUntil([&] { return BusyServingSlots(a) == 0; }, kServeAtLeast + kDownloadStall))
      << "A still serves a finished download:\n" << UploadsText(a);
  // Killed once its downloads are done (the last one just before, and no
  // change to its task list since): started again, B lists every download
  // finished, none waiting to be fetched again.
  ASSERT_EQ(kill(b->pid(), SIGKILL), 0);
  b->Reap();
  b = &Start(1, "b", {0});
  const std::vector<TaskRow> after_kill = Tasks(*b);
  ASSERT_EQ(after_kill.size(), 4u) << Dump(*b);
  for (const TaskRow& row : after_kill) EXPECT_EQ(row.state, 2) << row.name << " is not finished after the kill";

  // Verify: the finished file passes, a damaged one does not.
  EXPECT_EQ(Last(b->Command("task verify 1", 10s)).rfind("ok Success, quick verify passed OK!", 0), 0u);
  {
    std::fstream damage(target + files[1].first, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(10);
    damage.put('\x5A');
  }
  EXPECT_EQ(Last(b->Command("task verify 1", 10s)).rfind("ok Warning: Bad quick hash found", 0), 0u);
  // Remove keeps the files.
  EXPECT_EQ(Last(b->Command("task remove 2", 10s)), "ok removed 1");
  EXPECT_TRUE(fs::exists(target + files[2].first));
  EXPECT_EQ(Tasks(*b).size(), 3u);
  EXPECT_EQ(b->Quit(), 0) << b->Log();
  EXPECT_EQ(a.Quit(), 0) << a.Log();
}

// Bytes sent by the auto-share slot of a client.
int64_t AutoShareSent(headless::ToolSession& s) {
  const std::vector<std::vector<std::string>> rows = UploadRows(s);
  return rows.empty() ? -1 : std::stoll(rows.back()[2]);
}

TEST_F(ClientTransferRigLong, AutoShareFilesServeOnTheirOwnAndTwoSeedsServeOneDownload) {
  MakeRig(3);
  if (IsSkipped() || HasFatalFailure()) return;
  // A offers the file only as its auto-share file: it is in no share list.
  const std::string source = Work("a") + "/auto shared.bin";
  // C's second seed joins about a second after its first: the file must
  // outlast that at the transfer's full speed, or the first serves it all.
  MakeFile(source, kAutoShareSize, 9);
  headless::ToolSession& a = Start(0, "a", {});
  const std::string link = Last(a.Command("autoshare " + source + " 0", 180s)).substr(3);
  ASSERT_EQ(link.rfind("Zt:", 0), 0u) << a.Log();

  headless::ToolSession& b = Start(1, "b", {0});
  ASSERT_EQ(Last(b.Command("wait-nodes 1 30", 40s)), "ok 1") << b.Log();
  ASSERT_EQ(Last(b.Command("download " + link, 10s)), "ok queued");
  ASSERT_EQ(Last(b.Command(WaitTaskDone(), kDownloadStall + 10s)), "ok") << Dump(b) << "A:\n" << Dump(a);
  const std::string b_copy = DownloadFolder("b") + "auto shared.bin";
  EXPECT_TRUE(SameContent(source, b_copy));
  EXPECT_GT(AutoShareSent(a), 0) << "A's auto-share slot served B";

  // B offers its finished copy the same way; C gets the file from both.
  ASSERT_EQ(Last(b.Command("autoshare " + b_copy + " 3600", 180s)), "ok " + link) << b.Log();
  headless::ToolSession& c = Start(2, "c", {0, 1});
  ASSERT_EQ(Last(c.Command("wait-nodes 2 30", 40s)), "ok 2") << c.Log();
  const int64_t a_before = AutoShareSent(a);
  ASSERT_EQ(Last(c.Command("download " + link, 10s)), "ok queued");
  ASSERT_EQ(Last(c.Command(WaitTaskDone(), kDownloadStall + 10s)), "ok") << Dump(c);
  EXPECT_TRUE(SameContent(source, DownloadFolder("c") + "auto shared.bin"));
  EXPECT_GT(AutoShareSent(a), a_before) << "A sent to C";
  EXPECT_GT(AutoShareSent(b), 0) << "B sent to C" << Dump(c);
  EXPECT_EQ(c.Quit(), 0) << c.Log();
  EXPECT_EQ(b.Quit(), 0) << b.Log();
  EXPECT_EQ(a.Quit(), 0) << a.Log();
}

}  // namespace
}  // namespace client_test
