// Links taken from the clipboard and links copied for the user: a file name
// with blanks survives both ways.
#include <gtest/gtest.h>

#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/transfer/transfer_helpers.h"
#include "transfer_formats/zt_link.h"

namespace {

std::string ZtLink(const char* name, int64_t size, bool base64_name) {
  const ztp2p::ZtHash3 quick{{7, 8, 9}};
  const ztp2p::ZtHash3 total{{10, 11, static_cast<uint64_t>(size)}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, base64_name, link, sizeof link, true, true);
  return link;
}

TEST(ClipboardLinks, LinesAreCutAtLineEndsOnly) {
  const std::string blanks = ZtLink("movie one.bin", 5000, false);
  ASSERT_NE(blanks.find("movie one.bin"), std::string::npos) << blanks;
  const std::string nimb = "Nimb:example.org|x|y";
  struct Case {
    std::string text;
    std::vector<std::string> links;
  } cases[] = {
      {blanks, {blanks}},
      {"  " + blanks + " \r\n", {blanks}},
      {blanks + "\r\nnot a link at all\n" + nimb + "\r" + blanks, {blanks, nimb, blanks}},
      // A whole text under 10 units offers nothing; a line needs 9 units.
      {"zt:abcde", {}},
      {"zt:abcde\nzt:abcdef\nzt:abcdefgh", {"zt:abcdef", "zt:abcdefgh"}},
      {"ZT:ABCDEFGH and more", {"ZT:ABCDEFGH and more"}},
      {"http://example.org/x", {}},
      {std::string("zt:") + std::string(1496, 'a'), {std::string("zt:") + std::string(1496, 'a')}},
      {std::string("zt:") + std::string(1497, 'a'), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClipboardLinks(c.text), c.links) << c.text.substr(0, 60);
}

TEST(ClipboardLinks, CopiedLinksNameTheFileWithoutBlanks) {
  const std::string plain = ZtLink("movie one.bin", 5000, false);
  const std::string copied = CopyableLink(kTaskTypeZt, plain);
  EXPECT_EQ(copied, ZtLink("movie one.bin", 5000, true));
  EXPECT_EQ(copied.find(' '), std::string::npos) << copied;
  // Taken back from the clipboard it names the same file.
  const std::vector<std::string> back = ClipboardLinks(copied);
  ASSERT_EQ(back.size(), 1u);
  const std::optional<ZtLinkFields> fields = SplitZtLink(back[0]);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->name, "movie one.bin");
  EXPECT_EQ(fields->size, 5000);
  EXPECT_EQ(CopyableLink(kTaskTypeNimb, "Nimb:example.org|a b"), "Nimb:example.org|a b");
  EXPECT_EQ(CopyableLink(kTaskTypeZt, "zt:broken"), "");

  // Get url: file results only, joined by CR LF; a short link adds
  // nothing after its separator; a nimb link does not rebuild.
  KX_TorvaneUnionResClass zt, web, shorter, nimb;
  zt.type = kTaskTypeZt;
  zt.link = plain;
  web.type = 4;
  web.link = "http://example.org/";
  shorter.type = kTaskTypeZt;
  shorter.link = "zt:short";
  nimb.type = kTaskTypeNimb;
  nimb.link = "Nimb:example.org|x|y|z";
  EXPECT_EQ(LinksOfResults({zt, web}), copied);
  EXPECT_EQ(LinksOfResults({zt, zt}), copied + "\r\n" + copied);
  EXPECT_EQ(LinksOfResults({zt, shorter, nimb}), copied + "\r\n\r\n");
  EXPECT_EQ(LinksOfResults({web}), "");
}

}  // namespace
