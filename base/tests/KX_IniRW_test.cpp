#include "base/KX_IniRW.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string JoinLines(const std::vector<std::string>& lines, const char* line_end) {
  std::string text;
  for (const std::string& line : lines) text += line + line_end;
  return text;
}

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kxini-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/test.ini";
  }
  void TearDown() override { fs::remove_all(root_); }

  void WriteFile(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary);
    out << bytes;
  }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  std::string path_;
};

TEST(IniLineRules, KeyHashFoldsOnlyAsciiLetters) {
  EXPECT_EQ(KX_IniRW::KeyHash("abc"), 0x0300000000636261u);
  EXPECT_EQ(KX_IniRW::KeyHash("ABC"), KX_IniRW::KeyHash("abc"));
  // The eighth byte wraps to b0; b7 holds the length.
  EXPECT_EQ(KX_IniRW::KeyHash("abcdefgh"), 0x0867666564636200u | ('a' ^ 'h'));
  EXPECT_EQ(KX_IniRW::KeyHash(nullptr), 0u);
  EXPECT_EQ(KX_IniRW::KeyHash(""), 0u);
  EXPECT_EQ(KX_IniRW::KeyHash(std::string(2001, 'a').c_str()), 0u) << "texts over 2000 bytes hash to 0";
  EXPECT_NE(KX_IniRW::KeyHash(std::string(2000, 'a').c_str()), 0u);
  EXPECT_NE(KX_IniRW::KeyHash("\xC3\x89"), KX_IniRW::KeyHash("\xC3\xA9")) << "non-ASCII bytes must not fold";
}

TEST(IniLineRules, ClassifyLineTakesTheFirstRuleThatHolds) {
  struct Case {
    const char* text;
    int32_t kind;
  };
  const std::string too_long = "k=" + std::string(1999, 'v');
  const Case cases[] = {
      {nullptr, 3}, {"", 3},         {"a", 0},    {too_long.c_str(), 0},
      {"[]", 4},    {"[a=b]", 1},    {"[a]", 1},  {";a=b", 0},
      {"/a=b", 0},  {"=x", 4},       {"a==b", 2}, {"a=1 ;x", 2},
      {"abc", 4},   {"[a", 4},       {"=a=b", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KX_IniRW::ClassifyLine(c.text), c.kind) << "line: " << (c.text ? c.text : "(null)");
  }
}

TEST_F(IniFileTest, CrLfAndLfFilesReadAlike) {
  const std::vector<std::string> lines = {"; comment", "   [Net]", "  Port=5", "Name=  a b  ", "",
                                          "Size = 6", "[Other]", "Port=9"};
  for (const char* line_end : {"\r\n", "\n"}) {
    WriteFile(JoinLines(lines, line_end));
    KX_IniRW ini;
    ini.Open(path_.c_str());
    EXPECT_EQ(ini.GetInt("net", "PORT"), 5) << "with line end " << (line_end[0] == '\r' ? "CR LF" : "LF");
    std::string name;
    EXPECT_TRUE(ini.GetStringTo("Net", "name", name));
    EXPECT_EQ(name, "a b  ") << "leading blanks go, trailing blanks stay";
    EXPECT_STREQ(ini.GetString("Net", "Name"), "  a b  ");
    EXPECT_EQ(ini.GetInt("Other", "Port"), 9);
    EXPECT_EQ(ini.GetString("Net", "Size"), nullptr) << "a key is found only when its \"=\" follows it";
  }
}

TEST_F(IniFileTest, CrLfFileOfFullLengthLinesIsRewrittenByteForByte) {
  // 1998 bytes and CR LF read as one line of 1998 bytes and a LF, as a file
  // opened in text mode reads: no extra empty line may appear.
  const std::vector<std::string> lines = {"[s]", "k=" + std::string(1996, 'x'), "  ", "[t]", "a=1"};
  const std::string original = JoinLines({"[s]", "k=" + std::string(1996, 'x'), "", "[t]", "a=1"}, "\r\n");
  WriteFile(JoinLines(lines, "\r\n"));
  KX_IniRW ini;
  ini.Open(path_.c_str());
  EXPECT_EQ(std::string(ini.GetString("s", "k")), std::string(1996, 'x'));
  ASSERT_TRUE(ini.WriteString("t", "a", "1"));
  ini.Close();
  EXPECT_EQ(ReadFile(), original) << "the rewritten file differs from the file read";
}

TEST_F(IniFileTest, NamesMatchFoldingOnlyAsciiLetters) {
  WriteFile(JoinLines({"[Net]", "Port=5", "[\xC3\x9C" "ber]", "Gr\xC3\x96\xC3\x9F" "e=7"}, "\r\n"));
  KX_IniRW ini;
  ini.Open(path_.c_str());
  struct Case {
    const char* section;
    const char* key;
    int32_t value;
  };
  const Case cases[] = {
      {"net", "PORT", 5},
      {"NET", "port", 5},
      {"\xC3\x9C" "BER", "gR\xC3\x96\xC3\x9F" "E", 7},
      {"\xC3\xBC" "ber", "Gr\xC3\x96\xC3\x9F" "e", 0},  // lower-case Ü is another byte
      {"\xC3\x9C" "ber", "Gr\xC3\xB6\xC3\x9F" "e", 0},  // lower-case Ö likewise
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.GetInt(c.section, c.key), c.value) << "section " << c.section << " key " << c.key;
  }
}

TEST_F(IniFileTest, LongLineIsHeldAsTwoLines) {
  // 2500 bytes: the first 1999 are one key line, the remaining 501 another.
  const std::string first = "k=" + std::string(1997, 'x');
  const std::string rest = "j=" + std::string(499, 'y');
  WriteFile(JoinLines({"[s]", first + rest}, "\n"));
  KX_IniRW ini;
  ini.Open(path_.c_str());
  ASSERT_NE(ini.GetString("s", "k"), nullptr);
  EXPECT_EQ(std::string(ini.GetString("s", "k")), std::string(1997, 'x'));
  ASSERT_NE(ini.GetString("s", "j"), nullptr) << "the rest of a long line must read as a line of its own";
  EXPECT_EQ(std::string(ini.GetString("s", "j")), std::string(499, 'y'));
  ASSERT_TRUE(ini.WriteString("s", "j", "z"));
  ini.Close();
  EXPECT_EQ(ReadFile(), JoinLines({"[s]", first, "j=z"}, "\r\n"));
}

TEST_F(IniFileTest, OnlyTheFirst15000LinesAreHeldAndRewritten) {
  std::vector<std::string> lines = {"[s]"};
  for (int i = 1; i < 16000; ++i) lines.push_back("k" + std::to_string(i) + "=" + std::to_string(i));
  WriteFile(JoinLines(lines, "\n"));
  KX_IniRW ini;
  ini.Open(path_.c_str());
  EXPECT_EQ(ini.GetInt("s", "k14999"), 14999) << "line 15000 must be held";
  EXPECT_EQ(ini.GetString("s", "k15000"), nullptr) << "line 15001 must not be held";
  ASSERT_TRUE(ini.WriteInt("s", "k1", 100));
  ini.Close();
  lines.resize(15000);
  lines[1] = "k1=100";
  EXPECT_EQ(ReadFile(), JoinLines(lines, "\r\n"));
}

struct InsertCase {
  const char* name;
  std::vector<std::string> before;
  const char* section;
  const char* key;
  const char* value;
  std::vector<std::string> after;
};

TEST_F(IniFileTest, WritesGoWhereTheRulesPutThem) {
  const InsertCase cases[] = {
      {"new key before the blank line closing its section", {"[a]", "x=1", "", "[b]"}, "a", "k", "v",
       {"[a]", "x=1", "k=v", "", "[b]"}},
      {"new key as last but one line of its section", {"[a]", "x=1", "y=2", "[b]"}, "a", "k", "v",
       {"[a]", "x=1", "k=v", "y=2", "[b]"}},
      {"new key in an empty section", {"[a]", "[b]"}, "a", "k", "v", {"[a]", "k=v", "[b]"}},
      {"new key first in the last section", {"[b]", "p=1"}, "b", "k", "v", {"[b]", "k=v", "p=1"}},
      {"missing section appended", {"[b]", "p=1"}, "c", "k", "v", {"[b]", "p=1", "[c]", "k=v"}},
      {"existing key replaced in place, spelled as written", {"[n]", "a=0", "PORT=1", "z=2"}, "N", "Port",
       "7", {"[n]", "a=0", "Port=7", "z=2"}},
      {"first of two equal keys replaced", {"[a]", "x=1", "x=2"}, "a", "x", "9", {"[a]", "x=9", "x=2"}},
      {"first of two equal sections used", {"[a]", "x=1", "[a]", "y=2"}, "a", "y", "3",
       {"[a]", "y=3", "x=1", "[a]", "y=2"}},
      {"key with blank before its = is another key", {"[a]", "k =1"}, "a", "k", "2", {"[a]", "k=2", "k =1"}},
      {"missing value writes an empty one", {"[a]"}, "a", "k", nullptr, {"[a]", "k="}},
      {"header behind a byte-order mark is no header", {"\xEF\xBB\xBF[a]", "x=1"}, "a", "k", "v",
       {"\xEF\xBB\xBF[a]", "x=1", "[a]", "k=v"}},
  };
  for (const InsertCase& c : cases) {
    WriteFile(JoinLines(c.before, "\r\n"));
    {
      KX_IniRW ini;
      ini.Open(path_.c_str());
      EXPECT_TRUE(ini.WriteString(c.section, c.key, c.value)) << c.name;
    }
    EXPECT_EQ(ReadFile(), JoinLines(c.after, "\r\n")) << c.name;
  }
}

TEST_F(IniFileTest, MissingFileGetsCreatedWithHeaderAndKey) {
  // The path is written Windows-style; the file helpers turn "\" into "/".
  std::string windows_path = root_ + "\\new.ini";
  KX_IniRW ini;
  ini.Open(windows_path.c_str());
  EXPECT_EQ(ini.GetString("s", "k"), nullptr);
  EXPECT_EQ(ini.GetInt("s", "k"), 0);
  ASSERT_TRUE(ini.WriteString("s", "k", "v"));
  EXPECT_FALSE(fs::exists(root_ + "/new.ini")) << "nothing may reach the disk before the close";
  ini.Close();
  std::ifstream in(root_ + "/new.ini", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[s]\r\nk=v\r\n");
}

TEST_F(IniFileTest, ChangedFileIsRewrittenWholeAndUnchangedFileIsLeftAlone) {
  const std::string original = "  [a]\n  x=1\n; note\n\n\n";
  WriteFile(original);
  {
    KX_IniRW ini;
    ini.Open(path_.c_str());
    EXPECT_EQ(ini.GetInt("a", "x"), 1);
  }
  EXPECT_EQ(ReadFile(), original) << "reads alone must not rewrite the file";

  KX_IniRW ini;
  ini.Open(path_.c_str());
  ASSERT_TRUE(ini.WriteInt("a", "y", 2));
  // Opening another file saves the changed one first.
  ini.Open((root_ + "/other.ini").c_str());
  EXPECT_EQ(ReadFile(), "[a]\r\ny=2\r\nx=1\r\n; note\r\n")
      << "leading blanks and empty lines at the end are not held, every line ends in CR LF";
}

TEST_F(IniFileTest, ValuesReadAsNumbersLikePercentD) {
  WriteFile(JoinLines({"[n]", "a=  -12abc", "b=abc", "c=+7", "d=\t 3", "e=- 4", "f=99999999999",
                       "g=-99999999999", "h=-9223372036854775808", "i=12345678901", "j=99999999999999999999"},
                      "\n"));
  KX_IniRW ini;
  ini.Open(path_.c_str());
  struct Case {
    const char* key;
    int32_t as_int;
    int64_t as_int64;
  };
  const Case cases[] = {
      {"a", -12, -12},
      {"b", 0, 0},
      {"c", 7, 7},
      {"d", 3, 3},
      {"e", 0, 0},
      {"f", INT32_MAX, 99999999999},
      {"g", INT32_MIN, -99999999999},
      {"h", INT32_MIN, INT64_MIN},
      {"i", INT32_MAX, 12345678901},
      {"j", INT32_MAX, INT64_MAX},
      {"missing", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.GetInt("n", c.key), c.as_int) << "key " << c.key;
    EXPECT_EQ(ini.GetInt64("n", c.key), c.as_int64) << "key " << c.key;
  }
  ASSERT_TRUE(ini.WriteInt("n", "min", INT32_MIN));
  ASSERT_TRUE(ini.WriteInt64("n", "min64", INT64_MIN));
  EXPECT_STREQ(ini.GetString("n", "min"), "-2147483648");
  EXPECT_STREQ(ini.GetString("n", "min64"), "-9223372036854775808");
}

TEST_F(IniFileTest, ValueCopiedIntoBufferOnlyWhenItFits) {
  WriteFile("[s]\nk=   abcd \n");
  KX_IniRW ini;
  ini.Open(path_.c_str());
  char buffer[8];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_FALSE(ini.GetStringTo("s", "k", buffer, 5)) << "a value of the buffer size must not fit";
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(ini.GetStringTo("s", "k", buffer, 6));
  EXPECT_STREQ(buffer, "abcd ");
  EXPECT_FALSE(ini.GetStringTo("s", "missing", buffer, 8));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(ini.GetStringTo("s", "k", buffer, 0));
  EXPECT_FALSE(ini.GetStringTo("s", "k", nullptr, 8));
  std::string out = "stale";
  EXPECT_FALSE(ini.GetStringTo("s", "missing", out));
  EXPECT_EQ(out, "") << "the out string must be emptied first";
}

TEST_F(IniFileTest, WritesHoldingLineBreaksAreRefusedAndChangeNothing) {
  const std::string original = "[s]\nk=1\n";
  WriteFile(original);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"s", "k", "2\r\n[x]"}, {"s", "k", "2\nk2=3"}, {"s", "k", "2\r"},
      {"s", "k\n", "2"},      {"s", "a\rb", "2"},    {"s\n", "k", "2"},
      {"n\r\n[s", "k", "2"},
  };
  KX_IniRW ini;
  ini.Open(path_.c_str());
  for (const Case& c : cases) {
    EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value)) << "a line break in a name or value was written";
  }
  EXPECT_STREQ(ini.GetString("s", "k"), "1");
  ini.Close();
  EXPECT_EQ(ReadFile(), original) << "a refused write must leave the file untouched";
}

TEST_F(IniFileTest, RefusedNamesAndClosedObjects) {
  KX_IniRW closed;
  EXPECT_FALSE(closed.WriteString("s", "k", "v")) << "a write on a closed object";
  EXPECT_EQ(closed.GetString("s", "k"), nullptr);
  closed.Open(nullptr);
  EXPECT_FALSE(closed.WriteString("s", "k", "v")) << "a null path leaves the object closed";

  KX_IniRW ini;
  ini.Open(path_.c_str());
  EXPECT_FALSE(ini.WriteString(nullptr, "k", "v"));
  EXPECT_FALSE(ini.WriteString("", "k", "v"));
  EXPECT_FALSE(ini.WriteString("s", nullptr, "v"));
  EXPECT_FALSE(ini.WriteString("s", "", "v"));
  const std::string longest_section(1997, 's');
  EXPECT_TRUE(ini.WriteString(longest_section.c_str(), "k", "v"));
  EXPECT_STREQ(ini.GetString(longest_section.c_str(), "k"), "v");
  EXPECT_FALSE(ini.WriteString(std::string(1998, 's').c_str(), "k", "v"));
  EXPECT_TRUE(ini.WriteString("s", std::string(2000, 'k').c_str(), "v"));
  EXPECT_FALSE(ini.WriteString("s", std::string(2001, 'k').c_str(), "v"));
  ini.Close();
  EXPECT_FALSE(ini.Save()) << "saving a closed object would wipe the file";
  EXPECT_FALSE(ReadFile().empty());
}

TEST_F(IniFileTest, EmptyPathHoldsWritesInMemoryButCannotSave) {
  KX_IniRW ini;
  ini.Open("");
  ASSERT_TRUE(ini.WriteString("s", "k", "v"));
  EXPECT_STREQ(ini.GetString("s", "k"), "v");
  EXPECT_FALSE(ini.Save());
}

TEST_F(IniFileTest, SaveReportsAWriteThatFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to make writes fail";
  WriteFile("[s]\nk=1\n");
  KX_IniRW ini;
  ini.Open(path_.c_str());
  ASSERT_TRUE(ini.WriteString("s", "k", "2"));
  EXPECT_TRUE(ini.Save());
  fs::remove(path_);
  fs::create_symlink("/dev/full", path_);
  EXPECT_FALSE(ini.Save()) << "a save whose writes failed was reported as done";
}

TEST_F(IniFileTest, CloseAfterASuccessfulSaveWritesNothingMore) {
  KX_IniRW ini;
  ini.Open(path_.c_str());
  ASSERT_TRUE(ini.WriteString("s", "k", "1"));
  ASSERT_TRUE(ini.Save());
  fs::remove(path_);
  ini.Close();
  EXPECT_FALSE(fs::exists(path_)) << "the close wrote the saved table a second time";
}

}  // namespace

namespace {

// What a reader of settings learns about a file it could not use: the file
// named, why, and that the defaults stand; the file itself stays as it was.
TEST_F(IniFileTest, SettingsWarningsNameTheFileAndWhy) {
  static const char kRandom[] = "\x8f\x01\x00\xff[x\x00\n\xd3=\x07";
  std::string random_bytes(kRandom, sizeof kRandom - 1);
  random_bytes.resize(64, '\x9c');
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
    bool folder;
    std::string expected;  // "" when nothing is to be told
  };
  const Case cases[] = {
      {"good", "; note\n[S]\nPort=28\nName=x\n", false, ""},
      {"missing", "", false, ""},
      {"comments only", "; nothing set yet\n", false, ""},
      {"random bytes", random_bytes, false, " is not a text file (it holds NUL bytes); the defaults are used"},
      {"folder", "", true, " cannot be read (Is a directory); the defaults are used"},
      {"no section", "Port=28\n", false, " holds no [section] line: it is no settings file; the defaults are used"},
      {"bad number", "[S]\nPort=abc\nName=x\n", false, ", [S] Port=abc is not a number; its default is used"},
  };
  for (const Case& c : cases) {
    fs::remove_all(path_);
    if (c.folder) fs::create_directory(path_);
    if (!c.bytes.empty()) WriteFile(c.bytes);
    std::vector<std::string> warnings;
    {
      KX_IniRW ini;
      ini.Open(path_.c_str());
      ini.GetInt("S", "Port");
      ini.GetInt("S", "Port");
      ini.GetInt("S", "Missing");
      ini.GetStringTo("S", "Name", nullptr, 0);
      warnings = ini.SettingsWarnings();
    }
    if (c.expected.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings[0];
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_NE(warnings[0].find(path_ + c.expected), std::string::npos) << c.name << ": " << warnings[0];
    if (!c.folder) {
      EXPECT_EQ(ReadFile(), c.bytes) << c.name << ": the file was changed";
    }
  }
}

}  // namespace
