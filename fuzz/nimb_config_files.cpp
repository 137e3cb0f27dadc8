// The serving node's configuration files: the input as each of its INI files
// through every reader, and as one stored-password text. Every clamp must
// hold whatever the file says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "settings_readers/NimbConfig.h"
#include "base/stored_password.h"

namespace {

std::string InputFile(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("config", 0);
  ftruncate(fd, 0);
  pwrite(fd, data, size, 0);
  return "/proc/self/fd/" + std::to_string(fd);
}

void Require(bool holds) {
  if (!holds) __builtin_trap();
}

void CheckServerValues(const NimbServerValues& v) {
  Require(v.Maximum_session >= 16 && v.Maximum_session <= 18000);
  Require(v.Extension_session >= 0 && v.Extension_session <= 256);
  Require(v.Cmd_ip_protocol == 4 || v.Cmd_ip_protocol == 6);
  Require(v.Zt_CmdServicePort != 0 && v.Zt_CmdServicePort != 65535);
  Require(v.Zt_MaxStartTask >= 10 && v.Zt_MaxStartTask <= 1000);
  Require(v.Zt_ThreadPoolMaximum >= 4 && v.Zt_ThreadPoolMaximum <= 100);
  Require(v.Zt_PrepareNimbFilesNum >= 50 && v.Zt_PrepareNimbFilesNum <= 500000);
  Require(v.Zt_PortChannel + v.Zt_PasvChannel + v.Zt_ExtChannel <= 254);
  Require(v.Zt_CmdMaxOnlineTime >= 30 && v.Zt_CmdMaxOnlineTime <= 600);
  Require(v.Nimb_antileechkey.size() <= 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = InputFile(data, size);
  NimbConfig config;
  LoadServerIni(path.c_str(), config.server);
  ApplyStartClamps(config.server);
  CheckServerValues(config.server);
  LoadKeyFile(path.c_str(), config);
  Require(!config.derived.key_text.empty() && config.derived.key_text.size() <= kMaxKeyText);
  LoadAccountFile(path.c_str(), config.accounts);
  Require(config.accounts.admin_name.size() <= 32 && config.accounts.admin_name[0] == '$');
  Require(config.accounts.admin_enabled == !config.accounts.admin_pass.empty());
  LoadCoreIniValues(path.c_str(), config.core);
  Require(config.core.MaxPeerNum >= 1200 && config.core.MaxPeerNum <= 200000);
  Require(config.core.MyUsername[31] == '\0' && config.core.MyCountry[5] == '\0');
  LoadClientOptions(path.c_str(), config.client);
  Require(config.client.Max_UploadSession >= 2 && config.client.Max_UploadSession <= 1200);
  std::string value;
  if (UnscrambleStoredPassword(std::string_view(reinterpret_cast<const char*>(data), size), value))
    Require(value.size() == (size - 24) / 2);
  return 0;
}
