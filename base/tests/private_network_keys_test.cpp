#include "base/private_network_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(PrivateNetworkKeys, KeyFileReadsHexKeysAndDefaultsTheTextKey) {
  const fs::path path = fs::temp_directory_path() / ("keys_" + std::to_string(getpid()) + ".ini");
  std::ofstream(path) << "[T_AuthSvrKey]\r\nLogin_Key0=  1F\r\nLogin_Key1=ffffffffffffffff\r\nTransfer_Key0=zz\r\n"
                         "Unique_Key=\r\n";
  const PrivateNetworkKeys keys = ReadKeyFile(path.c_str());
  EXPECT_EQ(keys.login_key[0], 0x1Fu);
  EXPECT_EQ(keys.login_key[1], 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(keys.transfer_key[0], 0u) << "a value that is no number reads as 0";
  EXPECT_EQ(keys.transfer_key[1], 0u) << "a missing key reads as 0";
  EXPECT_EQ(keys.unique_key, kDefaultKeyText);
  fs::remove(path);
  const PrivateNetworkKeys missing = ReadKeyFile(path.c_str());
  EXPECT_EQ(missing.login_key[0], 0u);
  EXPECT_EQ(missing.unique_key, kDefaultKeyText);
}

// The derivations are shared with the authentication server and the client:
// these values pin them.
TEST(PrivateNetworkKeys, GoldenDerivations) {
  PrivateNetworkKeys keys;
  keys.login_key[0] = 0x0123456789ABCDEFULL;
  keys.login_key[1] = 0x1111111111111111ULL;
  keys.transfer_key[0] = 0xFEDCBA9876543210ULL;
  keys.transfer_key[1] = 0x2222222222222222ULL;
  keys.unique_key = "campus-net";
  const DerivedNetworkKeys derived = DeriveNetworkKeys(keys);
  EXPECT_EQ(derived.key_text, "26ioib8b66rj338apknjnxns5p");
  EXPECT_EQ(derived.network_key, 11529758437660623689ULL);
  EXPECT_EQ(derived.login_block[0], 4363659086355331755ULL);
  EXPECT_EQ(derived.transfer_key[3], 13531632151938214700ULL);
  EXPECT_EQ(derived.session_block[2], 13966071394914034889ULL);
  EXPECT_LE(derived.key_text.size(), kMaxKeyText);
  EXPECT_EQ(derived.key_text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxy"), std::string::npos);
}

TEST(PrivateNetworkKeys, EveryInputChangesTheNetworkKey) {
  PrivateNetworkKeys keys;
  const uint64_t base = DeriveNetworkKeys(keys).network_key;
  PrivateNetworkKeys other = keys;
  other.login_key[1] = 1;
  EXPECT_NE(DeriveNetworkKeys(other).network_key, base);
  other = keys;
  other.transfer_key[0] = 1;
  EXPECT_NE(DeriveNetworkKeys(other).network_key, base);
  other = keys;
  other.unique_key = "another";
  EXPECT_NE(DeriveNetworkKeys(other).network_key, base);
}

}  // namespace
