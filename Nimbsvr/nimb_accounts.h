// Who a command-port login is: the account checks of the login verbs.
#pragma once

#include <cstdint>
#include <string_view>

struct NimbAccounts;

inline constexpr int32_t kAccountUnknown = 0;
inline constexpr int32_t kAccountGuest = -1;
inline constexpr int32_t kAccountAdministrator = -2;
inline constexpr int32_t kAccountWrongPassword = -3;

// False when the text holds any of ! " % ' * ; ? \ ~.
bool IsValidLoginText(std::string_view text);

// Whether the name is one of the administrator's (it begins with "$"):
// such a login is an administrator's or a failure.
bool IsAdministratorName(std::string_view user);

// Whether a login by this name is judged by its password: the
// administrator's names, and the guest's when a guest password is set.
bool LoginNeedsPassword(const NimbAccounts& accounts, std::string_view user);

// A name beginning with "$" is the administrator's: -2 when name and
// password equal the administrator's (same length, ASCII case ignored) and
// administrator logins are allowed, else -3. Any other name: 0 unless it is
// the guest's name; the guest's is -1 when no guest password is set or the
// password equals it, else -3.
int32_t CheckLoginAccount(const NimbAccounts& accounts, std::string_view user, std::string_view password);
