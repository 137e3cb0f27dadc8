#include "Nimbsvr/nimb_accounts.h"

#include <strings.h>

#include "settings_readers/NimbConfig.h"
#include "base/account_defaults.h"

namespace {

constexpr std::string_view kForbiddenLoginCharacters = "!\"%'*;?\\~";

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool IsValidLoginText(std::string_view text) { return text.find_first_of(kForbiddenLoginCharacters) == text.npos; }

bool IsAdministratorName(std::string_view user) {
  return !user.empty() && user[0] == account_defaults::kAdminNameMark;
}

bool LoginNeedsPassword(const NimbAccounts& accounts, std::string_view user) {
  if (IsAdministratorName(user)) return true;
  return !accounts.guest_name.empty() && !accounts.guest_pass.empty() && EqualNoCase(user, accounts.guest_name);
}

int32_t CheckLoginAccount(const NimbAccounts& accounts, std::string_view user, std::string_view password) {
  if (IsAdministratorName(user)) {
    const bool match = accounts.admin_enabled && EqualNoCase(user, accounts.admin_name) &&
                       EqualNoCase(password, accounts.admin_pass);
    return match ? kAccountAdministrator : kAccountWrongPassword;
  }
  if (accounts.guest_name.empty() || !EqualNoCase(user, accounts.guest_name)) return kAccountUnknown;
  if (accounts.guest_pass.empty() || EqualNoCase(password, accounts.guest_pass)) return kAccountGuest;
  return kAccountWrongPassword;
}
