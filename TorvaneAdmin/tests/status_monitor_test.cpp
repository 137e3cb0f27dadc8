// The status monitor and the command words over real shared-memory blocks:
// the lines of both servers, the language file's formats, the blocks that
// cannot be shown (none, too small, another version, a group that does not
// admit the operator) and commands that are neither lost nor overwritten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <grp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TorvaneAdmin/remote_commands.h"
#include "TorvaneAdmin/status_format.h"
#include "TorvaneAdmin/status_text.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "base/AuthStatusBlock.h"
#include "base/Jq_WinMapFile.h"
#include "base/KX_IniRW.h"
#include "base/NimbStatusBlock.h"

namespace {

using namespace admin_test;


// A block made as a server makes it.
class ServerBlock {
 public:
  ServerBlock(const std::string& name, uint32_t bytes, int64_t group = Jq_MapSecurity::kNone) {
    security_.mode = kStatusBlockMode;
    security_.group = group;
    file_.SetName(name.c_str());
    file_.SetCreateMode(true);
    file_.SetMaxSize(0, bytes);
    file_.SetAccess(Jq_WinMapFile::kFileMapWrite);
    file_.SetSecurity(&security_);
    opened_ = file_.Open();
  }
  bool opened() const { return opened_; }
  int64_t* words() { return static_cast<int64_t*>(file_.GetView()); }

 private:
  Jq_MapSecurity security_;
  Jq_WinMapFile file_;
  bool opened_ = false;
};

std::string UniqueName(const char* what) { return std::string("Global\\AdminTest_") + what + std::to_string(getpid()); }

class StatusMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  StatusBlockPlace NimbPlace() const { return {nimb_name_, kNimbStatusBlockBytes, -1}; }
  StatusBlockPlace AuthPlace() const { return {auth_name_, kAuthStatusBlockBytes, -1}; }

  std::string nimb_name_ = UniqueName("nimb");
  std::string auth_name_ = UniqueName("auth");
};

TEST_F(StatusMonitor, LiveBlocksGiveEveryFigureLineOfBothServers) {
  ServerBlock nimb(nimb_name_, kNimbStatusBlockBytes);
  ServerBlock auth(auth_name_, kAuthStatusBlockBytes);
  ASSERT_TRUE(nimb.opened() && auth.opened());
  int64_t* w = nimb.words();
  w[0] = kNimbStatusVersion, w[1] = 1, w[2] = 86400 + 3661, w[10] = 100, w[11] = 200, w[12] = 30, w[13] = 6;
  for (int i = 20; i <= 25; ++i) w[i] = i;
  for (int i = 30; i <= 45; ++i) w[i] = i;
  w[38] = 3 * 1048576 + 5, w[39] = 7 * 1048576, w[98] = 98;
  int64_t* a = auth.words();
  a[1] = 10100, a[2] = 0, a[3] = 500, a[4] = 36, a[5] = 4, a[21] = 0x1'0000'0003, a[22] = 1024, a[24] = 1, a[25] = 2;
  a[27] = 1, a[28] = 300, a[30] = 9, a[31] = 8, a[40] = 4096, a[41] = 2048;

  const std::string text = BuildNimbStatusText(2, ReadStatusBlock(NimbPlace()), nullptr) +
                           BuildAuthStatusText(3, ReadStatusBlock(AuthPlace()), nullptr);
  const std::vector<std::string> expected = {
      "Nimb service already started",
      "Service ready, nimb torvane core run in Open mode",
      "Nimb program version:1.50 [X64]",
      "Service start time:1970-1-2 01:01:01",
      "Torvane core connect times:43 , online:44 , maximum user:42 , Jfile channel:41 ,total download request:45",
      "physical memory 3MB[3145733] virtual memory 7MB[7340032]",
      "TCP list:100 Maximum nimb files:200 Maximum nimb threads:30 IP protocol:IPV6",
      "Service command count: all:20 fail:21 [22:23] connections:24 total:25",
      "Seed thread: active thread:30 busy thread:31 waiting thread:32 active nimb files:33",
      "Nimb DNS: sub site:34 success:35 nimb request:36 external seeds:37 Upload[zt]:98",
      "",
      "",
      "Torvane auth service already started",
      "Torvane auth service version:1.00 [X64]",
      "Torvane auth service start time:1970-1-1 0:0:0",
      "Max user :500 , service port:36 , ip protocol:IPV4",
      "Min share size=1024 , Guest :enable ,Warning speed=300",
      "Database login type=1 , database thread num=2",
      "Main thread : 9 - 8 - 0 - 0",
      "Online user:3 , download:4096 , upload:2048",
      "",
      "",
  };
  EXPECT_EQ(SplitStatusRows(text), expected);
}

TEST_F(StatusMonitor, StatesDecideTheHeaderAndWhetherTheBlockIsRead) {
  const StatusBlockCopy none = ReadStatusBlock(NimbPlace());
  EXPECT_EQ(BuildNimbStatusText(0, none, nullptr), "Nimb service not installed\r\n\r\n\r\n");
  EXPECT_EQ(BuildNimbStatusText(-1, none, nullptr), "Nimb service not installed\r\n\r\n\r\n");
  EXPECT_EQ(BuildAuthStatusText(1, none, nullptr), "Torvane auth service not started\r\n\r\n\r\n");
  ServerBlock nimb(nimb_name_, kNimbStatusBlockBytes);
  EXPECT_EQ(BuildNimbStatusText(2, ReadStatusBlock(NimbPlace()), nullptr),
            "Nimb service already started\r\nNimb service not ready now\r\n\r\n\r\n");
}

TEST_F(StatusMonitor, BlocksThatCannotBeShownSayWhy) {
  ServerBlock small(nimb_name_, 4096);
  ServerBlock other_version(auth_name_, kAuthStatusBlockBytes);
  other_version.words()[1] = 20300;
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"no block", BuildAuthStatusText(2, ReadStatusBlock({UniqueName("none"), kAuthStatusBlockBytes, -1}), nullptr),
       "No status block"},
      {"too small", BuildNimbStatusText(2, ReadStatusBlock(NimbPlace()), nullptr), "fewer than 32768"},
      {"other version", BuildAuthStatusText(2, ReadStatusBlock(AuthPlace()), nullptr), "another version (20300)"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.text.find("Failed to open process map file\r\n"), std::string::npos) << c.what << ": " << c.text;
    EXPECT_NE(c.text.find(c.reason), std::string::npos) << c.what << ": " << c.text;
    EXPECT_EQ(c.text.find("version:"), std::string::npos) << c.what << " printed figures: " << c.text;
  }
}

TEST_F(StatusMonitor, AnOperatorOutsideTheServersGroupIsToldWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const gid_t servers = 4242;  // a group nobody is not in
  ServerBlock block(auth_name_, kAuthStatusBlockBytes, servers);
  ASSERT_TRUE(block.opened());
  block.words()[1] = 10100;
  const std::string outside = ReadAsNobody(AuthPlace(), {});
  EXPECT_EQ(outside.substr(0, 2), std::to_string(static_cast<int>(BlockAccess::kNotInGroup)) + ":") << outside;
  EXPECT_NE(outside.find("not in the group 4242"), std::string::npos) << outside;
  const std::string member = ReadAsNobody(AuthPlace(), {servers});
  EXPECT_EQ(member, std::to_string(static_cast<int>(BlockAccess::kOpened)) + ":")
      << "a member of the servers' group could not read the block";
}

TEST_F(StatusMonitor, ABlockOfAnotherUserThanTheServiceIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A block planted by user nobody, read by a member of its group who is
  // told that the service runs as some other user. The child says when its
  // block is whole (a block seen between its creation and its sizing would
  // read as too short).
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    gid_t none[] = {kNobody};
    if (setgroups(1, none) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    ServerBlock planted(auth_name_, kAuthStatusBlockBytes);
    const StatusBlockCopy as_self = ReadStatusBlock(AuthPlace());
    if (!planted.opened() || as_self.access != BlockAccess::kOpened) _exit(3);
    if (write(ready[1], "1", 1) != 1) _exit(4);
    // Another reader of the same group (here: root) must not trust it.
    pause();
  }
  close(ready[1]);
  char made = 0;
  const bool planted = read(ready[0], &made, 1) == 1;
  close(ready[0]);
  if (!planted) {
    int status = 0;
    waitpid(child, &status, 0);
    FAIL() << "the child could not plant its block (exit " << WEXITSTATUS(status) << ")";
  }
  const StatusBlockCopy foreign = ReadStatusBlock({auth_name_, kAuthStatusBlockBytes, 12345});
  const StatusBlockCopy trusted = ReadStatusBlock({auth_name_, kAuthStatusBlockBytes, kNobody});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The killed creator could not remove its name.
  shm_unlink(Jq_WinMapFile::PosixName(auth_name_).c_str());
  EXPECT_EQ(foreign.access, BlockAccess::kForeignOwner) << foreign.detail;
  EXPECT_EQ(trusted.access, BlockAccess::kOpened) << trusted.detail;
}

TEST_F(StatusMonitor, LanguageFormatsReplaceOnlyWithTheSameValues) {
  TempFolder folder("admin_language");
  WriteFile(folder.path() / "lang.ini",
            "[Service_output_string]\n"
            "output_nimbtcp=  short\n"                                  // 5 bytes: kept built-in
            "output_nimbcmd=Cmd %I64d/%I64d [%I64d:%I64d] %I64d %I64d\n"  // same values: used
            "output_nimbthread=Threads %s %I64d %I64d %I64d\n"          // a text for a number: ignored
            "output_nimbdns=%n%I64d %I64d %I64d %I64d %I64d\n"          // %n: ignored
            "output_authversion=Auth %d.%02d (%s)\n");
  KX_IniRW language;
  language.Open((folder.path() / "lang.ini").c_str());
  ServerBlock nimb(nimb_name_, kNimbStatusBlockBytes);
  ServerBlock auth(auth_name_, kAuthStatusBlockBytes);
  nimb.words()[0] = kNimbStatusVersion;
  auth.words()[1] = 100;
  const std::string text = BuildNimbStatusText(2, ReadStatusBlock(NimbPlace()), &language) +
                           BuildAuthStatusText(2, ReadStatusBlock(AuthPlace()), &language);
  for (const char* line : {"\r\nTCP list:0 ", "\r\nCmd 0/0 [0:0] 0 0\r\n", "\r\nSeed thread: active thread:0",
                           "\r\nNimb DNS: sub site:0", "\r\nAuth 1.00 (X86)\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << text;
  }
}

TEST(StatusFormat, ConversionsMustAgreeInNumberOrderAndKind) {
  const char* builtin = "A:%d.%02d [%s] %I64d\r\n";
  const struct {
    const char* format;
    bool same;
  } cases[] = {
      {"B %d-%d <%s> %I64d", true},   {"B %5d %-3d %.4s %lld", true}, {"B %d %d %s", false},
      {"B %d %s %d %I64d", false},    {"B %d %d %s %d", false},        {"B %d %d %s %I64d %d", false},
      {"B %d %d %s %n", false},       {"B %*d %d %s %I64d", false},   {"B %d %d %s %I64d %", false},
      {"100%% %d %d %s %I64d", true}, {"B %999d %d %.999s %I64d", true},
      {"B %1000d %d %s %I64d", false}, {"B %d %d %.99999999999999999999s %I64d", false},
  };
  EXPECT_FALSE(SameConversions(std::string("B %d %02\0d %s %I64d", 18), builtin)) << "a NUL inside a conversion";
  for (const auto& c : cases) EXPECT_EQ(SameConversions(c.format, builtin), c.same) << c.format;
  EXPECT_EQ(FormatStatusLine("%d|%02d|%s|%I64d", {int64_t{0x1'0000'0007}, int64_t{3}, std::string("x"),
                                                   int64_t{0x1'0000'0007}}, 999),
            "7|03|x|4294967303");
  EXPECT_EQ(FormatStatusLine(std::string(2000, 'y') + "%d", {int64_t{1}}, 999).size(), 999u);
}

TEST_F(StatusMonitor, CommandsAreWrittenOnceAndNeverOverwriteAnUntakenOne) {
  ServerBlock nimb(nimb_name_, kNimbStatusBlockBytes);
  ServerBlock auth(auth_name_, kAuthStatusBlockBytes);
  RemoteCommandReport report = SendNimbReloadCommand(2, NimbPlace());
  EXPECT_TRUE(report.written);
  EXPECT_EQ(report.row, "Success send remote command for nimbsvr to reload seed file");
  EXPECT_EQ(nimb.words()[100], 1);
  report = SendNimbReloadCommand(2, NimbPlace());
  EXPECT_FALSE(report.written) << "a second command replaced one the node had not taken";
  EXPECT_NE(report.row.find("not yet taken"), std::string::npos) << report.row;
  NimbStatusTakeCommand(*reinterpret_cast<NimbStatusBlock*>(nimb.words()));
  EXPECT_TRUE(SendNimbReloadCommand(3, NimbPlace()).written) << "a paused service takes commands too";

  report = SendAuthBanAllCommand(1, AuthPlace());
  EXPECT_FALSE(report.written);
  EXPECT_EQ(auth.words()[80], 0) << "a command reached a stopped service";
  report = SendAuthBanAllCommand(2, AuthPlace());
  EXPECT_TRUE(report.written);
  EXPECT_EQ(auth.words()[80], -1);
  EXPECT_EQ(SplitStatusRows(report.row).size(), 3u);
  AuthStatusTakeControl(*reinterpret_cast<AuthStatusBlock*>(auth.words()));
  EXPECT_TRUE(SendAuthCommand(2, 42, AuthPlace()).written);
  EXPECT_EQ(auth.words()[80], 42);

  EXPECT_FALSE(SendAuthCommand(2, 7, {UniqueName("none"), kAuthStatusBlockBytes, -1}).written);
}

TEST(AuthCommandNumber, TypedTextsReadAsScanfWould) {
  const struct {
    const char* typed;
    std::optional<int64_t> number;
  } cases[] = {{"  42  ", 42}, {"-2", -2}, {"12abc", 12}, {"0", std::nullopt},
               {"abc", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}, {"+7", 7}};
  for (const auto& c : cases) EXPECT_EQ(ReadAuthCommandNumber(c.typed), c.number) << '"' << c.typed << '"';
}

// Rows wider than the list are broken at blanks, inside a word only where
// no blank fits, never inside a character; nothing of the text is lost.
TEST(StatusRowWrap, LongRowsBreakAtBlanksAndKeepEveryCharacter) {
  // One unit per byte; "é" is two bytes.
  const auto bytes = [](const std::string& row) { return static_cast<int>(row.size()); };
  const struct {
    const char* row;
    int width;
    std::vector<std::string> rows;
  } cases[] = {
      {"short", 10, {"short"}},
      {"it is left stopped: port in use", 20, {"it is left stopped:", "    port in use"}},
      {"abcdefghijkl", 8, {"abcdefgh", "    ijkl"}},
      {"ab \xC3\xA9\xC3\xA9\xC3\xA9", 7, {"ab", "    \xC3\xA9", "    \xC3\xA9", "    \xC3\xA9"}},
      {"ab\xC3\xA9\xC3\xA9\xC3\xA9", 7, {"ab\xC3\xA9\xC3\xA9", "    \xC3\xA9"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> rows = WrapStatusRow(c.row, c.width, bytes);
    EXPECT_EQ(rows, c.rows) << c.row;
    for (const std::string& row : rows) EXPECT_LE(bytes(row), c.width) << c.row;
  }
}

}  // namespace
