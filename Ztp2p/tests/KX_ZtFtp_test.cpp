// The mini FTP daemon as a host drives it: settings, start and its refusals,
// its threads serving players on 127.0.0.1, and a stop with sessions open.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "Ztp2p/KX_ZtFtp.h"
#include "transfer_formats/zt_types.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "zt_ftp_test_support.h"

namespace {

using namespace ztp2p;
using namespace zt_ftp_test;

constexpr int64_t kFileSize = 2 * int64_t{kZtBlockSize} + 777;

std::function<void()> Pause() {
  return [] { SleepMs(1); };
}

TEST(KX_ZtFtpTest, SettingsAndTheirRefusals) {
  FakeBlockSource source(kFileSize, "holiday.video.mkv");
  KX_ZtFtp ftp;
  char name[KX_ZtFtp::kFilenameBufferBytes];
  ftp.GetFilename(name, sizeof name);
  EXPECT_STREQ(name, "");
  // With a task and no name the name is made from the task's extension.
  ASSERT_TRUE(ftp.AttachSource(&source));
  ASSERT_TRUE(ftp.SetPara(2101, 2201, 1, nullptr, nullptr, nullptr));
  ftp.GetFilename(name, sizeof name);
  EXPECT_STREQ(name, "play0001.mkv");
  char address[KX_ZtFtp::kAddressBufferBytes];
  uint16_t port = 0;
  ftp.GetAddrAndPort(address, sizeof address, &port);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(port, 2101);
  // Over-long texts change nothing.
  EXPECT_FALSE(ftp.SetPara(2102, 2202, 1, "x", std::string(64, 'u').c_str(), nullptr));
  EXPECT_FALSE(ftp.SetPara(2102, 2202, 1, "x", nullptr, std::string(64, 'p').c_str()));
  EXPECT_FALSE(ftp.SetPara(2102, 2202, 1, std::string(512, 'n').c_str(), nullptr, nullptr));
  EXPECT_TRUE(ftp.SetPara(2102, 2202, 1, std::string(511, 'n').c_str(), std::string(63, 'u').c_str(), nullptr));
  EXPECT_EQ(ftp.ControlPort(), 2102);

  const struct {
    uint16_t control;
    uint16_t base;
    bool attach;
  } refused[] = {{0, 2200, true}, {2100, 1023, true}, {2100, 2200, false}};
  for (const auto& r : refused) {
    KX_ZtFtp f;
    if (r.attach) f.AttachSource(&source);
    ASSERT_TRUE(f.SetPara(r.control, r.base, 1, "a.mkv", nullptr, nullptr));
    int32_t status = 99;
    EXPECT_FALSE(f.Start(&status));
    EXPECT_EQ(status, kFtpStartRefused);
    EXPECT_FALSE(f.IsRunning());
  }
}

TEST(KX_ZtFtpTest, AFailedBindEndsInTheDefaults) {
  FakeBlockSource source(kFileSize, "movie.mkv");
  OwnedSocket taken(CreateSocketV4(true));
  uint16_t port = 0;
  ASSERT_TRUE(BindSocketV4(taken.get(), "127.0.0.1", 0) && listen(taken.get(), 1) == 0 &&
              GetSockNameV4(taken.get(), nullptr, &port));
  KX_ZtFtp ftp;
  ftp.AttachSource(&source);
  ASSERT_TRUE(ftp.SetPara(port, 40000, 1, "a.mkv", "u", "p"));
  int32_t status = 0;
  EXPECT_FALSE(ftp.Start(&status));
  EXPECT_EQ(status, kFtpStartBindFailed);
  EXPECT_EQ(ftp.ControlPort(), KX_ZtFtp::kDefaultControlPort);
  EXPECT_EQ(ftp.ServedName(), "");
  EXPECT_FALSE(ftp.Start(&status)) << "the source stayed attached after a failed start";
  EXPECT_EQ(status, kFtpStartRefused);
}

class KX_ZtFtpConcurrent : public ::testing::Test {
 protected:
  void StartDaemon() {
    ASSERT_TRUE(ftp_.AttachSource(&source_));
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(ftp_.SetPara(port_, 41000, 1, "movie.mkv", nullptr, nullptr));
    int32_t status = 0;
    ASSERT_TRUE(ftp_.Start(&status)) << "status " << status;
  }
  std::unique_ptr<FtpClient> Player() {
    auto p = std::make_unique<FtpClient>(Pause());
    EXPECT_TRUE(p->Connect(port_));
    return p;
  }

  FakeBlockSource source_{kFileSize, "movie.mkv"};
  KX_ZtFtp ftp_;
  uint16_t port_ = 0;
};

TEST_F(KX_ZtFtpConcurrent, ThreadsServePlayersAndAStopWithSessionsOpenEndsThemAll) {
  source_.SetAllFinished(true);
  source_.SetFinished(1, false);
  StartDaemon();
  EXPECT_FALSE(ftp_.SetPara(port_, 41000, 0, "other.mkv", nullptr, nullptr)) << "settings changed while running";
  EXPECT_EQ(ftp_.ServedName(), "movie.mkv");

  auto waiting = Player();  // in a transfer that waits for block 1
  ASSERT_TRUE(waiting->Login());
  OwnedSocket waiting_data = waiting->OpenPassive();
  ASSERT_EQ(waiting->Command("RETR movie.mkv"), "150 Now start data transfer");
  auto passive = Player();  // with a data port open
  ASSERT_TRUE(passive->Login());
  OwnedSocket passive_data = passive->OpenPassive();
  ASSERT_TRUE(passive_data.valid());
  auto typing = Player();  // half a command line
  ASSERT_EQ(typing->Line(), "220 Welcom");
  ASSERT_TRUE(typing->Send("USER pla"));
  auto silent = Player();
  ASSERT_EQ(silent->Line(), "220 Welcom");
  // The fifth reads a range the daemon has, while the first still waits.
  auto reader = Player();
  ASSERT_TRUE(reader->Login());
  OwnedSocket data = reader->OpenPassive();
  ASSERT_EQ(reader->Command("REST " + std::to_string(2 * kZtBlockSize)), "350 Restart at (1048576)");
  ASSERT_EQ(reader->Command("RETR /movie.mkv"), "150 Now start data transfer");
  EXPECT_TRUE(reader->ReadToEnd(data) == source_.Tail(2 * int64_t{kZtBlockSize}));
  EXPECT_EQ(reader->Line(), "226 Transfer done");
  auto sixth = Player();
  EXPECT_TRUE(sixth->ClosedWithoutReply()) << "a sixth player got a session";

  ftp_.Stop();
  EXPECT_FALSE(ftp_.IsRunning());
  for (FtpClient* p : {waiting.get(), passive.get(), typing.get(), silent.get(), reader.get()})
    EXPECT_TRUE(p->ClosedWithoutReply(1s)) << "a session outlived the stop";
  EXPECT_FALSE(ConnectLoopback(port_).valid()) << "the control port is still open";
}

TEST_F(KX_ZtFtpConcurrent, ARestartServesAgainOnTheSamePort) {
  source_.SetAllFinished(true);
  for (int run = 0; run < 2; ++run) {
    if (run == 0) {
      StartDaemon();
    } else {
      ASSERT_TRUE(ftp_.AttachSource(&source_));
      ASSERT_TRUE(ftp_.SetPara(port_, 41000, 1, "movie.mkv", nullptr, nullptr));
      int32_t status = 0;
      ASSERT_TRUE(ftp_.Start(&status)) << "the restart did not bind its port again: status " << status;
    }
    auto p = Player();
    ASSERT_TRUE(p->Login());
    OwnedSocket data = p->OpenPassive();
    ASSERT_EQ(p->Command("RETR movie.mkv"), "150 Now start data transfer");
    EXPECT_TRUE(p->ReadToEnd(data) == source_.Tail(0)) << "run " << run;
    EXPECT_EQ(p->Line(), "226 Transfer done");
    ftp_.Stop();
  }
}

}  // namespace
