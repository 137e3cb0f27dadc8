#include "base/Jq_WinMapFile.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr uint32_t kControlWord = 0xC0DE5A17;

std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "Global\\TvMapTest_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

bool NameExists(const std::string& name) {
  struct stat st;
  return stat(("/dev/shm" + Jq_WinMapFile::PosixName(name)).c_str(), &st) == 0;
}

// Runs `body` in a child process and gives its exit code (-1 when it did not
// exit normally). The child leaves by _exit, so it runs no destructor of the
// parent's objects.
int RunInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Drops the child to nobody:nogroup; false when it could not.
bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNoGroup) == 0 && setuid(kNobody) == 0; }

enum ChildResult { kOpened = 0, kRefused = 10, kWrongData = 11, kCouldNotDrop = 12 };

int OpenAsOpener(const std::string& name, uint32_t size) {
  Jq_WinMapFile opener;
  opener.SetName(name.c_str());
  opener.SetCreateMode(false);
  opener.SetViewRange(0, 0, size);
  return opener.Open() ? kOpened : kRefused;
}

bool CreateBlock(Jq_WinMapFile& block, const std::string& name, uint32_t size,
                 const Jq_MapSecurity* security = nullptr) {
  return block.SetName(name.c_str()) && block.SetMaxSize(0, size) &&
         (security == nullptr || block.SetSecurity(security)) && block.Open();
}

TEST(JqWinMapFile, NamesBecomePosixObjects) {
  EXPECT_EQ(Jq_WinMapFile::PosixName("Global\\NimbStatus"), "/Global_NimbStatus");
  EXPECT_EQ(Jq_WinMapFile::PosixName("a/b\\c"), "/a_b_c");
  EXPECT_EQ(Jq_WinMapFile::PosixName(""), "");
}

TEST(JqWinMapFile, SettersCheckTheirValuesAndRefuseWhileOpen) {
  Jq_WinMapFile block;
  EXPECT_FALSE(block.SetName(std::string(65, 'n').c_str())) << "a 65-byte name was stored";
  EXPECT_TRUE(block.SetName(std::string(64, 'n').c_str()));
  EXPECT_EQ(block.GetName().size(), 64u);
  EXPECT_TRUE(block.SetName(nullptr));
  EXPECT_EQ(block.GetName(), "");

  const uint32_t g = block.GetGranularity();
  ASSERT_GT(g, 0u);
  const struct {
    uint32_t asked, stored;
  } ranges[] = {{g + 1, 2 * g}, {g, g}, {0, 0}, {1, g}};
  for (const auto& r : ranges) {
    ASSERT_TRUE(block.SetViewRange(0, 0, r.asked));
    EXPECT_EQ(block.GetViewSize(), r.stored) << "view size " << r.asked;
  }

  const std::string name = UniqueName();
  Jq_MapSecurity security;
  ASSERT_TRUE(CreateBlock(block, name, 4096));
  const std::function<bool()> setters[] = {
      [&] { return block.SetName("other"); },
      [&] { return block.SetCreateMode(false); },
      [&] { return block.SetProtect(Jq_WinMapFile::kPageReadOnly); },
      [&] { return block.SetMaxSize(0, 8192); },
      [&] { return block.SetAccess(Jq_WinMapFile::kFileMapRead); },
      [&] { return block.SetViewRange(0, 0, 0); },
      [&] { return block.SetSecurity(&security); },
  };
  for (size_t i = 0; i < std::size(setters); ++i) EXPECT_FALSE(setters[i]()) << "setter " << i << " worked while open";
  EXPECT_EQ(block.GetName(), name);
  block.Close();
  for (size_t i = 0; i < std::size(setters); ++i) EXPECT_TRUE(setters[i]()) << "setter " << i << " refused after Close";
}

TEST(JqWinMapFile, OpeningANameNobodyCreatedFails) {
  Jq_WinMapFile block;
  block.SetName(UniqueName().c_str());
  block.SetCreateMode(false);
  EXPECT_FALSE(block.Open());
  EXPECT_FALSE(block.IsOpen());
  EXPECT_EQ(block.GetView(), nullptr);
  Jq_WinMapFile unnamed;
  unnamed.SetCreateMode(false);
  EXPECT_FALSE(unnamed.Open()) << "open mode without a name";
}

TEST(JqWinMapFile, CreatorGetsANewZeroedBlockAndRemovesItsName) {
  const std::string name = UniqueName();
  {
    Jq_WinMapFile first;
    ASSERT_TRUE(CreateBlock(first, name, 4096));
    std::memset(first.GetView(), 0x77, 4096);
    // A second creator under the same name (a restarted server) gets a
    // fresh block, not the stale one.
    Jq_WinMapFile second;
    ASSERT_TRUE(CreateBlock(second, name, 8192));
    const auto* view = static_cast<const uint8_t*>(second.GetView());
    EXPECT_EQ(view[0], 0) << "the creator reused an existing block";
    // The first creator's close must not remove the second one's name.
    first.Close();
    EXPECT_TRUE(NameExists(name)) << "closing the replaced block removed the newer block's name";
  }
  EXPECT_FALSE(NameExists(name)) << "the creator left its block behind";
}

TEST(JqWinMapFile, OpenerMapsOnlyWhatLiesWithinTheBlock) {
  const std::string name = UniqueName();
  Jq_WinMapFile creator;
  ASSERT_TRUE(CreateBlock(creator, name, 4096));
  EXPECT_EQ(OpenAsOpener(name, 4096), kOpened);
  EXPECT_EQ(OpenAsOpener(name, 8192), kRefused) << "a view past the block's end was mapped";
  Jq_WinMapFile offset_past_end;
  offset_past_end.SetName(name.c_str());
  offset_past_end.SetCreateMode(false);
  offset_past_end.SetViewRange(0, 4096, 0);
  EXPECT_FALSE(offset_past_end.Open());
}

TEST(JqWinMapFile, ReadOnlyProtectionRefusesAWritableView) {
  Jq_WinMapFile block;
  block.SetName(UniqueName().c_str());
  block.SetProtect(Jq_WinMapFile::kSecCommit | Jq_WinMapFile::kPageReadOnly);
  EXPECT_FALSE(block.Open()) << "a writable view of a read-only block";
  block.SetAccess(Jq_WinMapFile::kFileMapRead);
  EXPECT_TRUE(block.Open());
}

TEST(JqWinMapFile, TwoProcessesShareABlock) {
  const std::string name = UniqueName();
  Jq_WinMapFile creator;
  ASSERT_TRUE(CreateBlock(creator, name, 4096));
  auto* view = static_cast<uint8_t*>(creator.GetView());
  const char status[] = "serving 42 files";
  std::memcpy(view + 16, status, sizeof(status));

  const int child = RunInChild([&] {
    Jq_WinMapFile opener;
    opener.SetName(name.c_str());
    opener.SetCreateMode(false);
    if (!opener.Open()) return static_cast<int>(kRefused);
    auto* shared = static_cast<uint8_t*>(opener.GetView());
    if (std::memcmp(shared + 16, status, sizeof(status)) != 0) return static_cast<int>(kWrongData);
    std::memcpy(shared, &kControlWord, sizeof(kControlWord));
    return static_cast<int>(kOpened);
  });
  ASSERT_EQ(child, kOpened) << "the opener process could not open or read the block";
  uint32_t control = 0;
  std::memcpy(&control, view, sizeof(control));
  EXPECT_EQ(control, kControlWord) << "the opener's control word did not reach the creator";
  EXPECT_TRUE(NameExists(name)) << "the opener's exit removed the creator's name";
}

class JqWinMapFileUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child process as another user";
  }
};

TEST_F(JqWinMapFileUsers, ProcessOfAnotherUserIsRefused) {
  const std::string name = UniqueName();
  Jq_WinMapFile creator;
  ASSERT_TRUE(CreateBlock(creator, name, 4096));
  const int child = RunInChild([&] { return BecomeNobody() ? OpenAsOpener(name, 0) : kCouldNotDrop; });
  EXPECT_EQ(child, kRefused) << "a process of another user opened an owner-only block";
}

TEST_F(JqWinMapFileUsers, SecurityAdmitsTheOwnersGroup) {
  const std::string name = UniqueName();
  Jq_MapSecurity security;
  security.mode = 0660;
  security.group = kNoGroup;
  Jq_WinMapFile creator;
  ASSERT_TRUE(CreateBlock(creator, name, 4096, &security));
  const int child = RunInChild([&] { return BecomeNobody() ? OpenAsOpener(name, 0) : kCouldNotDrop; });
  EXPECT_EQ(child, kOpened) << "a member of the block's group was refused";
}

TEST_F(JqWinMapFileUsers, BlockPlantedByAnotherUserIsRefused) {
  const std::string name = UniqueName();
  const std::string posix = Jq_WinMapFile::PosixName(name);
  // Another user creates the name first and leaves it there.
  const int planted = RunInChild([&] {
    if (!BecomeNobody()) return static_cast<int>(kCouldNotDrop);
    const int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    return (fd >= 0 && fchmod(fd, 0666) == 0 && ftruncate(fd, 4096) == 0) ? 0 : 1;
  });
  ASSERT_EQ(planted, 0);
  EXPECT_EQ(OpenAsOpener(name, 0), kRefused) << "the opener took a block that another user planted";
  Jq_MapSecurity trusting;
  trusting.trusted_owner = kNobody;
  Jq_WinMapFile trusting_opener;
  trusting_opener.SetName(name.c_str());
  trusting_opener.SetCreateMode(false);
  trusting_opener.SetSecurity(&trusting);
  EXPECT_TRUE(trusting_opener.Open()) << "an opener that trusts that owner was refused";
  trusting_opener.Close();
  // A creator of a third user cannot remove the planted name and is refused.
  const int other_creator = RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kNoGroup - 1) != 0 || setuid(kNobody - 1) != 0) {
      return static_cast<int>(kCouldNotDrop);
    }
    Jq_WinMapFile creator;
    return CreateBlock(creator, name, 4096) ? static_cast<int>(kOpened) : static_cast<int>(kRefused);
  });
  EXPECT_EQ(other_creator, kRefused) << "a creator reused another user's block";
  shm_unlink(posix.c_str());
}

}  // namespace
