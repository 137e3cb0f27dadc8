// One server per status block: the lock beside the block's name.
#include "base/server_instance_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string TestBlockName() { return "Global\\InstanceLockTest_" + std::to_string(getpid()); }

TEST(ServerInstanceLock, SecondHolderIsRefusedWithTheFirstsProcessAndHome) {
  const std::string block = TestBlockName();
  ServerInstanceLock first, second;
  std::string refusal;
  ASSERT_TRUE(first.Acquire(block, "/srv/first/", &refusal)) << refusal;
  EXPECT_FALSE(second.Acquire(block, "/srv/second/", &refusal));
  EXPECT_EQ(refusal, "Error: another server runs with the status block " + block + ": process " +
                         std::to_string(getpid()) + ", home /srv/first/; stop it first\n");
  EXPECT_FALSE(second.Held());
  first.Release();
  EXPECT_TRUE(second.Acquire(block, "/srv/second/", &refusal)) << refusal;
  second.Release();
  const int gone = shm_open(ServerInstanceLock::LockName(block).c_str(), O_RDONLY, 0);
  EXPECT_LT(gone, 0) << "the lock file outlived its holder's release";
  if (gone >= 0) close(gone);
}

TEST(ServerInstanceLock, FileLeftByAHolderThatDiedIsTakenOver) {
  const std::string block = TestBlockName() + "_dead";
  const std::string name = ServerInstanceLock::LockName(block);
  // A holder that ended without its release leaves the file and its text,
  // but no lock.
  const int left = shm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(left, 0);
  ASSERT_EQ(write(left, "999999 /srv/dead/\n", 18), 18);
  close(left);
  ServerInstanceLock next;
  std::string refusal;
  EXPECT_TRUE(next.Acquire(block, "/srv/next/", &refusal)) << refusal;
}


TEST(ServerInstanceLock, ServerOfAnotherUserIsRefusedWithTheHoldersName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string block = TestBlockName() + "_other_user";
  const mode_t old_mask = umask(077);  // as the service units run
  ServerInstanceLock first;
  std::string refusal;
  const bool held = first.Acquire(block, "/srv/first/", &refusal);
  umask(old_mask);
  ASSERT_TRUE(held) << refusal;
  const std::string expected = "process " + std::to_string(getpid()) + ", home /srv/first/;";
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    ServerInstanceLock second;
    std::string why;
    _exit(!second.Acquire(block, "/srv/second/", &why) && why.find(expected) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's server was not refused by name";
}

}  // namespace
