// A running node's status block seen from other processes: a program
// playing the administration tool reads it and writes its reload command,
// and a process of another user is refused it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Nimbsvr/tests/nimb_list_lines.h"
#include "Nimbsvr/tests/node_fixture.h"
#include "base/Jq_WinMapFile.h"

namespace {

using namespace node_test;
using namespace nimb_list_test;

constexpr uid_t kNobody = 65534;

struct ToolRun {
  int exit_code = -1;
  std::map<std::string, int64_t> words;
};

// Runs the status tool in a process of its own, as root or as nobody.
ToolRun RunTool(const std::string& block, const char* verb, bool as_nobody) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
    execl(NIMB_STATUS_TOOL_PATH, NIMB_STATUS_TOOL_PATH, block.c_str(), verb, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[1024];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) run.words[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return run;
}

class NimbStatusBlockConcurrent : public NimbNodeTest {
 protected:
  std::string block_ = "Global\\NimbStatusTest_" + std::to_string(getpid());

  bool StartWithBlock() {
    node_ = std::make_unique<NimbServer>();
    node_->SetStatusBlockName(block_);
    char error[kServiceErrorBytes] = {};
    bool started = false;
    rig_->RunIn(kNode, [&] { started = node_->NimbServiceStart(home_.string(), error, sizeof error); });
    EXPECT_TRUE(started) << error << "\n" << Log();
    return started;
  }
  void WriteList(const std::vector<std::string>& lines) {
    std::ofstream out(home_ / "nimb8.txt", std::ios::binary);
    out << "\n";
    for (const std::string& line : lines) out << line;
  }
  // Reads the block with the tool until `done` holds or the time is up.
  bool ToolSees(const std::function<bool(const ToolRun&)>& done, std::chrono::milliseconds within) {
    return rig::WaitUntil([&] { return done(RunTool(block_, "read", false)); }, within);
  }
};

// The block is written every six passes of a second; a change shows within
// two writes.
constexpr auto kBlockDeadline = 15s;

TEST_F(NimbStatusBlockConcurrent, ToolSeesLiveFiguresAndItsReloadTakesEffect) {
  MakeRig(1);
  WriteConfig("Zt_PrepareNimbFilesNum=60\nSubServer_MaxSubServer=4\n");
  WriteList({ServedLine(1, 1000, "one.bin")});
  std::ofstream(home_ / "nimbsub.txt", std::ios::binary) << "9:4:8080*10.1.2.3\n10:6:9090*fec0::9\n";
  ASSERT_TRUE(StartWithBlock());

  ASSERT_TRUE(ToolSees([](const ToolRun& r) { return r.exit_code == 0 && r.words.at("version") == 150; },
                       kBlockDeadline))
      << "the block never read ready";
  ToolRun first = RunTool(block_, "read", false);
  EXPECT_EQ(first.words["build_64bit"], 1);
  EXPECT_EQ(first.words["files_in_use"], 1);
  EXPECT_EQ(first.words["file_table_size"], 60);
  EXPECT_EQ(first.words["subsites_in_use"], 2);
  EXPECT_EQ(first.words["subsite_probes"], 0);
  EXPECT_GT(first.words["start_time"], 0);
  EXPECT_GT(first.words["free_physical"], 0);

  // A live figure: a command session opens.
  LineClient client(Connect(kNode, "127.0.0.1"));
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(ToolSees([](const ToolRun& r) { return r.words.count("open_sessions") && r.words.at("open_sessions") == 1; },
                       kBlockDeadline))
      << "the open session never showed in the block";

  // A changed list is taken when the tool asks for it, and only then.
  WriteList({ServedLine(1, 1000, "one.bin"), ServedLine(2, 2000, "two.bin"), ServedLine(3, 3000, "three.bin")});
  ASSERT_EQ(RunTool(block_, "reload", false).exit_code, 0);
  EXPECT_TRUE(ToolSees([](const ToolRun& r) { return r.words.count("files_in_use") && r.words.at("files_in_use") == 3; },
                       kBlockDeadline))
      << "the reload command did not take the new list";
  EXPECT_EQ(node_->Files().CountInUse(), 3);
  EXPECT_EQ(RunTool(block_, "read", false).words["command"], 0) << "the command word was not cleared";

  node_->NimbServiceStop();
  node_.reset();
  EXPECT_EQ(RunTool(block_, "read", false).exit_code, 1) << "a stopped node's block is still there";
}

TEST_F(NimbStatusBlockConcurrent, ProcessOfAnotherUserIsRefusedTheBlock) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no process of another user can be made";
  MakeRig(1);
  WriteConfig("");
  ASSERT_TRUE(StartWithBlock());
  ASSERT_TRUE(ToolSees([](const ToolRun& r) { return r.exit_code == 0; }, kBlockDeadline));
  EXPECT_EQ(RunTool(block_, "read", true).exit_code, 1) << "nobody read the block";
  EXPECT_EQ(RunTool(block_, "reload", true).exit_code, 1) << "nobody opened the block for writing";
}

TEST_F(NimbStatusBlockConcurrent, BlockNameHeldByAnotherUserStopsTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no block of another user can be made";
  MakeRig(1);
  WriteConfig("");
  // Another user made the block's name first.
  const std::string posix = Jq_WinMapFile::PosixName(block_);
  const int squat = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(squat, 0);
  ASSERT_EQ(fchown(squat, kNobody, kNobody), 0);
  close(squat);
  node_ = std::make_unique<NimbServer>();
  node_->SetStatusBlockName(block_);
  char error[kServiceErrorBytes] = {};
  bool started = false;
  rig_->RunIn(kNode, [&] { started = node_->NimbServiceStart(home_.string(), error, sizeof error); });
  const std::string line =
      "Error: the status block " + block_ + " is held by user 65534, not by this server's user; remove it first\n";
  EXPECT_FALSE(started) << "the node started without its status block";
  EXPECT_EQ(error, line);
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  struct stat held {};
  EXPECT_EQ(stat(("/dev/shm" + posix).c_str(), &held), 0) << "the other user's block was removed";
  EXPECT_EQ(held.st_uid, kNobody);
  shm_unlink(posix.c_str());
}

}  // namespace
