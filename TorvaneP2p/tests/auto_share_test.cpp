#include "TorvaneP2p/data/auto_share.h"

#include <gtest/gtest.h>

#include "transfer_formats/zt_link.h"
#include "platform/clock.h"
#include "test_support.h"

namespace {

using client_test::ReadFile;
using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

TEST(AutoShareFile, FoldAndLineMatchTheGoldenValues) {
  EXPECT_EQ(FoldString64("abc"), 0x0000000001393874ULL);
  EXPECT_EQ(FoldString64(""), 0u);
  AutoShareLine line;
  line.size = 1000;
  line.seed_seconds = 3600;
  line.start_time = 0x65000000;
  line.path = "/srv/a.bin";
  line.link = "Zt:|8|0|0|1000|1|2|3|4|5|6|0|0|0|0*a.bin";
  EXPECT_EQ(EncodeAutoShareLine(line),
            "120|1000|277453DA40D84B68|0|0|E10|0|65000000|7DD98804F0B779BE|0|0?/srv/a.bin*??*"
            "Zt:|8|0|0|1000|1|2|3|4|5|6|0|0|0|0*a.bin");
}

class AutoShare : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a.bin", std::string(1000, 'a'));
    WriteFile(dir_ / "a.bin.zt", "hash");
    char link[ztp2p::kZtLinkBufferBytes];
    const ztp2p::ZtHash3 quick{{1, 2, 3}}, total{{4, 5, 6}};
    ztp2p::MakeZtlText("a.bin", 1000, 0, quick, total, 0, false, link, sizeof link, true, true);
    link_ = link;
  }
  AutoShareLine Line(int64_t seed, int64_t start) const {
    AutoShareLine line;
    line.size = 1000;
    line.seed_seconds = seed;
    line.start_time = start;
    line.path = dir_ / "a.bin";
    line.link = link_;
    return line;
  }
  bool LoadLine(const std::string& text, AutoShareState& state) {
    WriteFile(path_, text + "\r\n");
    return LoadAutoShareFile(state, path_);
  }
  TempFolder dir_;
  std::string path_ = dir_ / "autoshare.txt";
  std::string link_;
};

TEST_F(AutoShare, SavedChoiceLoadsBack) {
  AutoShareState state;
  state.enabled = 1;
  state.seed_seconds = 3600;
  state.start_time = GetTimeOfDay();
  state.file.name = "a.bin";
  state.file.folder = dir_.Path();
  state.file.size = 1000;
  state.file.link = link_;
  ASSERT_TRUE(SaveAutoShareFile(state, path_));
  EXPECT_EQ(client_test::FileMode(path_), 0600u);

  AutoShareState loaded;
  ASSERT_TRUE(LoadAutoShareFile(loaded, path_));
  EXPECT_EQ(loaded.enabled, 1);
  EXPECT_EQ(loaded.loaded, 1);
  EXPECT_EQ(loaded.running, 0);
  EXPECT_EQ(loaded.seed_seconds, 3600);
  EXPECT_EQ(loaded.start_time, state.start_time);
  EXPECT_EQ(loaded.file.name, "a.bin");
  EXPECT_EQ(loaded.file.folder, dir_.Path());
  EXPECT_EQ(loaded.file.link, link_);
  EXPECT_EQ(loaded.quick_hash, (ztp2p::ZtHash3{{1, 2, 3}}));
  EXPECT_EQ(loaded.total_hash, (ztp2p::ZtHash3{{4, 5, 6}}));

  state.enabled = 0;
  EXPECT_FALSE(SaveAutoShareFile(state, path_));
  EXPECT_FALSE(fs::exists(path_)) << "turning auto share off deletes the file";
}

TEST_F(AutoShare, SeedTimesAndExpiry) {
  const int64_t now = GetTimeOfDay();
  struct Case {
    const char* what;
    int64_t seed, start;
    bool loads;
    int64_t loaded_seed;
    bool file_stays;
  } cases[] = {
      {"300 seconds become 600", 300, now, true, 600, true},
      {"0 never ends", 0, now - 100000000, true, 0, true},
      {"negative means without end", -5, now - 100000000, true, 0, true},
      {"two hours ago for two hours", 7200, now - 7200, false, 0, false},
      {"ending within the margin", 7200, now - 7200 + 100, false, 0, false},
      {"ending after the margin", 7200, now - 7200 + 200, true, 7200, true},
  };
  for (const Case& c : cases) {
    AutoShareState state;
    EXPECT_EQ(LoadLine(EncodeAutoShareLine(Line(c.seed, c.start)), state), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(state.seed_seconds, c.loaded_seed) << c.what;
    }
    EXPECT_EQ(fs::exists(path_), c.file_stays) << c.what;
  }
}

TEST_F(AutoShare, DamagedOrStaleChoicesLeaveAutoShareOff) {
  const int64_t now = GetTimeOfDay();
  std::string edited_path = EncodeAutoShareLine(Line(0, now));
  edited_path.replace(edited_path.find("a.bin*"), 5, "b.bin");
  WriteFile(dir_ / "b.bin", std::string(1000, 'b'));
  WriteFile(dir_ / "b.bin.zt", "hash");
  AutoShareLine other_size = Line(0, now);
  other_size.size = 999;
  AutoShareLine wrong_name = Line(0, now);
  wrong_name.path = dir_ / "b.bin";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"path edited by hand", edited_path},
      {"size differs from the file", EncodeAutoShareLine(other_size)},
      {"path names another file than the link", EncodeAutoShareLine(wrong_name)},
      {"kind", "121" + EncodeAutoShareLine(Line(0, now)).substr(3)},
      {"no numbers", "hello?world*??*Zt:|abcdefgh"},
      {"too short", "120|1"},
  };
  for (const Case& c : cases) {
    AutoShareState state;
    state.enabled = 1;
    EXPECT_FALSE(LoadLine(c.text, state)) << c.what;
    EXPECT_EQ(state.enabled, 0) << c.what;
  }
  fs::remove(dir_ / "a.bin.zt");
  AutoShareState state;
  EXPECT_FALSE(LoadLine(EncodeAutoShareLine(Line(0, now)), state)) << "the hash file is missing";
  EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
