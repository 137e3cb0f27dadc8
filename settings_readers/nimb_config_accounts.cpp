// The account file and the key file.
#include <sys/random.h>
#include <sys/stat.h>

#include "settings_readers/NimbConfig.h"
#include "base/KX_IniRW.h"
#include "base/account_defaults.h"
#include "base/stored_password.h"

namespace {

using namespace account_defaults;

enum class Stored { kMissing, kDamaged, kRead };

// A stored text: missing or empty; of odd length or failing its check; or
// decoded into `value`.
Stored ReadStoredText(const KX_IniRW& ini, const char* key, std::string& value) {
  value.clear();
  std::string text;
  if (!ini.GetStringTo(kSection, key, text) || text.empty()) return Stored::kMissing;
  if (text.size() % 2 != 0 || !UnscrambleStoredPassword(text, value)) return Stored::kDamaged;
  return Stored::kRead;
}

// Name or password with the rules of the guest and administrator texts: a
// decoded text of 1..32 characters, else `fallback`.
std::string ReadAccountText(const KX_IniRW& ini, const char* key, const char* fallback) {
  std::string value;
  const Stored stored = ReadStoredText(ini, key, value);
  return stored == Stored::kRead && !value.empty() && value.size() <= kMaxAccountText ? value : fallback;
}

void ReadAdministrator(const KX_IniRW& ini, NimbAccounts& accounts) {
  std::string name = ReadAccountText(ini, kAdminNameKey, kAdminName);
  if (name[0] != kAdminNameMark) name = kAdminName;
  accounts.admin_name = name;
  std::string pass;
  switch (ReadStoredText(ini, kAdminPassKey, pass)) {
    case Stored::kMissing:
      accounts.admin_refusal = "no administrator password is stored";
      break;
    case Stored::kDamaged:
      accounts.admin_refusal = "the stored administrator password is damaged";
      break;
    case Stored::kRead:
      if (pass.empty() || pass.size() > kMaxAccountText)
        accounts.admin_refusal = "the stored administrator password is empty or longer than 32 characters";
      break;
  }
  accounts.admin_enabled = accounts.admin_refusal.empty();
  accounts.admin_pass = accounts.admin_enabled ? pass : std::string();
}

// Letters and digits only, so the password passes every login text check.
bool MakeRandomPassword(std::string& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kAlphabetSize = sizeof(kAlphabet) - 1;
  out.clear();
  while (out.size() < kNewAdminPasswordLength) {
    uint8_t bytes[32];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    for (uint8_t b : bytes) {
      // Bytes at or above the last whole multiple are dropped, so every
      // character is equally likely.
      if (b < 256 - 256 % kAlphabetSize && out.size() < kNewAdminPasswordLength) out += kAlphabet[b % kAlphabetSize];
    }
  }
  return true;
}

}  // namespace

void LoadAccountFile(const char* path, NimbAccounts& accounts) {
  KX_IniRW ini;
  ini.Open(path);
  accounts = NimbAccounts{};
  ReadAdministrator(ini, accounts);
  accounts.guest_name = ReadAccountText(ini, kGuestNameKey, kGuestName);
  std::string pass;
  const Stored stored = ReadStoredText(ini, kGuestPassKey, pass);
  // A guest password that decodes to nothing is kept: any password will do.
  accounts.guest_pass = stored == Stored::kRead && pass.size() <= kMaxAccountText ? pass : kGuestPassword;
}

bool CreateAccountFile(const char* path, std::string& admin_password) {
  if (!MakeRandomPassword(admin_password)) return false;
  {
    KX_IniRW ini;
    ini.Open(path);
    const bool written = ini.WriteString(kSection, kAdminNameKey, ScrambleStoredPassword(kAdminName).c_str()) &&
                         ini.WriteString(kSection, kAdminPassKey, ScrambleStoredPassword(admin_password).c_str()) &&
                         ini.WriteString(kSection, kGuestNameKey, ScrambleStoredPassword(kGuestName).c_str()) &&
                         ini.WriteString(kSection, kGuestPassKey, ScrambleStoredPassword(kGuestPassword).c_str());
    if (!written || !ini.Save()) return false;
  }
  return chmod(path, S_IRUSR | S_IWUSR) == 0;
}

void LoadKeyFile(const char* path, NimbConfig& config) {
  config.keys = ReadKeyFile(path);
  config.derived = DeriveNetworkKeys(config.keys);
}
