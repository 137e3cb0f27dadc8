// The host tool's transfer key file: a wrong file must never turn into a key
// (an all-zero key would quietly mean the open network).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "test_support.h"
#include "zt_host.h"

namespace {

TEST(TransferKeyFile, ReadsTheKeyBytesInOrderAndRefusesAnythingElse) {
  ztp2p_test::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string digits = "00112233445566778899aabbccddeeff0123456789ABCDEFfedcba9876543210";
  const uint8_t expected[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"the digits alone", digits, true},
      {"blanks and line ends around them", "  \n" + digits + "\r\n", true},
      {"an empty file", "", false},
      {"a digit short", digits.substr(1), false},
      {"a digit over", digits + "0", false},
      {"a letter that is no digit", "g" + digits.substr(1), false},
      {"a second word", digits + "\n00", false},
      {"a blank inside", digits.substr(0, 32) + " " + digits.substr(32), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Path("key");
    std::ofstream(path, std::ios::trunc) << c.text;
    uint8_t key[32] = {};
    ASSERT_EQ(zt_host::ReadTransferKeyFile(path, key), c.read);
    if (c.read) {
      EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0) << "the key bytes are not the file's";
    }
  }
  uint8_t key[32];
  EXPECT_FALSE(zt_host::ReadTransferKeyFile(dir.Path("missing"), key));
}

}  // namespace
