#include "settings_readers/AuthConfig.h"

#include <algorithm>

#include "base/KX_IniRW.h"
#include "base/auth_packet.h"
#include "base/private_network_keys.h"

namespace {

constexpr size_t kMaxAccountName = 64;
// Templates at or below these lengths are switched off.
constexpr size_t kShortestUpdate = 5;
constexpr size_t kShortestRandom = 4;
constexpr size_t kShortestExit = 5;
constexpr size_t kShortestLogin = 5;

int32_t OutsideToDefault(int32_t value, int32_t low, int32_t high, int32_t fallback) {
  return value < low || value > high ? fallback : value;
}

void ReadNumbers(const KX_IniRW& ini, AuthConfig* c) {
  const auto get = [&](const char* key) { return ini.GetInt(kAuthSection, key); };
  const uint16_t port = static_cast<uint16_t>(get("Auth_ServicePort"));
  c->service_port = port == 0 || port > 65099 ? 36 : port;
  c->disable_multi_login = get("Auth_DisableMultiLogin");
  c->guest_attribute = ini.GetInt64(kAuthSection, "Auth_GuestAttribute");
  c->log_info = std::max(get("Auth_LogInfo"), 0);
  c->log_credit = std::max(get("Auth_LogCredit"), 0);
  c->ip_protocol = get("Auth_IpProtocol") == 6 ? 6 : 4;
  const int32_t threads = get("Auth_SqlThreadNum");
  c->sql_thread_num = threads <= 0 ? 2 : std::min(threads, 64);
  c->sql_keep_time = std::clamp(get("Auth_SqlKeepTime"), 0, 30);
  const int32_t users = get("Auth_MaxOnlineUser");
  c->max_online_user = users < 50 ? 6000 : users > 1280000 ? 10000 : users;
  c->allow_guest_login = get("Auth_AllowGuestLogin");
  c->sql_login_type = std::max(get("Auth_SqlLoginType"), 0);
  c->sql_connect_type = std::max(get("Auth_SqlConnectType"), 0);
  const int32_t block_kb = get("Auth_CountBlockKB");
  c->count_block_bytes = static_cast<int64_t>(block_kb <= 0 ? 1 : std::min(block_kb, 1024)) * 1024;
  c->connect_timeout = OutsideToDefault(get("Auth_ConnectTimeout"), 10, 100, 36);
  c->login_timeout = OutsideToDefault(get("Auth_LoginTimeout"), 5, 120, 48);
  c->noop_timeout = OutsideToDefault(get("Auth_NoopTimeout"), 30, 300, 150);
  c->update_time_sec = OutsideToDefault(get("Auth_UpdateTimeSec"), 30, 600, 300);
  const int32_t speed = get("Auth_WarningSpeed");
  c->warning_speed = speed < 1024 ? 0 : speed;
  c->min_update_bytes = std::max(get("Auth_MinUpdateBytes"), 65536);
  const int32_t update_time = get("Auth_MinUpdateTime");
  c->min_update_time = update_time < 30 ? 180 : update_time;
  c->min_share_size = std::max<int64_t>(ini.GetInt64(kAuthSection, "Auth_MinShareSize"), 0);
  c->address_slot_share = OutsideToDefault(get("Auth_AddressSlotShare"), 1, 100, 10);
  c->account_slot_share = OutsideToDefault(get("Auth_AccountSlotShare"), 1, 100, 10);
  c->address_failed_logins = OutsideToDefault(get("Auth_AddressFailedLogins"), 1, 1000, 10);
}

void ReadAccounts(const KX_IniRW& ini, AuthConfig* c) {
  std::string text;
  ini.GetStringTo(kAuthUserSection, "AdminUser", text);
  c->admin_user = text.size() < 2 || text.size() > kMaxAccountName || text.front() != '$' ? kDefaultAdminUser : text;
  ini.GetStringTo(kAuthUserSection, "AdminPass", c->admin_pass);
  ini.GetStringTo(kAuthUserSection, "GuestUser", text);
  c->guest_user = text.empty() || text.size() > kMaxAccountName ? kDefaultGuestUser : text;
  ini.GetStringTo(kAuthUserSection, "GuestPass", c->guest_pass);
}

// Compiles the template of `key` when it is longer than `shortest`.
bool ReadTemplate(const KX_IniRW& ini, const char* key, size_t shortest, std::initializer_list<SqlValue> offered,
                  SqlTemplate* out, std::string* why) {
  std::string text;
  ini.GetStringTo(kAuthSqlSection, key, text);
  if (text.size() <= shortest) {
    *out = SqlTemplate{};
    out->source = text;
    return true;
  }
  std::string reason;
  if (CompileSqlTemplate(text, offered, out, &reason)) return true;
  *why = std::string(key) + ": " + reason;
  return false;
}

bool ReadStatements(const KX_IniRW& ini, const std::string& program_folder, AuthConfig* c, std::string* why) {
  std::string dsn;
  ini.GetStringTo(kAuthSqlSection, "Sql_DriverDsn", dsn);
  c->driver_dsn = ReplaceAll(dsn, kInstallDirPlaceholder, program_folder);
  ini.GetStringTo(kAuthSqlSection, "Sql_MainTablet", c->main_tablet);
  std::string login;
  ini.GetStringTo(kAuthSqlSection, "Sql_LoginStr", login);
  if (dsn.empty() || login.empty()) {
    *why = dsn.empty() ? "Sql_DriverDsn is empty" : "Sql_LoginStr is empty";
    return false;
  }
  using V = SqlValue;
  return ReadTemplate(ini, "Sql_LoginStr", kShortestLogin, {V::kUserName, V::kPassword, V::kGroup}, &c->login, why) &&
         ReadTemplate(ini, "Sql_UpdateDownUp", kShortestUpdate, {V::kDownload, V::kUpload, V::kUserId, V::kGroup},
                      &c->update_down_up, why) &&
         ReadTemplate(ini, "Sql_GetRandomStr", kShortestRandom, {V::kUserName}, &c->get_random, why) &&
         ReadTemplate(ini, "Sql_ExitStr", kShortestExit,
                      {V::kUserName, V::kIpAddr, V::kUserId, V::kDownload, V::kUpload, V::kOnlineTime}, &c->exit, why);
}

}  // namespace

bool Aio_LoadConfig(const char* path, const std::string& program_folder, AuthConfig* out, std::string* why,
                    std::vector<std::string>* warnings) {
  KX_IniRW ini;
  ini.Open(path);
  AuthConfig config;
  ReadNumbers(ini, &config);
  ReadAccounts(ini, &config);
  const bool read = ReadStatements(ini, program_folder, &config, why);
  if (!ini.ReadProblem().empty()) {
    // Without its statements the server cannot start: the file is the reason.
    *why = "the settings file " + std::string(path) + " " + ini.ReadProblem();
    return false;
  }
  if (!read) return false;
  if (warnings != nullptr) *warnings = ini.SettingsWarnings();
  *out = std::move(config);
  return true;
}

void Aio_LoadLimits(const char* path, AuthConfig* out) {
  KX_IniRW ini;
  ini.Open(path);
  ReadNumbers(ini, out);
}

AuthKeys Aio_LoadKeys(const char* path) {
  const PrivateNetworkKeys file = ReadKeyFile(path);
  AuthKeys keys;
  keys.login_key[0] = file.login_key[0];
  keys.login_key[1] = file.login_key[1];
  keys.transfer_key[0] = file.transfer_key[0];
  keys.transfer_key[1] = file.transfer_key[1];
  keys.identity = MakeKeyText(file.unique_key, file.transfer_key[0] ^ file.transfer_key[1],
                              file.login_key[0] ^ file.login_key[1]);
  keys.identity_check = AuthIdentityCheck(keys.identity);
  return keys;
}
