#include "base/KX_JfileUrlClass.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Parsed {
  bool ok = false;
  std::string name = "untouched";
  uint64_t size = 7, hash1 = 7, hash2 = 7, extra = 7;
};

Parsed Parse(const std::string& link) {
  Parsed p;
  p.ok = KX_JfileUrlClass().ParseUrl(link.c_str(), p.name, &p.size, &p.hash1, &p.hash2, &p.extra);
  return p;
}

TEST(KXJfileUrlClass, GoldenLinkOfAbc) {
  KX_JfileUrlClass jfile;
  EXPECT_EQ(jfile.CheckWord("abc", 3, 0, 0), 0x62FE);
  std::string link;
  ASSERT_TRUE(jfile.MakeUrl("abc", 3, 0, 0, false, link));
  EXPECT_EQ(link, "Jfile:|8|62FE|3|0|0|*abc");
  const Parsed p = Parse(link);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.name, "abc");
  EXPECT_EQ(p.size, 3u);
  EXPECT_EQ(p.hash1, 0u);
  EXPECT_EQ(p.hash2, 0u);
  EXPECT_EQ(p.extra, 0u);
}

TEST(KXJfileUrlClass, RoundTripsInBothNameForms) {
  const struct {
    const char* name;
    uint64_t size, hash1, hash2;
  } files[] = {
      {"report 2009.pdf", 0x1234567890ULL, 0xFEDCBA9876543210ULL, 0x0123456789ABCDEFULL},
      {"a*b|c*.txt", 1, UINT64_MAX, 0},  // "*" and "|" inside the name
      {"\xE6\x96\x87\xE4\xBB\xB6.zip", UINT64_MAX, 42, UINT64_MAX},
      {"x", 0, 0, 0},
  };
  KX_JfileUrlClass jfile;
  for (const auto& f : files) {
    for (bool base64 : {false, true}) {
      std::string link;
      ASSERT_TRUE(jfile.MakeUrl(f.name, f.size, f.hash1, f.hash2, base64, link)) << f.name;
      EXPECT_EQ(link.substr(0, 9), base64 ? "Jfile:|6|" : "Jfile:|8|");
      const Parsed p = Parse(link);
      ASSERT_TRUE(p.ok) << link;
      EXPECT_EQ(p.name, f.name) << link;
      EXPECT_EQ(p.size, f.size) << link;
      EXPECT_EQ(p.hash1, f.hash1) << link;
      EXPECT_EQ(p.hash2, f.hash2) << link;
    }
  }
}

TEST(KXJfileUrlClass, PrefixInAnyCaseWithOrWithoutItsBar) {
  for (const char* link : {"jFILE:|8|62FE|3|0|0|*abc", "Jfile:8|62FE|3|0|0|*abc", "JFILE:8|62fe|3|0|0|*abc"}) {
    const Parsed p = Parse(link);
    EXPECT_TRUE(p.ok) << link;
    EXPECT_EQ(p.name, "abc") << link;
  }
}

TEST(KXJfileUrlClass, RefusesDamagedLinksAndWritesNothing) {
  const char* bad[] = {
      "Jfile:|8|62FE|4|0|0|*abc",        // size changed
      "Jfile:|8|62FE|3|1|0|*abc",        // first hash word changed
      "Jfile:|8|62FE|3|0|10|*abc",       // second hash word changed
      "Jfile:|8|62FE|3|0|0|*abd",        // name changed
      "Jfile:|8|162FE|3|0|0|*abc",       // check above FFFF
      "Jfile:|8|1000062FE|3|0|0|*abc",   // check that would wrap to 32 bits
      "Jfile:|7|62FE|3|0|0|*abc",        // unknown kind
      "Jfile:|8|62FE|3|0|*abc",          // four values
      "Jfile:|8|62FE|3|0|0|*",           // nothing after the mark
      "Jfile:|8|62FE|3|0|0|abc",         // no mark
      "Jfile:|8|62FE|3|0|10000000000000000|*abc",  // 17 digits
      "Jfile|8|62FE|3|0|0|*abc",         // prefix without its colon
      "Jfile:|6|62FE|3|0|0|*====",       // Base64 name of zero bytes
      "Jfile:|8|1",                      // too short
  };
  for (const char* link : bad) {
    const Parsed p = Parse(link);
    EXPECT_FALSE(p.ok) << "accepted " << link;
    EXPECT_EQ(p.name, "untouched") << link;
    EXPECT_EQ(p.size, 7u) << link;
  }
  EXPECT_FALSE(Parse("Jfile:|8|62FE|3|0|0|*" + std::string(3980, 'n')).ok) << "a link over 4000 characters";
  std::string name;
  EXPECT_FALSE(KX_JfileUrlClass().ParseUrl(nullptr, name, nullptr, nullptr, nullptr, nullptr));
}

TEST(KXJfileUrlClass, Base64NameHoldingAZeroByteIsRefused) {
  // "YQBi" is "a", 0, "b": with the check word of "a" it would read as "a".
  char link[64];
  std::snprintf(link, sizeof link, "Jfile:|6|%X|3|0|0|*YQBi", KX_JfileUrlClass().CheckWord("a", 3, 0, 0));
  EXPECT_FALSE(Parse(link).ok) << link;
  std::snprintf(link, sizeof link, "Jfile:|6|%X|3|0|0|*YQ==", KX_JfileUrlClass().CheckWord("a", 3, 0, 0));
  EXPECT_EQ(Parse(link).name, "a") << link;
}

TEST(KXJfileUrlClass, BuilderRefusesLongNamesAndLinks) {
  KX_JfileUrlClass jfile;
  std::string link = "unchanged";
  EXPECT_FALSE(jfile.MakeUrl(std::string(1601, 'n').c_str(), 1, 2, 3, false, link)) << "a 1601-byte name";
  EXPECT_FALSE(jfile.MakeUrl("", 1, 2, 3, false, link)) << "an empty name gives a link nobody can read";
  EXPECT_FALSE(jfile.MakeUrl(nullptr, 1, 2, 3, false, link));
  // 1600 bytes fit as they are; as Base64 (2136 characters) the link is too long.
  const std::string longest(1600, 'n');
  EXPECT_FALSE(jfile.MakeUrl(longest.c_str(), 1, 2, 3, true, link));
  EXPECT_EQ(link, "unchanged");
  ASSERT_TRUE(jfile.MakeUrl(longest.c_str(), 1, 2, 3, false, link));
  EXPECT_EQ(Parse(link).name, longest);
}

TEST(KXJfileUrlClass, ParsesWithoutOptionalOutputs) {
  std::string name;
  EXPECT_TRUE(KX_JfileUrlClass().ParseUrl("Jfile:|8|62FE|3|0|0|*abc", name, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(name, "abc");
}

}  // namespace
