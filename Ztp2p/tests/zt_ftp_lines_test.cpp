// The mini FTP daemon's lines: verbs, command records, reply records and
// the buffer that cuts a control connection into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ztp2p/zt_ftp_lines.h"

namespace {

using namespace ztp2p;

TEST(ZtFtpLines, VerbsMatchWholeTextsWithoutRegardToCase) {
  const struct {
    const char* text;
    int id;
  } cases[] = {
      {"USER", kFtpUser}, {"pass", kFtpPass}, {"Retr", kFtpRetr}, {"PORT", kFtpPort}, {"pasv", kFtpPasv},
      {"LIST", kFtpList}, {"ABOR", kFtpAbor}, {"QUIT", kFtpQuit}, {"cwd", kFtpCwd},   {"PWD", kFtpPwd},
      {"CDUP", kFtpCdup}, {"REST", kFtpRest}, {"NOOP", kFtpNoop}, {"SIZE", kFtpSize}, {"TYPE", kFtpType},
      {"MODE", kFtpMode}, {"SYST", kFtpSyst}, {"FEAT", kFtpFeat}, {"OPTS", kFtpOpts}, {"ASKF", kFtpAskf},
      {"INFO", kFtpInfo}, {"EPSV", kFtpUnknown}, {"RETRX", kFtpUnknown}, {"RET", kFtpUnknown},
      {"CWD ", kFtpUnknown}, {"", kFtpUnknown}, {"R\xc3\xa9TR", kFtpUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseZtFtpVerb(c.text), c.id) << c.text;
  EXPECT_EQ(ParseZtFtpVerb(nullptr), kFtpUnknown);
  EXPECT_EQ(ZtFtpVerbText(kFtpRetr), "RETR");
  EXPECT_EQ(ZtFtpVerbText(kFtpUnknown), "");
}

TEST(ZtFtpLines, CommandLinesSplitIntoVerbAndArgument) {
  const struct {
    std::string line;
    int verb;
    const char* word;
    const char* argument;
  } cases[] = {
      {"USER anonymous", kFtpUser, "USER", "anonymous"},
      {"retr /movie.mkv", kFtpRetr, "retr", "/movie.mkv"},
      {"\xff\xf4\xff\xf2" "ABOR", kFtpAbor, "ABOR", ""},  // telnet bytes before the verb
      {"  NOOP", kFtpNoop, "NOOP", ""},
      {"PWD", kFtpPwd, "PWD", ""},
      {"CWD /", kFtpCwd, "CWD", "/"},
      {"CWD  /a b", kFtpCwd, "CWD", " /a b"},  // the argument as it stands
      {"REST 1234 ", kFtpRest, "REST", "1234 "},
      {"RETRxname", kFtpRetr, "RETR", "name"},  // the fifth character is passed over
      {"EPSV", kFtpUnknown, "EPSV", ""},
      {"MKD x", kFtpUnknown, "MKD", "x"},
  };
  for (const auto& c : cases) {
    const std::optional<ZtFtpCommandLine> line = ZtFtpCommandLine::Decode(c.line);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(line->verb, c.verb) << c.line;
    EXPECT_EQ(line->word, c.word) << c.line;
    EXPECT_EQ(line->argument, c.argument) << c.line;
  }
  for (const char* short_line : {"", "ab", "\xff\xfe" "ab", "  ", "-- x"})
    EXPECT_FALSE(ZtFtpCommandLine::Decode(short_line)) << "a line of fewer than three characters: " << short_line;
  EXPECT_EQ((ZtFtpCommandLine{kFtpRetr, "RETR", "movie.mkv"}.Encode()), "RETR movie.mkv\r\n");
  EXPECT_EQ((ZtFtpCommandLine{kFtpPasv, "PASV", ""}.Encode()), "PASV\r\n");
}

TEST(ZtFtpLines, CommandArgumentsReadAsTheDaemonReadsThem) {
  EXPECT_EQ(ZtFtpRestCommand::Decode("524288")->offset, 524288);
  EXPECT_EQ(ZtFtpRestCommand::Decode("  -5x")->offset, -5);  // read; the session refuses it
  EXPECT_FALSE(ZtFtpRestCommand::Decode("x1"));
  EXPECT_FALSE(ZtFtpRestCommand::Decode("99999999999999999999"));
  EXPECT_EQ(ZtFtpRestCommand{1048576}.Encode(), "REST 1048576\r\n");

  const std::optional<ZtFtpAskfCommand> askf = ZtFtpAskfCommand::Decode("100 2000 junk");
  ASSERT_TRUE(askf);
  EXPECT_EQ(askf->offset, 100);
  EXPECT_EQ(askf->length, 2000);
  EXPECT_FALSE(ZtFtpAskfCommand::Decode("100"));
  EXPECT_EQ((ZtFtpAskfCommand{0, 524288}.Encode()), "ASKF 0 524288\r\n");

  const std::optional<ZtFtpPortCommand> port = ZtFtpPortCommand::Decode("127,0,0,1,8,52");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->address, 0x7F000001u);
  EXPECT_EQ(port->port, 2100);
  EXPECT_EQ((ZtFtpPortCommand{0x0A000002, 40001}.Encode()), "PORT 10,0,0,2,156,65\r\n");
  for (const char* bad : {"127,0,0,1,8", "127,0,0,1,8,52,1", "256,0,0,1,8,52", "127,0,0,1,8,", "127,0,0,1,8,5a",
                          " 127,0,0,1,8,52", "127,0,0,1,-8,52", ""})
    EXPECT_FALSE(ZtFtpPortCommand::Decode(bad)) << bad;

  EXPECT_EQ(ZtFtpRequestedName("/movie.mkv"), "movie.mkv");
  EXPECT_EQ(ZtFtpRequestedName("\\movie.mkv"), "movie.mkv");
  EXPECT_EQ(ZtFtpRequestedName("//movie.mkv"), "/movie.mkv");
  EXPECT_EQ(ZtFtpRequestedName("/"), "");
}

TEST(ZtFtpLines, RepliesHaveTheirGoldenForms) {
  EXPECT_EQ((ZtFtpPasvReply{0x7F000001, 2200}.Encode()), "227 Entering pasv mode (127,0,0,1,8,152)\r\n");
  const std::optional<ZtFtpPasvReply> pasv = ZtFtpPasvReply::Decode("227 Entering pasv mode (127,0,0,1,8,152)");
  ASSERT_TRUE(pasv);
  EXPECT_EQ(pasv->address, 0x7F000001u);
  EXPECT_EQ(pasv->port, 2200);
  EXPECT_FALSE(ZtFtpPasvReply::Decode("227 Entering pasv mode (127,0,0,1,8)"));

  EXPECT_EQ(ZtFtpSizeReply{41943117}.Encode(), "213 41943117\r\n");
  EXPECT_EQ(ZtFtpSizeReply::Decode("213 41943117")->size, 41943117);
  EXPECT_FALSE(ZtFtpSizeReply::Decode("213 "));
  EXPECT_EQ(ZtFtpRestReply{700000}.Encode(), "350 Restart at (700000)\r\n");
  EXPECT_EQ(ZtFtpRestReply::Decode("350 Restart at (700000)")->offset, 700000);
  EXPECT_EQ(ZtFtpInfoReply{true}.Encode(), "200 Net mode: Local\r\n");
  EXPECT_EQ(ZtFtpInfoReply{false}.Encode(), "200 Net mode: Internet\r\n");
  EXPECT_FALSE(ZtFtpInfoReply::Decode("200 Net mode: Lan"));

  const std::string listing = ZtFtpListing{1234, "play0001.mkv"}.Encode();
  EXPECT_EQ(listing,
            "-rwxrwxrwx   1 user     group                1234 May 01 01:01 play0001.mkv\r\n"
            "drw-rw-rw-   1 user     group                0 May 01 01:01 .\r\n"
            "drw-rw-rw-   1 user     group                0 May 01 01:01 ..\r\n");
  const std::optional<ZtFtpListing> back = ZtFtpListing::Decode(listing);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 1234);
  EXPECT_EQ(back->name, "play0001.mkv");

  EXPECT_EQ((ZtFtpReply{226, "Transfer done"}.Encode()), "226 Transfer done\r\n");
  const std::optional<ZtFtpReply> feat = ZtFtpReply::Decode("211-SIZE");
  ASSERT_TRUE(feat);
  EXPECT_EQ(feat->code, 211);
  EXPECT_EQ(feat->text, "SIZE");
  EXPECT_FALSE(ZtFtpReply::Decode("22"));
  EXPECT_FALSE(ZtFtpReply::Decode("2260 x"));
}

// Feeds `chunks` one after the other and takes every line as the session
// does; "!" stands for a too-long report.
std::vector<std::string> Frame(const std::vector<std::string>& chunks) {
  ZtFtpLineBuffer buffer;
  std::vector<std::string> out;
  for (const std::string& chunk : chunks) {
    size_t fed = 0;
    while (fed < chunk.size()) {
      const size_t n = std::min<size_t>(buffer.Room(), chunk.size() - fed);
      std::copy_n(chunk.data() + fed, n, buffer.Tail());
      buffer.Commit(static_cast<uint32_t>(n));
      fed += n;
      std::string line;
      for (ZtFtpLineBuffer::Next next; (next = buffer.Take(&line)) != ZtFtpLineBuffer::Next::kNone;)
        out.push_back(next == ZtFtpLineBuffer::Next::kTooLong ? "!" : line);
      EXPECT_LT(buffer.Held(), kZtFtpLineBytes) << "the buffer stayed full";
    }
  }
  return out;
}

TEST(ZtFtpLines, LineBufferCutsLinesAndRefusesOneTooLongOnce) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Frame({"USER a\r\nPA", "SS b\r", "\nSYST\r\n"}), (Lines{"USER a", "PASS b", "SYST"}));
  // A line of exactly the buffer's size with its end does not fit: refused.
  EXPECT_EQ(Frame({std::string(998, 'a') + "\r\nNOOP\r\n"}), (Lines{std::string(998, 'a'), "NOOP"}));
  EXPECT_EQ(Frame({std::string(999, 'a') + "\r\nNOOP\r\n"}), (Lines{"!", "NOOP"}));
  // A long line reported once, however long, its "\r\n" split over reads.
  EXPECT_EQ(Frame({std::string(5000, 'x') + "\r", "\nSYST\r\n"}), (Lines{"!", "SYST"}));
  EXPECT_EQ(Frame({std::string(2500, 'x'), std::string(2500, 'y'), "\r\nQUIT\r\n"}), (Lines{"!", "QUIT"}));
  // Only a "\r\n" ends a line.
  EXPECT_EQ(Frame({"NOOP\nSYST\r\n"}), (Lines{"NOOP\nSYST"}));
}

}  // namespace
