// Handing links to a running client: which texts count as links, the round
// trip through the socket, and the refusal of another user's process.
#include "TorvaneP2p/window/link_handover.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LinkHandOver, OnlyLinkTextsOfTheRightLengthAreTaken) {
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"zt:123456", true},             // 9 characters
      {"zt:12345", false},             // 8 characters
      {"Nimb:1234", true},
      {"NIMB:abcd", true},
      {"ZT:|name|5|", true},
      {"http://example.org/file", false},
      {"xzt:123456", false},
      {std::string("zt:1234\0" "56", 10), false},
      {"Zt:" + std::string(kMaxHandOverBytes - 3, 'a'), true},
      {"Zt:" + std::string(kMaxHandOverBytes - 2, 'a'), false},  // 3800 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptableHandedLink(c.text), c.taken) << c.text.substr(0, 40);
}

class LinkHandOverSocketConcurrent : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("torvane_handover_" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    chmod(folder_.c_str(), 0711);
    path_ = (folder_ / "torvanep2p.sock").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  bool WaitForLinks(size_t count) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (links_.size() >= count) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Hands `link` over from a child process running as `uid`, with system
  // calls only (the child of a threaded process). The child's exit status:
  // 0 taken, 1 no connection, 2 refused.
  int HandOverAs(uid_t uid, const std::string& link) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    const pid_t child = fork();
    if (child == 0) {
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
      const int s = socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
      // A refusal may close the socket before the link is all sent.
      if (send(s, link.data(), link.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(link.size())) _exit(2);
      shutdown(s, SHUT_WR);
      char answer[16] = {};
      const ssize_t n = read(s, answer, sizeof answer - 1);
      _exit(n == 3 && std::memcmp(answer, "ok\n", 3) == 0 ? 0 : 2);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path folder_;
  std::string path_;
  std::mutex mutex_;
  std::vector<std::string> links_;
  LinkHandOverServer server_{[this](const std::string& link) {
    std::lock_guard<std::mutex> guard(mutex_);
    links_.push_back(link);
  }};
};

TEST_F(LinkHandOverSocketConcurrent, TakesLinksOfItsOwnUserAndRefusesOtherTexts) {
  std::string why;
  ASSERT_TRUE(server_.Start(path_, &why)) << why;
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(HandLinkToRunningClient(path_, "Zt:|first|10|"));
  EXPECT_FALSE(HandLinkToRunningClient(path_, "http://example.org/x"));
  EXPECT_TRUE(HandLinkToRunningClient(path_, "nimb:second"));
  ASSERT_TRUE(WaitForLinks(2));
  EXPECT_EQ(links_, (std::vector<std::string>{"Zt:|first|10|", "nimb:second"}));
  // A second server at the same place is refused while the first lives.
  LinkHandOverServer second([](const std::string&) {});
  EXPECT_FALSE(second.Start(path_, &why));
  server_.Stop();
  EXPECT_FALSE(HandLinkToRunningClient(path_, "Zt:|third|10|"));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LinkHandOverSocketConcurrent, AnotherUsersProcessIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  std::string why;
  ASSERT_TRUE(server_.Start(path_, &why)) << why;
  constexpr uid_t kOtherUser = 65534;
  // The socket's mode keeps the other user out...
  EXPECT_EQ(HandOverAs(kOtherUser, "Zt:|other|10|"), 1);
  // ...and with the mode opened, its credentials still do.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(HandOverAs(kOtherUser, "Zt:|other|10|"), 2);
  // The same user from a process of its own is taken.
  EXPECT_EQ(HandOverAs(getuid(), "Zt:|own|10|"), 0);
  ASSERT_TRUE(WaitForLinks(1));
  EXPECT_EQ(links_, std::vector<std::string>{"Zt:|own|10|"});
}

}  // namespace
