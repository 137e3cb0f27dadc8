// The authentication server's configuration, "Config/torvaneauth.ini", and
// the private network's keys it hands to every client that logs in. Both are
// read once at start, before any thread runs, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings_readers/sql_template.h"

inline constexpr const char* kAuthSection = "T_AuthSvr";
inline constexpr const char* kAuthUserSection = "T_AuthSvrUser";
inline constexpr const char* kAuthSqlSection = "T_AuthSvrSql";

// Login types of Auth_SqlLoginType.
inline constexpr int32_t kLoginPlain = 0;
inline constexpr int32_t kLoginMd5 = 1;
inline constexpr int32_t kLoginSaltedMd5 = 10;

inline constexpr const char* kDefaultAdminUser = "$quvsaecqeulch";
inline constexpr const char* kDefaultGuestUser = "Anonymous";
inline constexpr const char* kInstallDirPlaceholder = "?_InstallDir?";

struct AuthConfig {
  // T_AuthSvr, clamped as they are read.
  uint16_t service_port = 36;
  int32_t disable_multi_login = 0;
  int64_t guest_attribute = 0;
  int32_t log_info = 0;
  int32_t log_credit = 0;
  int32_t ip_protocol = 4;
  int32_t sql_thread_num = 2;
  int32_t sql_keep_time = 0;  // seconds
  int32_t max_online_user = 6000;
  int32_t allow_guest_login = 0;
  int32_t sql_login_type = 0;
  int32_t sql_connect_type = 0;
  int64_t count_block_bytes = 1024;  // Auth_CountBlockKB x 1024
  int32_t connect_timeout = 36;
  int32_t login_timeout = 48;
  int32_t noop_timeout = 150;
  int32_t update_time_sec = 300;
  int32_t warning_speed = 0;
  int32_t min_update_bytes = 65536;
  int32_t min_update_time = 180;
  int64_t min_share_size = 0;
  // Percent of the slots that one address (an IPv6 /64) and one account may
  // hold at once (1..100): a site whose users share one NAT address raises
  // the first.
  int32_t address_slot_share = 10;
  int32_t account_slot_share = 10;
  // Failed logins of one account that one address may have outstanding
  // before that account's logins from it are refused (one is forgiven a
  // minute); other accounts of the address are not counted with it.
  int32_t address_failed_logins = 10;

  // T_AuthSvrUser.
  std::string admin_user = kDefaultAdminUser;
  // Empty: administrator logins are refused (no built-in password).
  std::string admin_pass;
  std::string guest_user = kDefaultGuestUser;
  std::string guest_pass;

  // T_AuthSvrSql: the connection string ("?_InstallDir?" replaced) and the
  // statement templates; a template the key table switches off stays empty.
  std::string driver_dsn;
  std::string main_tablet;
  SqlTemplate login;
  SqlTemplate update_down_up;
  SqlTemplate get_random;
  SqlTemplate exit;

  bool AdminLoginEnabled() const { return !admin_pass.empty(); }
  // The slots one address or one account may hold, at least 1.
  int32_t AddressSlotLimit() const { return SlotLimit(address_slot_share); }
  int32_t AccountSlotLimit() const { return SlotLimit(account_slot_share); }

 private:
  int32_t SlotLimit(int32_t percent) const {
    const int64_t limit = static_cast<int64_t>(max_online_user) * percent / 100;
    return limit < 1 ? 1 : static_cast<int32_t>(limit);
  }
};

// Reads the file at `path`. `program_folder` (ending in "/") replaces every
// "?_InstallDir?" of the connection string. False with one line in `why`
// when the connection string or the login statement is empty or a template
// does not compile; a file that cannot be read is named as the reason. What
// else the file's reader noticed (values that are no numbers) goes into
// `warnings` when given.
bool Aio_LoadConfig(const char* path, const std::string& program_folder, AuthConfig* out, std::string* why,
                    std::vector<std::string>* warnings = nullptr);
// Only the numbers of T_AuthSvr, with the same rules, whatever the
// statements hold (the administration tool's settings sheet shows them).
void Aio_LoadLimits(const char* path, AuthConfig* out);

// The four key values of the key file and the identity text and check made
// from them.
struct AuthKeys {
  uint64_t login_key[2] = {};
  uint64_t transfer_key[2] = {};
  std::string identity;
  uint32_t identity_check = 0;
};

AuthKeys Aio_LoadKeys(const char* path);
