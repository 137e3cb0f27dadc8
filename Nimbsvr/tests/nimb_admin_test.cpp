// The administration verbs: their reply lines, and an administrator's
// session over TCP to a running node that changes values and reads them
// back in the status texts; a guest gets none of them.
#include <gtest/gtest.h>

#include <string>

#include "Nimbsvr/nimb_lines.h"
#include "Nimbsvr/tests/nimb_list_lines.h"
#include "Nimbsvr/tests/node_fixture.h"
#include "transfer_formats/nimb_command_lines.h"
#include "base/alog_credential.h"

namespace {

using namespace node_test;
using namespace nimb_list_test;

constexpr const char* kAdminName = "$keeper";
constexpr const char* kAdminPass = "Admin42";

TEST(NimbAdminLines, GoldenLinesEncodeAndDecode) {
  NimbRadmReply radm;
  radm.value = 64;
  EXPECT_EQ(radm.Encode(), "200 command ok [64]\r\n");
  NimbLogLevelReply level;
  level.level = 100;
  EXPECT_EQ(level.Encode(), "200 Reset log level to 100\r\n");
  NimbBanReply ban;
  ban.slot = 3;
  EXPECT_EQ(ban.Encode(), "200 Ban command OK [3]\r\n");
  NimbOutOfRangeReply range;
  range.count = 40;
  EXPECT_EQ(range.Encode(), "450 40 Out of range\r\n");
  NimbBroadcastReply broadcast;
  broadcast.count = 2;
  EXPECT_EQ(broadcast.Encode(), "200 Command ok :2\r\n");
  NimbVersionReply version;
  version.update_url = "http://update.example/nimb";
  EXPECT_EQ(version.Encode(), "200 1 50 *http://update.example/nimb\r\n");
  NimbStreamUrlsReply urls;
  urls.first = "a";
  EXPECT_EQ(urls.Encode(), "200 a<?|?>\r\n");
  NimbStartValuesReply keys;
  keys.first = 0xABCDEF0123456789ull;
  keys.second = 0x10;
  EXPECT_EQ(keys.Encode(), "200 ABCDEF0123456789 10\r\n");
  NimbAdvertTotalReply total;
  total.entries = 3;
  total.choices = 5000000000;
  EXPECT_EQ(total.Encode(), "200 Total adv items:3 ,request times:5000000000\r\n");
  NimbAdvertTotalReply total_back;
  ASSERT_TRUE(total_back.Decode(total.Encode()));
  EXPECT_EQ(total_back.choices, 5000000000);
  NimbAdvertItemReply item;
  EXPECT_EQ(item.Encode(), "200 -1 -1 ?\r\n");
  item.weight = 7;
  item.hits = 12;
  item.address = "http://ads.example/a";
  EXPECT_EQ(item.Encode(), "200 7 12 http://ads.example/a\r\n");
  NimbAdvertItemReply item_back;
  ASSERT_TRUE(item_back.Decode(item.Encode()));
  EXPECT_EQ(item_back.address, item.address);
  EXPECT_EQ(item_back.hits, 12);
  EXPECT_FALSE(item_back.Decode("200 7 x http://a\r\n"));
  NimbCommandResultReply result;
  EXPECT_EQ(result.Encode(), "400 Command failed\r\n");
  result.success = true;
  EXPECT_EQ(result.Encode(), "200 Command success\r\n");

  NimbSessionStateLine session;
  session.slot = 4;
  session.connected = true;
  session.user_class = -2;
  session.logged_in = true;
  session.ipv4 = 0x7F000001;
  session.address_high = 0x100007F;
  session.address_low = 0;
  session.online_seconds = 12;
  const std::string golden =
      "200 session=4 status=Connect userid=-2 login=Yes ipv4=127.0.0.1 full_ip=100007F:0 online_time=12 seconds\r\n";
  EXPECT_EQ(session.Encode(), golden);
  NimbSessionStateLine back;
  ASSERT_TRUE(back.Decode(golden));
  EXPECT_EQ(back.Encode(), golden);
  session.reply = false;
  session.connected = false;
  session.logged_in = false;
  EXPECT_EQ(session.Encode(),
            "Session=4 status=Break   userid=-2 login=No ipv4=127.0.0.1 full_ip=100007F:0 online_time=12 seconds\r\n");

  // Each record reads back what it wrote.
  EXPECT_TRUE(radm.Decode("200 command ok [64]\r\n") && radm.value == 64);
  EXPECT_TRUE(level.Decode(level.Encode()) && level.level == 100);
  EXPECT_TRUE(ban.Decode(ban.Encode()) && ban.slot == 3);
  EXPECT_TRUE(range.Decode(range.Encode()) && range.count == 40);
  EXPECT_TRUE(broadcast.Decode(broadcast.Encode()) && broadcast.count == 2);
  NimbVersionReply version_back;
  EXPECT_TRUE(version_back.Decode(version.Encode()) && version_back.update_url == version.update_url);
  NimbStreamUrlsReply urls_back;
  EXPECT_TRUE(urls_back.Decode("200 x<?|?>y\r\n") && urls_back.first == "x" && urls_back.second == "y");
  NimbStartValuesReply keys_back;
  EXPECT_EQ(keys_back.Decode(keys.Encode()), 3);
  EXPECT_EQ(keys_back.first, keys.first);
  NimbCommandResultReply result_back;
  EXPECT_TRUE(result_back.Decode("400 Command failed\r\n") && !result_back.success);
  for (const char* bad : {"200 command ok [x]\r\n", "200 command ok [4\r\n", "450 Out of range\r\n",
                          "200 session=1 status=Open userid=0 login=No ipv4=0.0.0.0 full_ip=0:0 online_time=0 seconds"}) {
    NimbRadmReply r;
    NimbOutOfRangeReply o;
    NimbSessionStateLine l;
    EXPECT_FALSE(r.Decode(bad) || o.Decode(bad) || l.Decode(bad)) << bad;
  }
}

TEST(NimbAdminLines, RadmArgumentTakesTheKeyFromTheStar) {
  struct Case {
    const char* argument;
    int fields;
    bool star;
    const char* key;
  };
  const Case cases[] = {
      {"1 4", 2, false, ""},
      {"19 0 *secret", 2, true, "*secret"},
      {"19 0 a*b*c\r\nRADM", 2, true, "*b*c"},
      {"19", 1, false, ""},
      {"x 1", 0, false, ""},
  };
  for (const Case& c : cases) {
    NimbRadmArgument a;
    a.Decode(c.argument);
    EXPECT_EQ(a.fields, c.fields) << c.argument;
    EXPECT_EQ(a.has_star, c.star) << c.argument;
    EXPECT_EQ(a.star_text, c.key) << c.argument;
  }
}

class NimbAdminConcurrent : public NimbNodeTest {
 protected:
  void StartAdminNode() {
    MakeRig(1);
    WriteConfig("Zt_MaxStartTask=10\nZt_PrepareNimbFilesNum=50\nMaximum_session=16\nExtension_session=0\n");
    WriteAccounts(kAdminName, kAdminPass);
    std::ofstream(home_ / "nimb8.txt", std::ios::binary) << "\n" << ServedLine(1, 4000, "seen.bin");
    char error[kServiceErrorBytes] = {};
    ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
  }
  // A connection past its greeting; the greeting in `greeting`.
  LineClient Open(std::string* greeting = nullptr) {
    LineClient c(Connect(kNode, "127.0.0.1"));
    const std::string line = c.ReadLine();
    EXPECT_FALSE(line.empty());
    if (greeting) *greeting = line;
    return c;
  }
  LineClient OpenAdmin() {
    LineClient c = Open();
    EXPECT_TRUE(c.Send(AlogLoginLine::FromCredentials(kAdminName, kAdminPass, 9).Encode() + "\r\n"));
    EXPECT_EQ(c.ReadLine().substr(0, 4), "235 ");
    return c;
  }
  static std::string Ask(LineClient& c, const std::string& line) {
    EXPECT_TRUE(c.Send(line + "\r\n"));
    return c.ReadLine();
  }
  // The INFO reply, all its lines.
  static std::string Info(LineClient& c) {
    EXPECT_TRUE(c.Send("INFO\r\n"));
    std::string text;
    for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine()) {
      text += line;
      if (line.rfind("200 ", 0) == 0) break;
    }
    return text;
  }
  static int32_t KeyFlag(const std::string& greeting) {
    ztp2p::NimbGreeting g;
    return g.Decode(greeting) >= 8 ? g.key_flag : -1;
  }
};

TEST_F(NimbAdminConcurrent, AdministratorChangesValuesAndSeesThemInTheStatusTexts) {
  StartAdminNode();
  LineClient admin = OpenAdmin();
  struct Change {
    const char* line;
    const char* reply;
  };
  // Ten work slots: thread counts up to 8; channels within their ranges.
  const Change changes[] = {
      {"RADM 1 9", "400 Command failed\r\n"},
      {"RADM 1 8", "200 command ok [8]\r\n"},
      {"RADM 3 2", "200 command ok [2]\r\n"},
      {"RADM 4 -1", "400 Command failed\r\n"},
      {"RADM 13 64", "200 command ok [64]\r\n"},
      {"RADM 12 4", "200 command ok [4]\r\n"},
      {"RADM 13 65", "400 Command failed\r\n"},
      {"RADM 13 4", "400 Command failed\r\n"},
      {"RADM 14 29", "400 Command failed\r\n"},
      {"RADM 15 64", "200 command ok [64]\r\n"},
      {"RADM 17 35", "400 Command failed\r\n"},
      {"RADM 11 1", "400 Command failed\r\n"},
      {"RADM 18 1", "200 command ok [100]\r\n"},
      {"RADM 18 -1", "200 command ok [-100]\r\n"},
      {"RADM 18 4", "400 Command failed\r\n"},
      {"RSLG 500", "200 Reset log level to 100\r\n"},
      {"RSLG -3", "200 Reset log level to 0\r\n"},
      {"VKEY 0", "200 0 0\r\n"},
      {"VKEY 50", "450 50 Out of range\r\n"},
      {"GSES 16", "450 16 Out of range\r\n"},
      {"DUMP anything", "200 .\r\n"},
      {"ADOP 0 1 2 3 4", "200  0 1 1 [no_use]\r\n"},
      {"ADMV", "200 <?|?>\r\n"},
      {"VERN", "200 1 50 *\r\n"},
  };
  for (const Change& c : changes) EXPECT_EQ(Ask(admin, c.line), c.reply) << c.line;
  const std::string info = Info(admin);
  EXPECT_NE(info.find("200-Port:4 pasv:64 "), std::string::npos) << info;
  EXPECT_NE(info.find(" extmemory:64\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("200 Thread min:2 , smart:8 ,"), std::string::npos) << info;
  EXPECT_NE(info.find("200-Maximum nimb files:50\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("200-Total active nimb files:1\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("200-Server version:1.50X64\r\n"), std::string::npos) << info;

  char keys[64];
  std::snprintf(keys, sizeof keys, "200 %llX %llX\r\n", static_cast<unsigned long long>(node_->StartValue(0)),
                static_cast<unsigned long long>(node_->StartValue(1)));
  EXPECT_EQ(Ask(admin, "GKEY"), keys);

  // The list reload adds the files new to it.
  std::ofstream(home_ / "nimb8.txt", std::ios::binary)
      << "\n" << ServedLine(1, 4000, "seen.bin") << ServedLine(2, 5000, "new.bin");
  EXPECT_EQ(Ask(admin, "RADM 0 0"), "200 command ok [1]\r\n");
  EXPECT_NE(Info(admin).find("200-Total active nimb files:2\r\n"), std::string::npos);

  // The reports write their files in the node's folder.
  EXPECT_EQ(Ask(admin, "SNAP"), "200 Command success\r\n");
  EXPECT_EQ(Ask(admin, "SCNT 0"), "200 Command success\r\n");
  const std::string snapshot = ReadWholeFile(home_ / "nsvrshot.txt");
  EXPECT_NE(snapshot.find("================New snap shot is created"), std::string::npos);
  EXPECT_NE(snapshot.find("Max session=16 , current session=1, max nimb file=50 , max nimb thread=10"),
            std::string::npos)
      << snapshot;
  EXPECT_NE(snapshot.find("Nimb file[1]: new.bin , local pathfile=D:\\files\\new.bin total require=0"),
            std::string::npos)
      << snapshot;
  const std::string counts = ReadWholeFile(home_ / "playcount.txt");
  EXPECT_NE(counts.find("[0] Filename=seen.bin | Ztlink="), std::string::npos) << counts;
  EXPECT_NE(counts.find(" | Filesize=5000 | download=0\n"), std::string::npos) << counts;
}

TEST_F(NimbAdminConcurrent, LoginKeySessionsAndBroadcasts) {
  StartAdminNode();
  LineClient admin = OpenAdmin();
  std::string greeting;
  Open(&greeting);
  EXPECT_EQ(KeyFlag(greeting), 0);
  const std::string key31(31, 'k');
  EXPECT_EQ(Ask(admin, "RADM 19 0 *" + key31), "200 command ok [0]\r\n");
  Open(&greeting);
  EXPECT_EQ(KeyFlag(greeting), 1) << "the new key is not asked for";
  EXPECT_EQ(Ask(admin, "RADM 19 0 *" + std::string(32, 'k')), "400 Command failed\r\n");
  Open(&greeting);
  EXPECT_EQ(KeyFlag(greeting), 1) << "a refused key cleared the old one";
  EXPECT_EQ(Ask(admin, "RADM 19 0 *"), "200 command ok [0]\r\n");
  Open(&greeting);
  EXPECT_EQ(KeyFlag(greeting), 0) << "a star alone did not clear the key";

  // Another session is banned by its slot; the sender's stays.
  ASSERT_TRUE(WaitSessions(1));
  LineClient other = Open();
  ASSERT_TRUE(WaitSessions(2));
  const std::string own = Ask(admin, "GSES 0");
  NimbSessionStateLine state;
  ASSERT_TRUE(state.Decode(own)) << own;
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.user_class, -2);
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.ipv4, 0x7F000001u);
  EXPECT_EQ(Ask(admin, "ABAN 1"), "200 Ban command OK [1]\r\n");
  EXPECT_TRUE(other.ClosedWithoutReply());
  EXPECT_TRUE(WaitSessions(1));
  EXPECT_EQ(Ask(admin, "ABAN 1"), "400 Command failed\r\n") << "a free slot was banned";
  EXPECT_EQ(Ask(admin, "ABAN 99"), "450 16 Out of range\r\n");
  ASSERT_TRUE(state.Decode(Ask(admin, "GSES 1")));
  EXPECT_FALSE(state.connected);

  // Broadcasts: one per 50 seconds of the node's clock.
  EXPECT_EQ(Ask(admin, "RMSG hello all"), "200 Command ok :0\r\n");
  EXPECT_EQ(Ask(admin, "PMSG again"), "400 Please wait a moment to retry\r\n");
  TestClock::Advance(50'000);
  EXPECT_EQ(Ask(admin, "PMSG " + std::string(513, 'x')), "400 Bad parameters\r\n");
  TestClock::Advance(50'000);
  EXPECT_EQ(Ask(admin, "PMSG again"), "200 Command ok :0\r\n");
}

TEST(NimbAdminLines, UaopArgumentReadsNumbersAndTheAddressAfterTheStar) {
  struct Case {
    const char* argument;
    int fields;
    int32_t sub_command, second, third;
    bool has_star;
    const char* address;
  };
  const Case cases[] = {
      {"3 40 *http://ads.example/x\r\n", 2, 3, 40, 0, true, "http://ads.example/x"},
      {"2 5 -7", 3, 2, 5, -7, false, ""},
      {"-1", 1, -1, 0, 0, false, ""},
      {"x 1", 0, 0, 0, 0, false, ""},
      {"3 1 *a*b", 2, 3, 1, 0, true, "a*b"},
  };
  for (const Case& c : cases) {
    NimbUaopArgument a;
    a.Decode(c.argument);
    EXPECT_EQ(a.fields, c.fields) << c.argument;
    if (c.fields > 0) {
      EXPECT_EQ(a.sub_command, c.sub_command) << c.argument;
    }
    if (c.fields > 1) {
      EXPECT_EQ(a.second, c.second) << c.argument;
    }
    if (c.fields > 2) {
      EXPECT_EQ(a.third, c.third) << c.argument;
    }
    EXPECT_EQ(a.has_star, c.has_star) << c.argument;
    EXPECT_EQ(a.address, c.address) << c.argument;
  }
}

TEST_F(NimbAdminConcurrent, AdvertListIsPickedListedChangedAndReloaded) {
  StartAdminNode();
  LineClient admin = OpenAdmin();
  LineClient anyone = Open();
  // No "htmladv.txt" at start: the list is empty and a reload fails. The
  // pick still counts, and the count outlives reloads.
  EXPECT_EQ(Ask(anyone, "ADUL"), "200 ?<?|?>?\r\n");
  EXPECT_EQ(Ask(admin, "UAOP -1"), "400 Command failed\r\n");
  std::ofstream(home_ / "htmladv.txt", std::ios::binary)
      << "; adverts\n3: http://ads.example/one\n1:http://ads.example/two\n";
  struct Step {
    const char* line;
    const char* reply;
  };
  const Step steps[] = {
      {"UAOP -1", "200 Ad list reloaded\r\n"},
      {"UAOP 0", "200 Total adv items:2 ,request times:1\r\n"},
      {"UAOP 1 0", "200 3 0 http://ads.example/one\r\n"},
      {"UAOP 1 5", "200 -1 -1 ?\r\n"},
      {"UAOP 1 -1", "450 Bad parameters\r\n"},
      {"UAOP 1 1024", "450 Bad parameters\r\n"},
      {"UAOP 1", "450 Bad parameters\r\n"},
      {"UAOP 2 1 40", "200 Command ok\r\n"},
      {"UAOP 1 1", "200 40 0 http://ads.example/two\r\n"},
      {"UAOP 2 1 -5", "400 Command failed\r\n"},
      {"UAOP 2 1 20000", "400 Command failed\r\n"},
      {"UAOP 2 9 5", "400 Command failed\r\n"},
      {"UAOP 2 1", "400 Command failed\r\n"},
      {"UAOP 1 1", "200 40 0 http://ads.example/two\r\n"},
      {"UAOP 3 6 *http://ads.example/three", "200 Command ok\r\n"},
      {"UAOP 1 2", "200 6 0 http://ads.example/three\r\n"},
      {"UAOP 3 6 *ftp://ads.example/no", "400 Command failed\r\n"},
      {"UAOP 3 0 *http://ads.example/zero", "400 Command failed\r\n"},
      {"UAOP 3 6 *http", "400 Command failed\r\n"},
      {"UAOP 3 6 http://ads.example/nostar", "400 Command failed\r\n"},
      {"UAOP -2 0", "200 Command ok\r\n"},
      {"UAOP -2 0", "400 Command failed\r\n"},
      {"UAOP 1 0", "200 -1 -1 ?\r\n"},
      {"UAOP 0", "200 Total adv items:2 ,request times:1\r\n"},
      {"UAOP 7", "500 Unknown command code\r\n"},
  };
  for (const Step& step : steps) EXPECT_EQ(Ask(admin, step.line), step.reply) << step.line;
  // Two entries left: each pick hands out both and counts a choice.
  EXPECT_EQ(Ask(anyone, "ADUL"), "200 http://ads.example/two<?|?>http://ads.example/three\r\n");
  EXPECT_EQ(Ask(admin, "UAOP 0"), "200 Total adv items:2 ,request times:2\r\n");
  EXPECT_EQ(Ask(admin, "UAOP 1 1"), "200 40 1 http://ads.example/two\r\n");
  // A guest may pick but not list.
  LineClient guest = Open();
  EXPECT_EQ(Ask(guest, std::string("USER ") + account_defaults::kGuestName).substr(0, 4), "200 ");
  EXPECT_EQ(Ask(guest, std::string("PASS ") + account_defaults::kGuestPassword), "230 Login as guest!\r\n");
  ASSERT_TRUE(guest.Send("UAOP 0\r\n"));
  EXPECT_TRUE(guest.ClosedWithoutReply());
  ASSERT_TRUE(admin.Send("UAOP\r\n"));
  EXPECT_TRUE(admin.ClosedWithoutReply());
}

TEST_F(NimbAdminConcurrent, GuestsAndArgumentlessAdminVerbsAreClosed) {
  StartAdminNode();
  for (const char* line : {"INFO", "RADM 1 4", "RSLG 5", "GSES 0", "SNAP", "RMSG hi", "DUMP x"}) {
    LineClient guest = Open();
    EXPECT_EQ(Ask(guest, std::string("USER ") + account_defaults::kGuestName).substr(0, 4), "200 ");
    EXPECT_EQ(Ask(guest, std::string("PASS ") + account_defaults::kGuestPassword), "230 Login as guest!\r\n");
    ASSERT_TRUE(guest.Send(std::string(line) + "\r\n"));
    EXPECT_TRUE(guest.ClosedWithoutReply()) << line;
  }
  for (const char* line : {"RADM", "RADM 1", "RSLG", "RSLG x", "DUMP", "ABAN", "GSES x", "VKEY", "ADOP 1 1 2 3 4",
                           "ADOP 0 1"}) {
    LineClient admin = OpenAdmin();
    ASSERT_TRUE(admin.Send(std::string(line) + "\r\n"));
    EXPECT_TRUE(admin.ClosedWithoutReply()) << line;
  }
  // Information verbs answer any session.
  LineClient anyone = Open();
  EXPECT_EQ(Ask(anyone, "VERN"), "200 1 50 *\r\n");
  EXPECT_EQ(Ask(anyone, "ADMV"), "200 <?|?>\r\n");
  EXPECT_EQ(Ask(anyone, "GKEY").substr(0, 4), "200 ");
}

}  // namespace
