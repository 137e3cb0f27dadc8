#include "TRCmd/ReplyLineCollector.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds `pieces` as separate reads; the lines that came out.
std::vector<std::string> Collect(ReplyLineCollector& collector, const std::vector<std::string>& pieces) {
  std::vector<std::string> lines;
  for (const std::string& piece : pieces) {
    size_t at = 0;
    while (at < piece.size()) {
      const size_t take = std::min(collector.FreeBytes(), piece.size() - at);
      std::memcpy(collector.FreeSpace(), piece.data() + at, take);
      collector.Commit(take, [&](std::string_view line) { lines.emplace_back(line); });
      at += take;
    }
  }
  return lines;
}

TEST(ReplyLines, LinesAreCollectedAcrossReadsAndOverlongOnesAreCut) {
  const std::string longest(ReplyLineCollector::kMaxLineBytes, 'a');
  const std::string too_long(5000, 'b');
  struct Case { std::vector<std::string> pieces; std::vector<std::string> lines; };
  const Case cases[] = {
      {{"200 Command ok!\r\n"}, {"200 Command ok!"}},
      {{"200 Com", "mand ok!\r", "\n218"}, {"200 Command ok!"}},
      {{"a\r\nb\r\n\r\nc"}, {"a", "b", ""}},
      {{"bare\nline\r\n"}, {"bare\nline"}},
      {{std::string(3999, 'x') + "\r\n"}, {std::string(3999, 'x')}},
      {{longest + "\r\n"}, {longest}},
      {{too_long + "\r\nnext\r\n"}, {std::string(4000, 'b'), std::string(1000, 'b'), "next"}},
  };
  for (const Case& c : cases) {
    ReplyLineCollector collector;
    EXPECT_EQ(Collect(collector, c.pieces), c.lines) << c.pieces.front().substr(0, 20);
  }
}

}  // namespace
