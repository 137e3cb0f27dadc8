// The mini FTP daemon in front of real transfer cores in the hosts of the
// test rig, read by a real FTP client (curl) in the downloader's host: a
// file played while it downloads, seeks that steer the download, and bad
// players beside a good one.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Ztp2p/KX_ZtCore2.h"
#include "Ztp2p/KX_ZtFtp.h"
#include "transfer_formats/zt_types.h"
#include "platform/clock.h"
#include "tests/rig/rig_gtest.h"
#include "zt_ftp_test_support.h"
#include "zt_host.h"
#include "zt_rig_hosts.h"

namespace {

using namespace ztp2p;
using namespace zt_rig;
using namespace std::chrono_literals;

constexpr uint16_t kSeedPort = 47500;
constexpr uint16_t kGetPort = 47600;
constexpr uint16_t kFtpPort = 2100;
constexpr const char* kName = "movie.mkv";
constexpr const char* kServedName = "play0001.mkv";  // made from the task's extension

std::string DataRoot() {
  struct statvfs fs {};
  if (access("/dev/shm", W_OK) == 0 && statvfs("/dev/shm", &fs) == 0 &&
      static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) > 512 * kMiB)
    return "/dev/shm";
  return "/tmp";
}

std::string Url(const std::string& name = kServedName) {
  return "ftp://127.0.0.1:" + std::to_string(kFtpPort) + "/" + name;
}

// The bytes [first, last] of a file.
std::string FileRange(const std::string& path, int64_t first, int64_t last) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(first);
  std::string out(static_cast<size_t>(last - first + 1), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string FileText(const std::string& path) { return FileRange(path, 0, std::filesystem::file_size(path) - 1); }

// Runs curl in a rig host; its exit status, and what it printed in `output`.
int Curl(rig::NetRig& r, int host, std::vector<std::string> args, std::string* output = nullptr) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "60"});
  return r.RunProgramIn(host, args, output);
}

class KX_ZtFtpRig : public ::testing::Test {
 protected:
  void MakeSource(int64_t size) {
    ASSERT_TRUE(data_.Ok());
    size_ = size;
    source_ = data_.Folder("source") + kName;
    ASSERT_TRUE(MakeFile(source_, size, 91)) << "could not write the test file";
    link_ = zt_host::MakeSeedFiles(source_);
    ASSERT_FALSE(link_.empty()) << "no link for the test file";
  }
  // Starts a core in `host` (a seed of `folder`'s copy, or a download into
  // it) and the daemon in front of it, both inside the host.
  void StartCoreAndDaemon(rig::NetRig& r, int host, const std::string& folder, bool seed, const char* user = nullptr,
                          const char* password = nullptr) {
    zt_host::CoreOptions o;
    o.basePort = kGetPort;
    o.portChannels = 1;
    bool started = false;
    int32_t status = 0;
    ASSERT_TRUE(r.RunIn(host, [&] {
      started = zt_host::StartCore(core_, link_, folder, seed, o) && ftp_.AttachCore(&core_) &&
                ftp_.SetPara(kFtpPort, 2200, 1, nullptr, user, password) && ftp_.Start(&status);
    }));
    ASSERT_TRUE(started) << "the core or the daemon did not start: status " << status;
  }
  void TearDown() override {
    ftp_.Stop();
    core_.StopCore();
  }

  DataDir data_{DataRoot()};
  int64_t size_ = 0;
  std::string source_, link_;
  KX_ZtCore2 core_;
  KX_ZtFtp ftp_;  // stops before the core it reads
};

TEST_F(KX_ZtFtpRig, APlayerReadsTheFileWhileItDownloadsAndItsSeeksSteerTheDownload) {
  rig::RigOptions options;
  options.hosts = 2;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(40 * kMiB + 77);  // 81 blocks
  SeedRun seed(*r, 0, data_, source_, kName);
  ASSERT_TRUE(seed.Start(link_, kSeedPort)) << seed.run.Log();
  const std::string folder = data_.Folder("get");
  StartCoreAndDaemon(*r, 1, folder, false);
  KX_BlockTaskMgr& mgr = core_.files.BlockMgr();

  // The player asks for the file before the download has any of it: the
  // read waits at block 0, which becomes the stream position.
  const std::string played = folder + "played";
  rig::NsProcess player;
  ASSERT_TRUE(r->StartProgramIn(1, player, {"curl", "-sS", "--max-time", "120", "-o", played, Url()},
                                folder + "curl.log"));
  ASSERT_TRUE(rig::WaitUntil([&] { return mgr.OrderMode() == 1; }, 20s)) << "the read never reached the task";
  EXPECT_EQ(mgr.Position(), 0u);
  EXPECT_EQ(mgr.FinishedCount(), 0u);
  EXPECT_TRUE(player.Running()) << "the player ended before the download began: " << ReadText(folder + "curl.log");

  // The download begins; the blocks it finishes follow the read, from the
  // start of the file on.
  Endpoint seed_at;
  ASSERT_TRUE(zt_host::ParseEndpoint(EndpointText(0, seed.boundPort), &seed_at));
  zt_host::AddSeeds(core_, {seed_at});
  std::string out_of_order;
  const bool ended = rig::WaitUntil(
      [&] {
        const uint32_t n = mgr.FinishedCount();
        for (uint32_t b = 0; b < n && out_of_order.empty(); ++b)
          if (!mgr.IsBlockFinished(b))
            out_of_order = "block " + std::to_string(b) + " missing with " + std::to_string(n) + " finished";
        return !out_of_order.empty() || !player.Running();
      },
      120s);
  ASSERT_TRUE(ended) << "the player did not finish";
  EXPECT_EQ(out_of_order, "") << "the download did not follow the read";
  int status = -1;
  ASSERT_TRUE(player.Wait(5s, &status));
  EXPECT_EQ(status, 0) << ReadText(folder + "curl.log");
  EXPECT_EQ(Compare(source_, played), "") << "the played file is not the source";

  // A second player seeks: the head, a range near the end, one in the
  // middle. Each read is the source's bytes, and the stream position jumps
  // with it (to the blocks of the range, or a few past them, as the daemon
  // may send ahead of what the player takes).
  const uint32_t blocks = static_cast<uint32_t>(ZtBlockCount(size_));
  const int64_t middle = 20 * kMiB + 1234;
  const struct {
    int64_t first, last;
  } seeks[] = {{0, 99999}, {size_ - 300000, size_ - 1}, {middle, middle + 999999}};
  constexpr uint32_t kAhead = 16;
  for (const auto& s : seeks) {
    const std::string part = folder + "part";
    const std::string range = std::to_string(s.first) + "-" + std::to_string(s.last);
    std::string said;
    ASSERT_EQ(Curl(*r, 1, {"--range", range, "-o", part, Url()}, &said), 0) << range << ": " << said;
    EXPECT_TRUE(FileText(part) == FileRange(source_, s.first, s.last)) << "range " << range << " differs";
    const uint32_t first = static_cast<uint32_t>(s.first / kZtBlockSize);
    const uint32_t last = std::min(blocks - 1, static_cast<uint32_t>(s.last / kZtBlockSize) + kAhead);
    const uint32_t position = mgr.Position();
    EXPECT_TRUE(position >= first && position <= last)
        << "after range " << range << " the position is block " << position << ", not " << first << ".." << last;
  }
}

TEST_F(KX_ZtFtpRig, BadPlayersAreRefusedWhileAGoodOneIsServed) {
  rig::RigOptions options;
  options.hosts = 1;
  TV_MAKE_RIG_OR_SKIP(r, options);
  MakeSource(3 * kMiB + 5);
  const std::string folder = data_.Folder("seed");
  std::filesystem::copy_file(source_, folder + kName);
  std::filesystem::copy_file(source_ + ".zt", folder + kName + ".zt");
  StartCoreAndDaemon(*r, 0, folder, true, "player", "secret");
  const std::string url = Url();
  const std::string got = folder + "got";

  // Players with their own sockets, made inside the host.
  auto pause = [] { SleepMs(1); };
  std::vector<std::unique_ptr<zt_ftp_test::FtpClient>> held;
  auto connect = [&](bool expect_greeting) {
    auto p = std::make_unique<zt_ftp_test::FtpClient>(pause);
    ASSERT_TRUE(r->RunIn(0, [&] { ASSERT_TRUE(p->Connect(kFtpPort)); }));
    if (expect_greeting) {
      EXPECT_EQ(p->Line(), "220 Welcom");
    } else {
      EXPECT_TRUE(p->ClosedWithoutReply()) << "a sixth player got a session";
    }
    held.push_back(std::move(p));
  };
  connect(true);  // says nothing
  connect(true);  // bad lines, then a good login and bad paths
  zt_ftp_test::FtpClient& bad = *held.back();
  EXPECT_EQ(bad.Command(std::string(5000, 'A')), "500 Command line too long");
  EXPECT_EQ(bad.Command("XRMD /"), "500 Unknown command");
  EXPECT_EQ(bad.Command("USER player"), "331 Username OK");
  EXPECT_EQ(bad.Command("PASS secret"), "230 Login OK");
  EXPECT_EQ(bad.Command("SIZE ../" + std::string(kServedName)), "550 No such file");
  EXPECT_EQ(bad.Command("CWD /../.."), "550 No such directory!");
  OwnedSocket bad_data;
  ASSERT_TRUE(r->RunIn(0, [&] { bad_data = bad.OpenPassive(); }));
  ASSERT_TRUE(bad_data.valid());
  EXPECT_EQ(bad.Command("RETR /../../etc/passwd"), "550 No such file");

  // Meanwhile good players read the file: passively, actively, and as a
  // listing; a wrong password is refused.
  std::string said;
  EXPECT_EQ(Curl(*r, 0, {"-u", "player:secret", "-o", got, url}, &said), 0) << said;
  EXPECT_EQ(Compare(source_, got), "") << "the passive read differs";
  EXPECT_EQ(Curl(*r, 0, {"-u", "player:secret", "-P", "127.0.0.1", "-o", got, url}, &said), 0) << said;
  EXPECT_EQ(Compare(source_, got), "") << "the active read differs";
  EXPECT_EQ(Curl(*r, 0, {"-u", "player:secret", "ftp://127.0.0.1:" + std::to_string(kFtpPort) + "/"}, &said), 0);
  EXPECT_NE(said.find(" 3145733 May 01 01:01 " + std::string(kServedName)), std::string::npos) << "listing: " << said;
  EXPECT_NE(Curl(*r, 0, {"-u", "player:wrong", "-o", got, url}, &said), 0) << "a wrong password read the file";

  // A second client on the data port of another gets nothing of the file.
  connect(true);
  zt_ftp_test::FtpClient& owner = *held.back();
  ASSERT_EQ(owner.Command("USER player"), "331 Username OK");
  ASSERT_EQ(owner.Command("PASS secret"), "230 Login OK");
  OwnedSocket owner_data, intruder;
  ASSERT_TRUE(r->RunIn(0, [&] {
    const std::optional<std::string> pasv = owner.Command("PASV");
    const auto reply = pasv ? ZtFtpPasvReply::Decode(*pasv) : std::nullopt;
    ASSERT_TRUE(reply);
    owner_data = zt_ftp_test::ConnectLoopback(reply->port);
    intruder = zt_ftp_test::ConnectLoopback(reply->port);
  }));
  ASSERT_EQ(owner.Command("RETR " + std::string(kServedName)), "150 Now start data transfer");
  EXPECT_TRUE(owner.ReadToEnd(owner_data) == FileText(source_)) << "the owner of the data port lost the file";
  EXPECT_EQ(owner.Line(), "226 Transfer done");
  if (intruder.valid()) {
    char byte = 0;
    EXPECT_LE(recv(intruder.get(), &byte, 1, 0), 0) << "the second data client got file bytes";
  }

  // Five players hold every session; a sixth is closed without a word.
  connect(true);
  connect(true);
  connect(false);
  // The stop ends all five sessions and frees what they held.
  ftp_.Stop();
  for (size_t i = 0; i + 1 < held.size(); ++i)
    EXPECT_TRUE(held[i]->ClosedWithoutReply(2s)) << "player " << i << " outlived the stop";
}

}  // namespace
