#include "settings_readers/AuthConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The guards' settings: read in range, the default outside it, and the
// slot counts they give (never below one slot).
TEST(AuthConfigTest, GuardSettingsAreClampedToTheirDefaults) {
  struct Case {
    const char* lines;
    int32_t address_share, account_share, failed_logins, address_slots, account_slots;
  };
  const Case cases[] = {
      {"", 10, 10, 10, 600, 600},
      {"Auth_AddressSlotShare=100\nAuth_AccountSlotShare=1\nAuth_AddressFailedLogins=1000\n", 100, 1, 1000, 6000, 60},
      {"Auth_AddressSlotShare=0\nAuth_AccountSlotShare=101\nAuth_AddressFailedLogins=0\n", 10, 10, 10, 600, 600},
      {"Auth_AddressSlotShare=-5\nAuth_AccountSlotShare=abc\nAuth_AddressFailedLogins=1001\n", 10, 10, 10, 600, 600},
      {"Auth_MaxOnlineUser=50\nAuth_AddressSlotShare=1\n", 1, 10, 10, 1, 5},
  };
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("auth_config_" + std::to_string(getpid()) + ".ini");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lines);
    std::ofstream(path) << "[T_AuthSvr]\n" << k.lines;
    AuthConfig config;
    Aio_LoadLimits(path.c_str(), &config);
    EXPECT_EQ(config.address_slot_share, k.address_share);
    EXPECT_EQ(config.account_slot_share, k.account_share);
    EXPECT_EQ(config.address_failed_logins, k.failed_logins);
    EXPECT_EQ(config.AddressSlotLimit(), k.address_slots);
    EXPECT_EQ(config.AccountSlotLimit(), k.account_slots);
  }
  std::filesystem::remove(path);
}

}  // namespace
