// The text hash peers compare in file queries: fixed values that every node
// must reproduce.
#include "text_hashes/core_string_hash.h"

#include <gtest/gtest.h>

namespace {

TEST(CoreStringHashTest, KnownTextsGiveTheirFixedValues) {
  struct Case {
    const char* text;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 4660u},
      {"abc", 0x00637055u},
      {"abcd", ~(0x00637055u ^ (uint32_t{'d'} << 24))},
      {"abcde", ~(0x00637055u ^ (uint32_t{'d'} << 24)) ^ uint32_t{'e'}},
  };
  for (const Case& c : cases) EXPECT_EQ(StdGetStringHash32Value(c.text), c.hash) << '"' << c.text << '"';
}

}  // namespace
