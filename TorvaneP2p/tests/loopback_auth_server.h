// A real authentication server for the client's tests: its threads and the
// embedded SQLite database of the shipped samples, listening on the
// loopback address of one family, with the account "alice" given a known
// password and fixed network keys.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TorvaneAuth/AuthServer.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "settings_readers/sql_template.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "base/ServiceFrame.h"

namespace client_test {

inline constexpr char kAlicePassword[] = "wonder land";

// Starts `server` in `home` (ending with "/"); the chosen port in `port`.
// False with the reason in `why`.
inline bool StartLoopbackAuthServer(AuthServer& server, const std::string& home, bool ipv6, uint16_t* port,
                                    std::string* why) {
  *port = auth_test::FreeUdpPort();
  if (*port == 0) return (*why = "no free UDP port", false);
  std::string ini = auth_test::ReadFile(std::string(TORVANEAUTH_SAMPLES_DIR) + "/Config/torvaneauth.ini");
  const auto set = [&](const std::string& key, const std::string& value) {
    const size_t at = ini.find("\n" + key + "=");
    if (at == std::string::npos) return false;
    ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, key + "=" + value);
    return true;
  };
  if (!set("Auth_ServicePort", std::to_string(*port)) || !set("Auth_IpProtocol", ipv6 ? "6" : "4"))
    return (*why = "sample settings without the port keys", false);
  std::filesystem::create_directories(home + "Config");
  std::ofstream(home + "Config/torvaneauth.ini") << ini;
  std::ofstream(home + "Config/torvanekey.ini")
      << "[T_AuthSvrKey]\nLogin_Key0=77AA\nLogin_Key1=88BB\nTransfer_Key0=99CC\nTransfer_Key1=AADD\nUnique_Key=loop\n";
  if (!PrepareServiceHome(home, server.SampleFiles(), why)) return false;
  server.Context().status_block_name = "Global\\TorvaneAuthClientTest_" + std::to_string(getpid());
  if (!server.Aio_StartNow(home, why)) return false;
  KX_SqlBase db;
  if (!db.DriverConnect(server.Context().config.driver_dsn.c_str(), 0)) return (*why = db.LastError(), false);
  const SqlParameter digest[] = {SqlParameter::Text(Md5Hex(kAlicePassword, true))};
  if (!db.ExecDirect("UPDATE auth_users SET password_md5 = ? WHERE username = 'alice'", digest))
    return (*why = db.LastError(), false);
  return true;
}

}  // namespace client_test
