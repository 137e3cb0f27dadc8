// Whole headless clients in the hosts of the test rig meeting the disk
// faults a user meets: a download folder on a small tmpfs and one bound
// read-only fail their task at once with the cause (and leave no file),
// the full folder freed lets the task finish by itself at its retry, and a
// seed whose shared file was changed in place after sharing says so.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorvaneP2p/tests/headless_rig_client.h"
#include "tests/rig/progress_deadline.h"
#include "tests/rig/small_filesystem.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kBigSize = 16 * kMiB;
constexpr int64_t kChangedSize = 4 * kMiB + 77;
// The download folder's tmpfs: too small for the big file.
constexpr int64_t kSmallTmpfs = 4 * kMiB;
constexpr auto kDownloadStall = 120s;
// Past the shipped retry gap (300 s, its least).
constexpr int kPastRetryGap = 400;
constexpr uint8_t kFailedState = 255;
constexpr uint8_t kDoneState = 2;

class ClientStorageRigLong : public HeadlessRigTest {
 protected:
  // Waits for task `row` to reach `state`; the seconds it took, or -1.
  static double WaitForState(headless::ToolSession& s, size_t row, int state, std::chrono::seconds limit) {
    const auto begun = std::chrono::steady_clock::now();
    const bool reached = rig::WaitUntil(
        [&] {
          const std::vector<TaskRow> rows = Tasks(s);
          return rows.size() > row && rows[row].state == state;
        },
        limit);
    return reached ? std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count() : -1;
  }
};

TEST_F(ClientStorageRigLong, FullAndReadOnlyFoldersFailAtOnceWithTheCauseAndAChangedShareIsTold) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string shared = Work("a") + "/files/";
  fs::create_directories(shared);
  MakeFile(shared + "big.bin", kBigSize, 1);
  MakeFile(shared + "changed.bin", kChangedSize, 2);
  std::unique_ptr<headless::ToolSession> a = StartScoped(0, "a", {});
  const std::string big_link = Last(a->Command("share " + shared + "big.bin", 60s)).substr(3);
  const std::string changed_link = Last(a->Command("share " + shared + "changed.bin", 60s)).substr(3);
  ASSERT_EQ(big_link.rfind("Zt:", 0), 0u) << a->Log();
  ASSERT_EQ(changed_link.rfind("Zt:", 0), 0u) << a->Log();
  const std::string download = DownloadFolder("b");
  fs::create_directories(download);

  // A full download folder: the task fails at once, says why, leaves no
  // file; freed, the task finishes by itself at its next try.
  std::string why;
  bool mounted = rig::RunWithFolderFault(download, rig::FolderFault::kSmallTmpfs, kSmallTmpfs, [&] {
    std::unique_ptr<headless::ToolSession> b = StartScoped(1, "b", {0});
    ASSERT_EQ(Last(b->Command("wait-nodes 1 30", 40s)), "ok 1") << b->Log();
    ASSERT_EQ(Last(b->Command("download " + big_link, 10s)), "ok queued");
    const double failed_after = WaitForState(*b, 0, kFailedState, 60s);
    ASSERT_GE(failed_after, 0) << "the task into a full folder did not fail\n" << b->Log();
    std::printf("full folder: failed after %.1f s\n", failed_after);
    RecordProperty("full_folder_failed_seconds", std::to_string(failed_after));
    EXPECT_EQ(Tasks(*b)[0].last_error, "Error: failed to start zt core");
    const std::string detail = Last(b->Command("task detail 0", 10s));
    const std::string cause = "Cause=Error: cannot reserve " + std::to_string(kBigSize) +
                              " bytes (16.0 MiB) for the data file " + download + "big.bin.zt$: No space left on device";
    EXPECT_NE(detail.find(cause), std::string::npos) << detail;
    EXPECT_NE(b->Log().find(cause.substr(6)), std::string::npos) << "the notice is not in the client's output";
    EXPECT_TRUE(fs::is_empty(download)) << "the failed reservation left a file";
    std::printf("seen: %s\n", cause.c_str());

    ASSERT_EQ(mount(nullptr, download.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0) << "cannot free the folder";
    EXPECT_EQ(Last(b->Command("clock-advance " + std::to_string(kPastRetryGap), 10s)), "ok");
    const double done_after = WaitForState(*b, 0, kDoneState, kDownloadStall);
    EXPECT_GE(done_after, 0) << "the freed folder's task did not finish\n" << b->Log();
    std::printf("freed folder: done %.1f s after the retry gap\n", done_after);
    EXPECT_TRUE(SameContent(download + "big.bin", shared + "big.bin")) << "the finished file differs";
    EXPECT_EQ(b->Quit(), 0) << b->Log();
  }, &why);
  if (!mounted) GTEST_SKIP() << why;

  // A read-only folder: the same at once, with its reason.
  mounted = rig::RunWithFolderFault(download, rig::FolderFault::kReadOnly, 0, [&] {
    std::unique_ptr<headless::ToolSession> b = StartScoped(1, "b", {0});
    ASSERT_EQ(Last(b->Command("wait-nodes 1 30", 40s)), "ok 1") << b->Log();
    ASSERT_EQ(Last(b->Command("download " + changed_link, 10s)).rfind("ok", 0), 0u);
    const size_t row = Tasks(*b).size() - 1;
    const double failed_after = WaitForState(*b, row, kFailedState, 60s);
    ASSERT_GE(failed_after, 0) << "the task into a read-only folder did not fail\n" << b->Log();
    std::printf("read-only folder: failed after %.1f s\n", failed_after);
    RecordProperty("read_only_failed_seconds", std::to_string(failed_after));
    const std::string detail = Last(b->Command("task detail " + std::to_string(row), 10s));
    EXPECT_NE(detail.find(download + "changed.bin.zt$: Read-only file system"), std::string::npos) << detail;
    EXPECT_FALSE(fs::exists(download + "changed.bin.zt$"));
    std::printf("seen: %s\n", detail.c_str());
    EXPECT_EQ(b->Quit(), 0) << b->Log();
  }, &why);
  if (!mounted) GTEST_SKIP() << why;

  // A shared file changed in place after sharing: the seed says so as soon
  // as a downloader asks for the changed block, and serves none of it.
  {
    std::fstream change(shared + "changed.bin", std::ios::in | std::ios::out | std::ios::binary);
    change.seekp(2 * kMiB + 100);
    change.write("changed", 7);
  }
  std::unique_ptr<headless::ToolSession> b = StartScoped(1, "b", {0});
  ASSERT_EQ(Last(b->Command("wait-nodes 1 30", 40s)), "ok 1") << b->Log();
  const std::string told = "of the shared file " + shared + "changed.bin no longer matches its hash";
  const auto asked = std::chrono::steady_clock::now();
  // The task failed in the read-only folder and was saved so: a failed task
  // is tried again at the start, so it may run already (and then asks the
  // seed once it logs in); moving the clock now would cut its wait short.
  EXPECT_EQ(Last(b->Command("task start 1", 10s)), "ok");
  const bool said = rig::WaitUntil([&] { return a->Log().find(told) != std::string::npos; }, 300s);
  EXPECT_TRUE(said) << "the seed did not tell its changed file\nA:\n"
                    << a->Log() << "\nB:\n"
                    << Last(b->Command("task detail 1", 10s)) << "\n"
                    << b->Log();
  if (said) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("changed share: told by the seed %.1f s after the download started\n", seconds);
  }
  EXPECT_NE(Tasks(*b)[1].state, kDoneState) << "a changed file was downloaded as a success";
  EXPECT_EQ(b->Quit(), 0) << b->Log();
  EXPECT_EQ(a->Quit(), 0) << a->Log();
}

}  // namespace
}  // namespace client_test
