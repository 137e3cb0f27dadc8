#include "TorvaneP2p/data/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TorvaneP2p/data/ClientWindowSink.h"
#include "Ztp2p/zt_hash.h"
#include "Ztp2p/zt_task_files.h"
#include "test_support.h"

namespace {

using client_test::QueueSink;
using client_test::SinkEvent;
using client_test::TempFolder;
using client_test::WriteFile;

TEST(CommandLine, ParsesBothModesAndReportsEveryFault) {
  struct Case {
    std::string line;
    CommandLineRequest::Kind kind;
    std::string text;
  } cases[] = {
      {"", CommandLineRequest::kNothing, ""},
      {"  1 z  ", CommandLineRequest::kNothing, ""},
      {"abc def", CommandLineRequest::kError, "Error: failed to scan the parameters"},
      {"12345", CommandLineRequest::kError, "Error: failed to scan the parameters"},
      {"2 anything", CommandLineRequest::kError, "Error: paramters unknown"},
      {"1 http://site.example/", CommandLineRequest::kError, "Error: unknown url found"},
      {"1 zt:123456", CommandLineRequest::kError, "Error: bad url size found"},
      {"1 zt:1234567", CommandLineRequest::kLink, "zt:1234567"},
      {" 1 JFILE://abcdef extra", CommandLineRequest::kLink, "JFILE://abcdef"},
      {"1 Nimb:host|28|x", CommandLineRequest::kLink, "Nimb:host|28|x"},
      {"0 a.zt", CommandLineRequest::kError, "Error: parameters or url error"},
      {"0 /" + std::string(1600, 'p'), CommandLineRequest::kError, "Error: parameters or url error"},
      {"0 /srv/f.bin.zt", CommandLineRequest::kCheckFile, "/srv/f.bin.zt"},
      {"1 zt:" + std::string(4000, 'x'), CommandLineRequest::kLink, "zt:" + std::string(2997, 'x')},
  };
  for (const Case& c : cases) {
    const CommandLineRequest request = ParseCommandLine(c.line);
    EXPECT_EQ(request.kind, c.kind) << c.line.substr(0, 40);
    EXPECT_EQ(request.text, c.text) << c.line.substr(0, 40);
  }
}

// Each program argument is one whole: a link or a path with blanks in it
// stays one, as the desktop hands it over.
TEST(CommandLine, ProgramArgumentsTakeTheLinkOrPathWhole) {
  const std::string nimb = "nimb:10.95.0.1|2828|Served file||8|1000|AB|CD*x y";
  struct Case {
    std::vector<std::string> args;
    CommandLineRequest::Kind kind;
    std::string text;
  } cases[] = {
      {{}, CommandLineRequest::kNothing, ""},
      {{"1", nimb}, CommandLineRequest::kLink, nimb},
      {{"1", "  zt:|my file|1234|  "}, CommandLineRequest::kLink, "zt:|my file|1234|"},
      {{"0", "/srv/my files/f.bin.zt"}, CommandLineRequest::kCheckFile, "/srv/my files/f.bin.zt"},
      {{"1", "http://site.example/a b"}, CommandLineRequest::kError, "Error: unknown url found"},
      {{"2", "zt:1234567"}, CommandLineRequest::kError, "Error: paramters unknown"},
      {{"1", "   "}, CommandLineRequest::kNothing, ""},
      {{"1", "zt:" + std::string(4000, 'x')}, CommandLineRequest::kLink, "zt:" + std::string(2997, 'x')},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"TorvaneP2p"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    const CommandLineRequest request = ParseProgramArguments(static_cast<int>(argv.size()), argv.data());
    const std::string named = c.args.empty() ? "" : c.args.back().substr(0, 40);
    EXPECT_EQ(request.kind, c.kind) << named;
    EXPECT_EQ(request.text, c.text) << named;
  }
}

TEST(CommandLine, LinkGoesToTheNewTaskCommandThroughTheClipboard) {
  QueueSink sink;
  EXPECT_FALSE(HandleCommandLine("1 zt:|8|0|0|5|1|2|3|4|5|6|0|0|0|0*f", sink)) << "start-up goes on";
  const std::vector<SinkEvent> events = sink.TakeAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, SinkEvent::kClipboard);
  EXPECT_EQ(events[0].text, "zt:|8|0|0|5|1|2|3|4|5|6|0|0|0|0*f");
  EXPECT_EQ(events[1].kind, SinkEvent::kPost);
  EXPECT_EQ(events[1].message, WM_NEW_TASK_FROM_CLIPBOARD);

  EXPECT_TRUE(HandleCommandLine("2 xy", sink));
  const std::vector<SinkEvent> error = sink.TakeAll();
  ASSERT_EQ(error.size(), 2u);
  EXPECT_EQ(error[0].text, "Error: paramters unknown");
  EXPECT_EQ(error[1].kind, SinkEvent::kQuit);
  EXPECT_EQ(error[1].delay_ms, kCommandLineQuitDelayMs);
  EXPECT_FALSE(HandleCommandLine("abc", sink));
  EXPECT_TRUE(sink.TakeAll().empty());
}

class FileCheck : public ::testing::Test {
 protected:
  // A 2 MB file with its hash file.
  void SetUp() override {
    std::string data(2 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    WriteFile(data_path_, data);
    std::vector<uint64_t> hashes;
    int64_t size = 0;
    ASSERT_TRUE(ztp2p::ZtMakeBlockHashList(data_path_.c_str(), &hashes, nullptr, &size, 1, nullptr, nullptr, nullptr));
    ztp2p::ZtHash3 quick{}, total{};
    ASSERT_TRUE(ztp2p::ZtQuickHashOfFile(data_path_.c_str(), &quick, nullptr));
    ztp2p::ZtTotalHashOfList(hashes, &total, nullptr);
    ASSERT_TRUE(ztp2p::WriteZtHashFile(hash_path_.c_str(), size, quick, total, hashes));
  }
  std::string Outcome(bool answer = true) {
    QueueSink sink;
    sink.answer = answer;
    EXPECT_TRUE(HandleCommandLine("0 " + hash_path_, sink)) << "the check always ends the program";
    std::string message;
    for (const SinkEvent& e : sink.TakeAll()) {
      if (e.kind == SinkEvent::kMessage) message = e.text;
    }
    return message;
  }
  TempFolder dir_;
  std::string data_path_ = dir_ / "f.bin";
  std::string hash_path_ = data_path_ + ".zt";
};

TEST_F(FileCheck, GoodFilePassesAndDamagedFileFails) {
  EXPECT_EQ(Outcome(), "Success verify the hash and file , all pass!");
  EXPECT_EQ(Outcome(false), "") << "Cancel ends the program without a message";
  std::string data = client_test::ReadFile(data_path_);
  data[1500000] ^= 1;  // past the bytes of the quick hash
  WriteFile(data_path_, data);
  EXPECT_EQ(Outcome(), "Error : compare hash list failed");
  data[10] ^= 1;
  WriteFile(data_path_, data);
  EXPECT_EQ(Outcome(), "Failed to load hash data from .zt file") << "the quick hash no longer matches";
}

TEST_F(FileCheck, MissingFilesAreReported) {
  QueueSink sink;
  EXPECT_EQ(CheckFileAgainstHashFile(dir_ / "none.bin.zt", sink), "Error: hash file may be not exist yet!");
  EXPECT_EQ(CheckFileAgainstHashFile(data_path_, sink), "Error: bad extend file name , must end with .zt");
  std::filesystem::remove(data_path_);
  EXPECT_EQ(CheckFileAgainstHashFile(hash_path_, sink), "Error: object file may not exist!");
  EXPECT_TRUE(sink.TakeAll().empty()) << "nothing is asked before the files are there";
}

}  // namespace
