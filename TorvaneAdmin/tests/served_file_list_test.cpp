// The served-file list: its file read and written with the serving node's
// line codec, the refused names, a save that fails while it writes, the nimb
// links and the sort.
#include "TorvaneAdmin/served_file_list.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "served_list/nimb_list_file.h"
#include "Nimbsvr/tests/nimb_list_lines.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "share/share_links.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/KX_JfileUrlClass.h"

namespace fs = std::filesystem;
using admin_test::ReadFile;
using admin_test::TempFolder;
using admin_test::WriteFile;
using admin_test::PatternBytes;
using nimb_list_test::LineOf;

namespace {

// A file with its hash file and Zt link made as the processing makes them.
std::string MakeZtFile(const fs::path& path, size_t bytes) {
  WriteFile(path, PatternBytes(bytes, 'a'));
  char link[4000] = {};
  uint32_t total = 0;
  int32_t done = 0;
  EXPECT_TRUE(TZT2_MakeLocalFileForZtWithZtlAndProcess(path.c_str(), link, 2, &total, &done, nullptr)) << path;
  return link;
}

std::string JfileLinkOf(const fs::path& path) {
  JfileQuickHash hash;
  EXPECT_TRUE(ComputeJfileQuickHash(path.c_str(), hash));
  std::string link;
  EXPECT_TRUE(KX_JfileUrlClass().MakeUrl(path.filename().c_str(), static_cast<uint64_t>(hash.size), hash.word1,
                                         hash.word2, false, link));
  return link;
}

KX_ResData Record(const fs::path& path, int64_t size, std::string link, uint8_t state, uint8_t jfile_only) {
  KX_ResData item;
  item.folder = path.parent_path().string() + "/";
  item.name = path.filename().string();
  item.size = size;
  item.link = std::move(link);
  item.state = state;
  item.jfile_only = jfile_only;
  return item;
}

}  // namespace

TEST(ServedFileList, EveryRecordSurvivesSaveAndLoadWhileTheNodeSeesOnlyZtFiles) {
  TempFolder dir("served_roundtrip");
  const fs::path zt = dir.path() / "movie one.bin";
  const fs::path waiting = dir.path() / "waiting.bin";
  const fs::path jfile = dir.path() / "small.txt";
  const fs::path empty = dir.path() / "empty.txt";
  const std::string zt_link = MakeZtFile(zt, 700000);
  WriteFile(waiting, PatternBytes(5000, 'w'));
  WriteFile(jfile, PatternBytes(300, 'j'));
  WriteFile(empty, "");

  ServedFileList list;
  list.Items().push_back(Record(zt, 700000, zt_link, kResMade, 0));
  list.Items().push_back(Record(waiting, 5000, "", kResWaiting, 0));
  list.Items().push_back(Record(jfile, 300, JfileLinkOf(jfile), kResMade, 1));
  list.Items().push_back(Record(empty, 0, "", kResWaiting, 1));
  const std::string file = dir.Folder() + kServedListFile;
  ASSERT_EQ(list.Save(file), ServedSaveResult::kSaved);

  const std::string text = ReadFile(file);
  EXPECT_EQ(text.substr(0, 2), "\r\n") << "the list begins with an empty line";
  EXPECT_FALSE(fs::exists(file + kServedListBackupSuffix)) << "the backup is gone after a save that worked";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::others_read)
      << "the node, under its own account, can read the list";

  ServedFileList loaded;
  ASSERT_TRUE(loaded.Load(file));
  ASSERT_EQ(loaded.Items().size(), 4u) << text;
  for (size_t i = 0; i < 4; ++i) {
    const KX_ResData& want = list.Items()[i];
    const KX_ResData& got = loaded.Items()[i];
    EXPECT_EQ(got.FullPath(), want.FullPath());
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.link, want.link) << got.name;
    EXPECT_EQ(got.state, want.state) << got.name;
    EXPECT_EQ(got.jfile_only, want.jfile_only) << got.name;
  }

  KX_ZtListTask node_view;
  ASSERT_TRUE(node_view.LoadFile(file.c_str()));
  ASSERT_EQ(node_view.Count(), 1u) << "the node serves only the file whose Zt link is made";
  EXPECT_EQ(node_view.paths[0], zt.string());
  EXPECT_EQ(node_view.links[0], zt_link);
}

TEST(ServedFileList, LoadTakesOnlyZtLinesWhoseFilesStillMatch) {
  TempFolder dir("served_load");
  struct Case {
    const char* what;
    bool remove_data;
    bool remove_hash;
    int64_t recorded_delta;  // added to the real size in the line
    bool loaded;
    bool hash_kept;
  };
  const Case cases[] = {
      {"matching files", false, false, 0, true, true},
      {"data file missing (hash file is kept)", true, false, 0, false, true},
      {"hash file missing", false, true, 0, false, false},
      {"size changed (stale hash file deleted)", false, false, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = dir.path() / "data.bin";
    fs::remove(data.string() + ".zt");
    const std::string link = MakeZtFile(data, 123);
    if (c.remove_data) fs::remove(data);
    if (c.remove_hash) fs::remove(data.string() + ".zt");
    WriteFile(dir.path() / "list.txt", "\r\n" + LineOf(0, 123 + c.recorded_delta, data.string(), link));
    ServedFileList list;
    ASSERT_TRUE(list.Load((dir.path() / "list.txt").string()));
    EXPECT_EQ(list.Items().size(), c.loaded ? 1u : 0u);
    if (c.loaded) {
      EXPECT_EQ(list.Items()[0].state, kResMade);
      EXPECT_EQ(list.Items()[0].folder, dir.Folder());
      EXPECT_EQ(list.Items()[0].name, "data.bin");
    }
    EXPECT_EQ(fs::exists(data.string() + ".zt"), c.hash_kept);
  }
}

TEST(ServedFileList, LoadRefusesMalformedLinesAndFoldsDuplicates) {
  TempFolder dir("served_lines");
  const fs::path data = dir.path() / "Data.bin";
  const std::string link = MakeZtFile(data, 4096);
  const std::string path = data.string();
  const std::string same_other_case = dir.Folder() + "DATA.BIN";
  const std::string lines[] = {
      LineOf(0, 4096, "relative/Data.bin", link),                 // not absolute
      LineOf(0, 4096, dir.Folder(), link),                        // ends with its separator
      LineOf(0, 4096, path, "zt:1234"),                           // link of 7 bytes
      LineOf(0, 4096, path, "nonsense link text"),                // neither Zt nor Jfile
      "!0?4096?123?" + path + "*" + link + "\n",                // wrong check
      LineOf(0, 4096, path, link),                                // the one record
      LineOf(5, 4096, path, link),                                // duplicate line
  };
  std::string text = "\r\n";
  for (const std::string& line : lines) text += line;
  WriteFile(dir.path() / "list.txt", text);
  ServedFileList list;
  ASSERT_TRUE(list.Load((dir.path() / "list.txt").string()));
  ASSERT_EQ(list.Items().size(), 1u);
  EXPECT_EQ(list.Items()[0].FullPath(), path);
  EXPECT_TRUE(list.IsResourceListed(same_other_case, 4096)) << "listed whatever the letter case";
  EXPECT_FALSE(list.IsResourceListed(path, 4097));
}

TEST(ServedFileList, NamesThatWouldBreakTheLineFormatAreRefusedWithAMessage) {
  struct Case {
    const char* folder;
    std::string name;
    ServedNameCheck want;
  };
  const Case cases[] = {
      {"/srv/files/", "plain name.bin", ServedNameCheck::kOk},
      {"/srv/files/", "two\nlines.bin", ServedNameCheck::kLineBreak},
      {"/srv/files/", "carriage\rreturn.bin", ServedNameCheck::kLineBreak},
      {"/srv/fi\nles/", "a.bin", ServedNameCheck::kLineBreak},
      {"/srv/files/", std::string("nul\0byte", 8), ServedNameCheck::kLineBreak},
      {"/srv/files/", "what?.bin", ServedNameCheck::kSeparator},
      {"/srv/files/", "star*.bin", ServedNameCheck::kSeparator},
      {"/srv/fi*les/", "a.bin", ServedNameCheck::kSeparator},
      {"/srv/files/", "back\\slash.bin", ServedNameCheck::kSeparator},
      {"srv/files/", "a.bin", ServedNameCheck::kNotAbsolute},
      {"/srv/files/", "", ServedNameCheck::kEmptyName},
  };
  ServedFileList list;
  size_t want_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool added = false;
    EXPECT_EQ(list.AddServedFile(c.folder, c.name, 10, false, &added), c.want);
    EXPECT_EQ(added, c.want == ServedNameCheck::kOk);
    if (c.want != ServedNameCheck::kOk) {
      EXPECT_STRNE(ServedNameMessage(c.want), "");
    }
    if (added) ++want_count;
  }
  EXPECT_EQ(list.Items().size(), want_count);
  bool added = true;
  EXPECT_EQ(list.AddServedFile("/SRV/files/", "PLAIN NAME.bin", 10, false, &added), ServedNameCheck::kOk);
  EXPECT_FALSE(added) << "a file already listed in other letter case is not added again";
  ASSERT_EQ(list.Items().size(), want_count);
  EXPECT_EQ(list.Items()[0].state, kResWaiting);
}

TEST(ServedFileList, ASaveThatFailsWhileWritingLeavesTheOldFileWhole) {
  TempFolder dir("served_save_fail");
  const std::string file = dir.Folder() + kServedListFile;
  const std::string old_text = "\r\n" + LineOf(0, 10, "/srv/old.bin", "");
  WriteFile(file, old_text);

  ServedFileList list;
  for (int i = 0; i < 400; ++i) {
    bool added = false;
    list.AddServedFile("/srv/a rather long folder name for many bytes/", "file" + std::to_string(i), 10, false, &added);
  }
  ASSERT_GT(list.SaveText().size(), 16384u);
  // Writes past 8 KB fail (EFBIG) in this process only.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const ServedSaveResult result = list.Save(file);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);

  EXPECT_EQ(result, ServedSaveResult::kWriteFailed);
  EXPECT_EQ(ReadFile(file), old_text) << "the old list is still there, whole";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kServedListFile}) << "no temporary or backup file is left";
}

TEST(ServedFileList, NimbLinkCarriesHostPortFamilyAndHashWords) {
  const ZtHash3 quick{{0x10, 0x21, 0x400}};
  const ZtHash3 total{{0x1, 0x2, 0xABCDEF}};
  char zt_link[700] = {};
  ASSERT_GT(TZT2_MakeZtlByPara("a.bin", 123, 0, &quick, &total, 0, 0, zt_link, 1, 1), 10);
  struct Case {
    NimbLinkPlace place;
    const char* want;
  };
  const Case cases[] = {
      {{"localhost", 28, 4}, "nimb:localhost|28T|0|0||68|123|431|abcdef*YS5iaW4="},
      {{"files.example.lan", 2800, 6}, "nimb:files.example.lan|2800P|0|0||68|123|431|abcdef*YS5iaW4="},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(MakeNimbLink(zt_link, c.place, &out));
    EXPECT_EQ(out, c.want);
  }
  std::string out = "old";
  EXPECT_FALSE(MakeNimbLink("zt:not a link", {"files.example.lan", 28, 4}, &out));
  EXPECT_EQ(out, "");
  // No address, or one no peer can reach (a failed local probe): no link.
  for (const char* host : {"", "0.0.0.0", "::", "0:0:0:0:0:0:0:0"}) {
    out = "old";
    EXPECT_FALSE(MakeNimbLink(zt_link, {host, 28, 4}, &out)) << host;
    EXPECT_EQ(out, "") << host;
  }
}

TEST(ServedFileList, NimbLinksAndOutputsSkipJfileRecords) {
  TempFolder dir("served_outputs");
  const ZtHash3 quick{{1, 2, 3}};
  const ZtHash3 total{{4, 5, 6}};
  char zt_link[700] = {};
  ASSERT_GT(TZT2_MakeZtlByPara("z.bin", 99, 0, &quick, &total, 0, 0, zt_link, 1, 1), 10);
  ServedFileList list;
  list.Items().push_back(Record("/srv/z.bin", 99, zt_link, kResMade, 0));
  list.Items().push_back(Record("/srv/j.txt", 5, "Jfile:|8|1|5|1|1|*j.txt", kResMade, 1));
  list.Items().push_back(Record("/srv/w.bin", 7, "", kResWaiting, 0));
  const NimbLinkPlace place{"files.example.lan", 28, 4};
  EXPECT_EQ(list.RebuildNimbLinks(place), 1u);
  EXPECT_NE(list.Items()[0].nimb_link, "");
  EXPECT_EQ(list.Items()[1].nimb_link, "");

  const std::string output = dir.Folder() + kOutputNimbFile;
  const std::string nimb = list.NimbLinksOf({0, 1, 2, 7}, place);
  EXPECT_EQ(nimb, list.Items()[0].nimb_link + "\n");
  ASSERT_TRUE(AppendTextToFileUtf8(output, nimb));
  ASSERT_TRUE(AppendTextToFileUtf8(output, nimb));
  const std::string line = list.Items()[0].nimb_link;
  EXPECT_EQ(ReadFile(output), "\r\n" + line + "\r\n\r\n\r\n" + line + "\r\n\r\n");

  std::string rebuilt;
  ASSERT_TRUE(RebuildZtLink(zt_link, rebuilt));
  EXPECT_EQ(list.RebuiltLinksOf({0}), rebuilt + "\n");
}

TEST(ServedFileList, SortFollowsTheColumnAndDirection) {
  ServedFileList list;
  list.Items().push_back(Record("/srv/b.bin", 7, "", kResWaiting, 0));
  list.Items().push_back(Record("/srv/a.bin", 5, "", kResWaiting, 0));
  struct Case {
    int32_t column;
    bool descending;
    bool a_first;  // is the 5-byte "a.bin" before the 7-byte "b.bin"
  };
  for (const Case& c : {Case{2, false, true}, Case{2, true, false}, Case{1, false, true}, Case{1, true, false}}) {
    list.Sort(c.column, c.descending);
    EXPECT_EQ(list.Items()[0].name == "a.bin", c.a_first) << c.column << " " << c.descending;
  }
  const KX_ResData& x = list.Items()[0];
  const KX_ResData& y = list.Items()[1];
  EXPECT_FALSE(CompareResData(x, y, 0, false) || CompareResData(y, x, 0, false)) << "column 0 orders nothing";
}

TEST(ServedFileList, SavedLinesHaveTheNodesLineFormat) {
  ServedFileList list;
  bool added = false;
  list.AddServedFile("/srv/files/", "waiting.bin", 5000, false, &added);
  list.AddServedFile("/srv/files/", "empty.txt", 0, true, &added);
  EXPECT_EQ(list.SaveText(),
            "\r\n"
            "!0?5000?FAE29ED89C8C8B53?/srv/files/waiting.bin*\r\n"
            "!0?0?151D164267257464?/srv/files/empty.txt*\r\n");
}

TEST(ServedFileList, ALineHoldingANulByteIsNoRecord) {
  // The check of this line matches with and without the trailing NUL.
  const std::string line = "!0?300?F2E5B6A6C08FC0AF?/srv/files/small.txt*Jfile:|8|1A2B|12C|1|2|*small.txt";
  NimbListLine record;
  ASSERT_TRUE(DecodeNimbListRecord(line, &record));
  EXPECT_FALSE(DecodeNimbListRecord(line + std::string(1, '\0'), &record));
}
