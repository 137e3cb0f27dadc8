// "nimbsub.txt" and "htmladv.txt": which lines each list takes, the table of
// sub-sites the alive service answers from, and the weighted choice of
// advertisement addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/KX_HtmlAdv.h"
#include "Nimbsvr/KX_SubSite.h"
#include "base/byte_order.h"

namespace {

namespace fs = std::filesystem;

class ListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("subadv_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Write(const std::string& name, const std::vector<std::string>& lines) {
    const std::string path = (folder_ / name).string();
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : lines) out << line << "\r\n";
    return path;
  }
  fs::path folder_;
};

TEST(SubSiteLineTest, DecodesValidLinesAndRefusesBrokenOnes) {
  struct Case {
    const char* line;
    bool valid;
    int id, family, port;
    const char* host;
  };
  const Case cases[] = {
      {"12:4:8080*10.1.2.3", true, 12, 4, 8080, "10.1.2.3"},
      {"7:6:65534*fec0::1:2", true, 7, 6, 65534, "fec0::1:2"},
      {"65534:4:1*host.example", true, 65534, 4, 1, "host.example"},
      {"0:9:21* 10.0.0.9 ", true, 0, 9, 21, "10.0.0.9"},
      {";1:4:80*10.1.2.3", false, 0, 0, 0, ""},
      {"1:4:0*10.1.2.3", false, 0, 0, 0, ""},         // port 0
      {"1:4:65535*10.1.2.3", false, 0, 0, 0, ""},     // port too large
      {"65535:4:80*10.1.2.3", false, 0, 0, 0, ""},    // id too large
      {"-1:4:80*10.1.2.3", false, 0, 0, 0, ""},
      {"1:4:80*abc", false, 0, 0, 0, ""},             // host under 4 bytes
      {"1:4:80 10.1.2.3", false, 0, 0, 0, ""},        // no star
      {"1-4-80*10.1.2.3", false, 0, 0, 0, ""},
      {"1:4:8*1.2", false, 0, 0, 0, ""},              // under 10 bytes
  };
  for (const Case& c : cases) {
    const auto line = SubSiteLine::Decode(c.line);
    ASSERT_EQ(line.has_value(), c.valid) << c.line;
    if (!c.valid) continue;
    EXPECT_EQ(line->id, c.id) << c.line;
    EXPECT_EQ(line->family, c.family) << c.line;
    EXPECT_EQ(line->port, c.port) << c.line;
    EXPECT_EQ(line->host, c.host) << c.line;
  }
  EXPECT_FALSE(SubSiteLine::Decode("1:4:80*" + std::string(300, 'a')).has_value());
  EXPECT_EQ(SubSiteLine::Decode("12:4:8080*10.1.2.3")->Encode(), "12:4:8080*10.1.2.3");
}

TEST_F(ListFileTest, SubSiteTableTakesEntriesWhoseHostHasTheirFamily) {
  const std::string path = Write("nimbsub.txt", {
                                                    "; sub-sites",
                                                    "3:4:8080*10.1.2.3",
                                                    "4:6:9000*fec0::7",
                                                    "5:4:9001*fec0::8",  // IPv4 entry, IPv6-only host
                                                    "6:6:9002*10.9.9.9",  // IPv6 entry, IPv4-only host
                                                    "1:4:0*10.1.2.3",
                                                    "8:4:7000*10.8.8.8",
                                                });
  KX_SubSite sites;
  ASSERT_TRUE(sites.LoadSubSiteList(path.c_str(), 10));
  EXPECT_EQ(sites.CountSubSites(), 3);
  SubSiteEntry entry;
  ASSERT_TRUE(sites.FindSubSiteById(3, &entry));
  EXPECT_EQ(entry.ipv6, 0);
  EXPECT_EQ(entry.port, 8080);
  EXPECT_EQ(LoadLe32(entry.address), 0x0A010203u);
  ASSERT_TRUE(sites.FindSubSiteById(4, &entry));
  EXPECT_EQ(entry.ipv6, 1);
  EXPECT_EQ(entry.address[0], 0xfe);
  EXPECT_EQ(entry.address[15], 7);
  EXPECT_FALSE(sites.FindSubSiteById(5, &entry));
  EXPECT_FALSE(sites.FindSubSiteById(6, &entry));

  // A table of two takes the first two good lines only.
  ASSERT_TRUE(sites.LoadSubSiteList(path.c_str(), 2));
  EXPECT_EQ(sites.CountSubSites(), 2);
  EXPECT_FALSE(sites.FindSubSiteById(8, &entry));

  ASSERT_TRUE(sites.LoadSubSiteList((folder_ / "missing.txt").c_str(), 10));
  EXPECT_EQ(sites.CountSubSites(), 0);
}

TEST(AdvertLineTest, DecodesWeightAndAddress) {
  struct Case {
    const char* line;
    bool valid;
    int weight;
    const char* address;
  };
  const Case cases[] = {
      {"5: http://ads.example/a", true, 5, "http://ads.example/a"},
      {"5:HTTP://ads.example/b", true, 5, "HTTP://ads.example/b"},
      {"20000: http://ads.example/c", true, 10000, "http://ads.example/c"},
      {"0: http://ads.example/d", false, 0, ""},
      {"-3: http://ads.example/d", false, 0, ""},
      {": http://ads.example/d", false, 0, ""},
      {"5: https://ads.example/e", false, 0, ""},  // begins "https", not "http:"
      {"5: ftp://ads.example/f", false, 0, ""},
      {"5  http://ads.example/g", false, 0, ""},
      {";5: http://ads.example/h", false, 0, ""},
      {"1:http:/x", false, 0, ""},  // address under 8 bytes
  };
  for (const Case& c : cases) {
    const auto line = AdvertLine::Decode(c.line);
    ASSERT_EQ(line.has_value(), c.valid) << c.line;
    if (!c.valid) continue;
    EXPECT_EQ(line->weight, c.weight) << c.line;
    EXPECT_EQ(line->address, c.address) << c.line;
  }
  EXPECT_TRUE(AdvertLine::Decode("1: http://" + std::string(128, 'a')).has_value());
  EXPECT_FALSE(AdvertLine::Decode("1: http://" + std::string(129, 'a')).has_value());
  EXPECT_EQ(AdvertLine::Decode("7:http://ads.example/a")->Encode(), "7: http://ads.example/a");
}

struct Pick {
  int count;
  std::string first, second;
};

Pick PickOnce(KX_HtmlAdv& ads) {
  Pick p;
  p.count = ads.PickAd(&p.first, &p.second);
  return p;
}

TEST_F(ListFileTest, WeightedChoiceSpendsWeightsThenRefills) {
  const std::string path = Write("htmladv.txt", {"; adverts", "3: http://a.example/", "1: http://b.example/",
                                                 "bad line here", "1: http://c.example/"});
  KX_HtmlAdv ads;
  ASSERT_EQ(ads.LoadFile(path.c_str()), 3);
  const char* a = "http://a.example/";
  const char* b = "http://b.example/";
  const char* c = "http://c.example/";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {a, b}, {a, c}, {a, b}, {b, c}, {c, a},  // the weights spent, heaviest first
      {b, c},                                  // refilled; the rotation goes on
      {a, b},                                  // a has its weight of 3 again
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const Pick p = PickOnce(ads);
    ASSERT_EQ(p.count, 2) << "choice " << i;
    EXPECT_EQ(p.first, expected[i].first) << "choice " << i;
    EXPECT_EQ(p.second, expected[i].second) << "choice " << i;
  }
  EXPECT_EQ(ads.Choices(), static_cast<int64_t>(expected.size()));
  KX_HtmlAdv::Item item;
  ASSERT_TRUE(ads.GetItem(0, &item));
  EXPECT_EQ(item.weight, 3);
  EXPECT_EQ(item.hits, 5);
  EXPECT_FALSE(ads.GetItem(3, &item));
  EXPECT_FALSE(ads.GetItem(-1, &item));
  EXPECT_FALSE(ads.GetItem(KX_HtmlAdv::kSlots, &item));
}

TEST(HtmlAdvTest, OneOrTwoEntriesComeInSlotOrderWhateverTheWeights) {
  KX_HtmlAdv ads;
  EXPECT_EQ(PickOnce(ads).count, 0);
  ASSERT_TRUE(ads.AddItem("http://one.example/", 1));
  for (int i = 0; i < 3; ++i) {
    const Pick p = PickOnce(ads);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.first, "http://one.example/");
  }
  ASSERT_TRUE(ads.AddItem("http://two.example/", 50));
  for (int i = 0; i < 4; ++i) {
    const Pick p = PickOnce(ads);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.first, "http://one.example/");
    EXPECT_EQ(p.second, "http://two.example/");
  }
}

TEST(HtmlAdvTest, ChangesAndAdditionsFollowTheRules) {
  KX_HtmlAdv ads;
  EXPECT_FALSE(ads.AddItem("ftp://x.example/", 5));
  EXPECT_FALSE(ads.AddItem("http://x.example/", 0));
  EXPECT_FALSE(ads.AddItem("http:/", 5));
  ASSERT_TRUE(ads.AddItem("http://x.example/", 5));
  ASSERT_TRUE(ads.AddItem("http://y.example/", 5));
  ads.SetItemState(0, 9, 0);
  KX_HtmlAdv::Item item;
  ASSERT_TRUE(ads.GetItem(0, &item));
  EXPECT_EQ(item.weight, 9);
  ads.SetItemState(0, 10001, 0);  // out of range: weight kept
  ASSERT_TRUE(ads.GetItem(0, &item));
  EXPECT_EQ(item.weight, 9);
  ads.SetItemState(1, 0, 0);  // taken out of use
  EXPECT_FALSE(ads.GetItem(0, &item));
  EXPECT_EQ(ads.Count(), 1);
  ads.SetItemState(0, 7, 0);  // a slot out of use stays so
  EXPECT_FALSE(ads.GetItem(0, &item));
  ASSERT_TRUE(ads.AddItem("http://z.example/", 2));  // takes the first free slot
  ASSERT_TRUE(ads.GetItem(0, &item));
  EXPECT_EQ(item.address, "http://z.example/");
  EXPECT_EQ(item.hits, 0);
  for (int i = ads.Count(); i < KX_HtmlAdv::kSlots; ++i) ASSERT_TRUE(ads.AddItem("http://fill.example/", 1));
  EXPECT_FALSE(ads.AddItem("http://full.example/", 1));
  ads.Clear();
  EXPECT_EQ(ads.Count(), 0);
}

TEST_F(ListFileTest, MissingAdvertFileEmptiesTheListAndLongFilesStopAtTheSlots) {
  KX_HtmlAdv ads;
  ASSERT_TRUE(ads.AddItem("http://kept.example/", 1));
  EXPECT_EQ(ads.LoadFile((folder_ / "missing.txt").c_str()), -1);
  EXPECT_EQ(ads.Count(), 0);
  std::vector<std::string> lines(KX_HtmlAdv::kSlots + 10, "2: http://many.example/");
  EXPECT_EQ(ads.LoadFile(Write("htmladv.txt", lines).c_str()), KX_HtmlAdv::kSlots);
}

// Readers choose while another thread reloads: a choice sees one whole list
// (all of the first file's addresses or all of the second's), never a mix.
class HtmlAdvConcurrent : public ListFileTest {};

TEST_F(HtmlAdvConcurrent, ReloadNeverShowsHalfALoadedList) {
  std::vector<std::string> first_lines, second_lines;
  for (int i = 0; i < 200; ++i) {
    first_lines.push_back("1: http://first.example/" + std::to_string(i));
    second_lines.push_back("1: http://second.example/" + std::to_string(i));
  }
  const std::string first = Write("first.txt", first_lines);
  const std::string second = Write("second.txt", second_lines);
  KX_HtmlAdv ads;
  ASSERT_EQ(ads.LoadFile(first.c_str()), 200);
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 100; ++i) ads.LoadFile((i % 2 ? first : second).c_str());
    done = true;
  });
  int mixed = 0, short_picks = 0;
  while (!done) {
    const Pick p = PickOnce(ads);
    if (p.count != 2) ++short_picks;
    else if (p.first.substr(0, 14) != p.second.substr(0, 14)) ++mixed;
  }
  loader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(short_picks, 0);
}

}  // namespace
