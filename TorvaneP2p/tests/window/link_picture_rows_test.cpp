// Links hidden in pictures: the text "To image" hides, the name it proposes,
// and the results "Load image" makes of the lines read back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TorvaneP2p/window/link_picture.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_JfileUrlClass.h"

namespace {

std::string ZtLink(const char* name, int64_t size) {
  const ztp2p::ZtHash3 quick{{1, 2, 3}};
  const ztp2p::ZtHash3 total{{4, 5, 6}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}

std::string JfileLink(const char* name, uint64_t size) {
  std::string link;
  EXPECT_TRUE(KX_JfileUrlClass().MakeUrl(name, size, 0x1234, 0x5678, false, link));
  return link;
}

KX_TorvaneUnionResClass Result(uint8_t type, const std::string& link) {
  KX_TorvaneUnionResClass r;
  r.type = type;
  r.link = link;
  return r;
}

TEST(PictureText, TheSelectedLinksOneALineWithoutWebSites) {
  EXPECT_EQ(PictureTextOfResults({}), "");
  EXPECT_EQ(PictureTextOfResults({Result(4, "http://only.example/")}), "");
  EXPECT_EQ(PictureTextOfResults({Result(4, "http://a.example/"), Result(0, "zt:|one"), Result(2, "nimb:two")}),
            "zt:|one\nnimb:two");
}

TEST(PictureText, ProposedNameKeepsTheChosenOneAndItsExtension) {
  EXPECT_EQ(ProposedPicturePath("/home/u/a.png", 777), "/home/u/a.png_777.png");
  EXPECT_EQ(ProposedPicturePath("/home/u.d/picture", 5), "/home/u.d/picture_5");
  EXPECT_EQ(ProposedPicturePath("/p/x.tar.bmp", 12), "/p/x.tar.bmp_12.bmp");
}

TEST(PictureText, LinesBecomeResultsByTheirScheme) {
  const std::string zt = ZtLink("film.mkv", 123456);
  const std::string jfile = JfileLink("notes.txt", 2048);
  const std::string nimb = "nimb:node.example|2828|a||8|1000|1A|2B*served.bin";
  const std::string web = "HTTP://site.example/page";
  const std::string text = zt + "\r\r\n" +
                           "short\n" +                      // under ten bytes
                           "zt:|not a link at all\n" +       // does not split
                           jfile + "\n" + "ftp://files.example/a\n" +  // another scheme
                           nimb + "\r\n" + web + "\n" +
                           ZtLink("z.bin", 1) + std::string("\0tail", 5) + "\n";  // a NUL byte inside
  const std::vector<KX_TorvaneUnionResClass> results = ResultsFromPictureText(text, 1700000000);
  struct Want {
    uint8_t type;
    const char* name;
    int64_t size;
    std::string link;
  };
  const Want want[] = {
      {0, "film.mkv", 123456, zt}, {1, "notes.txt", 2048, jfile}, {2, "served.bin", 1000, nimb}, {4, "Web", 0, web}};
  ASSERT_EQ(results.size(), std::size(want));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(results[i].type, want[i].type);
    EXPECT_EQ(results[i].name, want[i].name);
    EXPECT_EQ(results[i].size, want[i].size);
    EXPECT_EQ(results[i].link, want[i].link);  // the whole line, without its CR
    EXPECT_EQ(results[i].valid, 1);
    EXPECT_EQ(results[i].from_user_id, -1);
    EXPECT_EQ(results[i].node_attribute, 0);
    EXPECT_EQ(results[i].time_found, 1700000000);
  }
}

TEST(PictureText, WhatToImageHidesLoadImageReadsBack) {
  const std::vector<KX_TorvaneUnionResClass> chosen = {Result(0, ZtLink("a.iso", 700)), Result(4, "http://w.example/"),
                                                       Result(1, JfileLink("b.txt", 9))};
  const std::vector<KX_TorvaneUnionResClass> back = ResultsFromPictureText(PictureTextOfResults(chosen), 1);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].link, chosen[0].link);
  EXPECT_EQ(back[1].link, chosen[2].link);
}

}  // namespace
