// The download-count report's forms and the reports' refusals.
#include "Nimbsvr/nimb_status_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Nimbsvr/CmdSession.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/tests/nimb_list_lines.h"
#include "Nimbsvr/tests/node_test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace nimb_list_test;

class NimbStatusTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("nimb_texts_" + std::to_string(getpid()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "nimb8.txt", std::ios::binary)
        << "\n" << ServedLine(1, 1000, "never.bin") << ServedLine(2, 2000, "asked.bin");
    ASSERT_TRUE(files_.Allocate(4, false));
    ASSERT_EQ(files_.LoadNimbList((folder_ / "nimb8.txt").c_str(), 1800000000), 2);
    files_.Entry(1).download_requests = 5;
    ASSERT_TRUE(sessions_.Allocate(2));
    InitZtWorkSlot(slot_, 0);
    sources_.values = &values_;
    sources_.sessions = &sessions_;
    sources_.files = &files_;
    sources_.slots = &slot_;
    sources_.slot_count = 1;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Counts(int32_t form) {
    const fs::path path = folder_ / ("counts" + std::to_string(form) + ".txt");
    EXPECT_TRUE(WriteDownloadCounts(sources_, path.string(), form));
    return ReadWholeFile(path);
  }

  fs::path folder_;
  NimbServerValues values_;
  NimbFileTable files_;
  CmdSessionTable sessions_;
  ZtWorkSlot slot_;
  NimbStatusSources sources_;
};

TEST_F(NimbStatusTexts, DownloadCountFormsAndUnrequestedFiles) {
  const std::string link = LinkOf("never.bin", 1000, 1);
  ASSERT_FALSE(link.empty());
  struct Case {
    int32_t form;
    std::string asked_line;
    bool lists_never_asked;
  };
  const Case cases[] = {
      {0, "[1] Filename=asked.bin | Ztlink=" + LinkOf("asked.bin", 2000, 2) + " | Filesize=2000 | download=5\n", true},
      {1, "[1] Filename=asked.bin | Filesize=2000 | download=5\n", false},
      {2, "[1] Filename=asked.bin | Pathfile=D:\\files\\asked.bin | Filesize=2000 | download=5\n", false},
      {3, "[1] Filename=asked.bin | Ztlink=" + LinkOf("asked.bin", 2000, 2) + " | Filesize=2000 | download=5\n", false},
      {8, "[1] Filename=asked.bin | download=5\n", false},
  };
  for (const Case& c : cases) {
    const std::string text = Counts(c.form);
    EXPECT_EQ(text.rfind("\n\nNimb and zt download count, time=", 0), 0u) << c.form;
    EXPECT_NE(text.find(c.asked_line), std::string::npos) << c.form << "\n" << text;
    EXPECT_EQ(text.find("never.bin") != std::string::npos, c.lists_never_asked) << c.form << "\n" << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << c.form;
  }
  EXPECT_NE(Counts(0).find("[0] Filename=never.bin | Ztlink=" + link + " | Filesize=1000 | download=0\n"),
            std::string::npos);
}

TEST_F(NimbStatusTexts, ReportsRefuseLongPathsAndFilesThatDoNotOpen) {
  const std::string long_path = (folder_ / std::string(kStatusPathLimit, 'p')).string();
  EXPECT_FALSE(WriteSnapshot(sources_, long_path, true));
  EXPECT_FALSE(WriteDownloadCounts(sources_, long_path, 0));
  const std::string missing = (folder_ / "no_such_folder" / "nsvrshot.txt").string();
  EXPECT_FALSE(WriteSnapshot(sources_, missing, true));
  EXPECT_FALSE(WriteDownloadCounts(sources_, missing, 0));
  // Two snapshots append; the detailed one lists the served files.
  const std::string path = (folder_ / "nsvrshot.txt").string();
  ASSERT_TRUE(WriteSnapshot(sources_, path, false));
  ASSERT_TRUE(WriteSnapshot(sources_, path, true));
  const std::string text = ReadWholeFile(path);
  const size_t second = text.rfind("================New snap shot is created");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(text.find("================New snap shot is created"), second);
  EXPECT_EQ(text.find("Nimb file["), text.find("Nimb file[0]: never.bin", second));
  EXPECT_NE(text.find("Daemon thread , last tick=0 , current tick="), std::string::npos);
}

}  // namespace
